// The settings that parts of the filter read at a moment of their own (a training reply, an
// update check, a command of the cluster), one record per reader. Unlike the records an apply
// pushes in, these are filled when asked, by Settings::Read, from the schema's rows: each field
// holds what the getter of its type reads of its key at that moment. Reads made for every message
// use the snapshot (core/settings_snapshot.h), which holds the records read there as the last apply
// filled them.
#pragma once
#include <set>
#include <string>

#include "cgp/dataset.h"

// The definition updater's: whether it runs, the installed rules and their version, and which
// rules' use it reports.
struct DefinitionUpdaterOptions {
  bool updateserverregex = false;
  std::string serverregexversion;
  cgp::DataSet serverregex;
  cgp::DataSet userregex;
  bool reportserverregexusage = false;
  bool reportuserregexusage = false;
};

// What training mail that cannot be taken is answered with, or whether it is dropped quietly.
struct TrainingReplyOptions {
  std::string learn_prefix;  // as stored, not lower-cased: it names the learn addresses in a reply
  std::string learn_errormessage;
  std::string learn_multiplerecipients;
  std::string learn_unauthorizedmessage;
  bool learn_ignoreallerrors = false;
  bool learn_ignoremultiple = false;
  bool learn_ignoreunauthorized = false;
};

// The learning choices as stored ("all", "selected", "nobody"), read where training mail is
// judged, as against the numbers the last apply decoded (Settings::GetLearnChoices).
struct LearnChoiceOptions {
  std::string learn_gl;
  bool learn_st = false;
  std::string learn_fw;
};

// The forward learner's, for a list update.
struct ForwardLearnerOptions {
  bool log_debugscan = false;
  bool m_autowhitelist = false;
  bool allowusersettings = false;
};

// Whether mail the scan does not score (unscanned or outbound) still gets the attachment headers.
struct AttachmentHeaderOptions {
  bool findattachall = false;
};

// The tokenizer's: the learn prefix as stored, whose subject token is never counted.
struct TokenizerOptions {
  std::string learn_prefix;
};

// The log switches the cluster's requests and commands consult.
struct ClusterLogOptions {
  bool log_debugscan = false;
  bool log_miscellaneous = false;
};

// The application's filtering switch, followed at each apply.
struct FilteringOptions {
  bool w_bypassall = false;
};

// The host of the update service.
struct UpdateServiceOptions {
  std::string updatehost;
};

// What the settings' lists of scanned and accept-learn addresses are rebuilt from, and what the
// Filter and Learn pages warn about after a save: entries as the administrator wrote them
// (domains, or accounts with an "@").
struct FilteredListOptions {
  bool filter_scanalllocaldomains = false;
  std::set<std::string> filter_scan;
  std::set<std::string> filter_nonmail;
  std::set<std::string> learn_accept;
};

// The flags of an address that has no entry of its own in the lists database, as switches.
struct DefaultUserFlagOptions {
  bool user_whitelistdrop = false;
  bool user_whitelistsent = false;
  bool user_blacklistdrop = false;
  bool user_ruledisabled = false;

  // One number made of the four switches, as the lists database stores a user's flags: 1
  // "user_whitelistdrop", 2 "user_whitelistsent", 16 "user_blacklistdrop", 256
  // "user_ruledisabled".
  int Flags() const {
    return (user_whitelistdrop ? 1 : 0) + (user_whitelistsent ? 2 : 0) +
           (user_blacklistdrop ? 16 : 0) + (user_ruledisabled ? 256 : 0);
  }
};

// Whether a white or black list entry of any owner counts for every owner, else only the
// global list's entries do.
struct GlobalListOptions {
  bool m_globalblack = false;
  bool m_globalwhite = false;
};
