// The applied settings as the scan reads them: one immutable value, made whole at the end of each
// apply and again when the filtered lists are rebuilt, and handed out as a shared pointer. A
// reader on a mail thread takes it once for its work (a message, a request) and reads every
// value from it, so it never sees two applies mixed and never waits for the settings' writer
// lock, which a page's commit holds while it writes and applies. Values set since the last apply (a
// page storing a form before the change check loads the file it saved) are not in it: the scan
// reads settings as applied. Never throws; a default-made snapshot reads as every getter reads
// before the first load.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cgp/address.h"
#include "core/regex_rules.h"
#include "core/scanner_options.h"
#include "core/setting_records.h"

// A learning choice ("learn_db", "learn_pl", "learn_gl", "learn_fw"): 2 for "all", 1 for
// "selected", 0 for anything else; case is ignored.
int ParseLearnChoice(const std::string& text);

// The learning choices of the settings, as numbers: 0 nobody, 1 selected, 2 all.
struct LearnChoices {
  int db = 0;       // "learn_db": the token database
  int pl = 0;       // "learn_pl": the sender's personal lists
  int gl = 0;       // "learn_gl": the global lists
  int fw = 0;       // "learn_fw": training mail forwarded to the learn addresses
  bool st = false;  // "learn_st": the global lists also from sent-to addresses
};

// What an address may change by training.
struct LearnRights {
  bool token_database = false;
  bool personal_lists = false;
  bool global_lists = false;
  bool global_sent_to = false;  // the global lists from sent-to addresses
};

// The filtered lists (Settings::RebuildFilteredLists): the scanned domains and accounts, the
// accounts without mail access and the accept-learn domains and accounts, as the mail server's
// tables resolved them at the last rebuild.
struct FilteredLists {
  std::set<std::string> filteredDomains;
  std::set<cgp::Address> filteredAccounts;
  std::set<cgp::Address> nonMailAccounts;
  std::set<std::string> acceptLearnDomains;
  std::set<cgp::Address> acceptLearnAccounts;
};

struct SettingsSnapshot {
  ScannerOptions scanner;
  LogFlags logs;
  SpecialFlags special;
  ScanSwitches switches;
  // Compiled at the apply; never null.
  std::shared_ptr<const RegexRuleSet> regexRules = std::make_shared<RegexRuleSet>();
  // Decoded at the apply.
  LearnChoices learnChoices;
  // The records the scan reads for every message, filled from the rows at the apply.
  AttachmentHeaderOptions attachments;
  TrainingReplyOptions trainingReplies;
  TokenizerOptions tokenizer;
  GlobalListOptions globalLists;
  // The flags of an address that has neither its own entry in the lists nor its domain's.
  DefaultUserFlagOptions userFlags;
  ForwardLearnerOptions forwardLearner;
  // The texts the settings file held for the keys whose value the settings refused (each read
  // as its default instead), by key, as the file wrote them; never a secret's.
  std::map<std::string, std::string> refusedTexts;
  // Shared by the snapshots of the applies between two rebuilds; never null.
  std::shared_ptr<const FilteredLists> lists = std::make_shared<FilteredLists>();

  // The address's domain is a scanned domain (exact text), or the address a scanned account.
  bool IsFilteredAddress(const cgp::Address& address) const;
  // The address is a scanned account; domains are not consulted.
  bool IsFilteredAccount(const cgp::Address& address) const;
  // The address is an account without mail access that is not a scanned account.
  bool IsNonMailAccount(const cgp::Address& address) const;
  // The address's domain is an accept-learn domain or the address an accept-learn account.
  bool IsLearnAccepted(const cgp::Address& address) const;
  // Each of the first three rights is granted when its choice is "all", or "selected" and the
  // address is accepted (IsLearnAccepted); the fourth is the third with "learn_st".
  LearnRights GetLearnRights(const cgp::Address& address) const;
  // "learn_fw" is "selected" and the address is accepted ("all" is the caller's test).
  bool IsLearnFwSelected(const cgp::Address& address) const;
};
