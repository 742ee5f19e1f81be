// The records the scanner reads without a key look-up: copies of the "m_" settings and of the
// sets the scan consults, the six log switches and the decoded "specialflags", made each time the
// settings are applied (and kept in their snapshot, core/settings_snapshot.h). Fields are named by
// their settings keys.
#pragma once
#include <set>
#include <string>

struct ScannerOptions {
  bool m_attachmentspam = false;
  bool m_checkabusivelinkedimages = false;
  bool m_checkheaderpattern = false;
  bool m_checkmessagedate = false;
  bool m_checkmorethanreturnpath = false;
  bool m_confidenceonrareenabled = false;
  bool m_contextualtokentagsenabled = false;
  bool m_doublecheckwithoutaccents = false;
  bool m_experimentalfeaturesenabled = false;
  bool m_fromcheckenabled = false;
  bool m_htmlcommentcountenabled = false;
  bool m_inlinejisenabled = false;
  bool m_interestingthresholdenabled = false;
  bool m_invisibilitydetection = false;
  bool m_keeptokencase = false;
  bool m_logregex = false;
  bool m_longtokensequencesenabled = false;
  bool m_messageidenabled = false;
  bool m_multipleweightenabled = false;
  bool m_newwordscountenabled = false;
  bool m_onlyallowhightocctokens = false;
  bool m_pgptweak = false;
  bool m_pipeistrustable = false;
  bool m_polymorphictokensenabled = false;
  bool m_savefulltokens = false;
  bool m_singleletterseqenabled = false;
  bool m_singlelettertokenscountenabled = false;
  bool m_tocccheckenabled = false;
  bool m_useregex = false;
  bool m_usetokenwhiteandblacklist = false;
  bool m_usewhiteandblacklist = false;
  bool m_checklocalfromandsender = false;
  bool m_scanoutbound = false;
  bool m_scanalsolocaloutbound = false;
  bool m_monitoraverage = false;
  bool m_monitormultiplerecipient = false;
  bool m_implysubdomains = false;
  bool m_prioritizeuserlist = false;
  float m_abusivelinkedimagesadd = 0;
  float m_attachmentspamadd = 0;
  float m_authenticatedsourcesub = 0;
  float m_fromnomatchadd = 0;
  float m_goodimportance = 0;
  float m_headerpatternadd = 0;
  float m_htmlcommentcountadd = 0;
  float m_inlinejisadd = 0;
  float m_interestingthreshold = 0;
  float m_invisibilityadd = 0;
  float m_letterdigitmixedadd = 0;
  float m_localsourcesub = 0;
  float m_longtokensequencesadd = 0;
  float m_messagedateadd = 0;
  float m_newwordconfidenceonrare = 0;
  float m_newwordinitialscore = 0;
  float m_newwordsadd = 0;
  float m_newwordsminratio = 0;
  float m_pgpsub = 0;
  float m_scannedsourcesub = 0;
  float m_singlelettersequenceadd = 0;
  float m_singlelettertokensadd = 0;
  float m_singlelettertokensratio = 0;
  float m_toccnomatchadd = 0;
  float m_trustedsourcesub = 0;
  float m_verylongtokenadd = 0;
  float m_veryshortemailadd = 0;
  float m_vowelsorconsonantsonlyadd = 0;
  float m_monitorspamlevel = 0;
  float m_monitoraveragelevel = 0;
  int m_htmlcommentscountmax = 0;
  int m_interestingcount = 0;
  int m_longtokensequencesmax = 0;
  int m_newwordsminimum = 0;
  int m_singlelettersequencemax = 0;
  int m_tokenwhitematch = 0;
  int m_verylongtoken = 0;
  int m_veryshortemail = 0;
  int m_monitorspamnumber = 0;
  int m_monitorperiod = 0;
  int m_monitoraveragenumber = 0;
  // Which addresses of a message the white and the black lists are matched against.
  bool m_whitelist_retp = false;
  bool m_whitelist_from = false;
  bool m_whitelist_send = false;
  bool m_whitelist_list = false;
  bool m_blacklist_retp = false;
  bool m_blacklist_from = false;
  bool m_blacklist_send = false;
  bool m_blacklist_list = false;
  // Attachment types that make a near-empty message with that one attachment spam.
  std::set<std::string> m_uniqueattachmentextensions;
  // Attachment types that still let a very short message count as spam; lower case, no empty one.
  std::set<std::string> m_veryshortemailspamext;
  // Source addresses that the statistics look past (to the first Received address not in the
  // set); no empty one.
  std::set<std::string> dailyreportignoredsourceips;
};

struct LogFlags {
  bool log_debug = false;
  bool log_popfetcher = false;
  bool log_miscellaneous = false;
  bool log_parsingerrors = false;
  bool log_newwords = false;
  bool log_scoringvalues = false;
};

// The settings the scan reads for every message, made at each apply.
struct ScanSwitches {
  bool allowusersettings = false;
  bool findattach = false;
  bool log_debugscan = false;
  bool modifysubject = false;
  bool ocr_enabled = false;
  bool scanexplicitrelayedusers = false;
  bool scanforwarders = false;
  bool scanfromlocal = false;
  bool scangroups = false;
  bool scaninbound = false;
  bool scanlists = false;
  int maxlines = 0;
  float spamlevel = 0;
  std::string learn_prefix;  // lower-cased
  std::string subjectprefix;
  std::string ocr_tesseract;
};

// Decoded from the int setting "specialflags".
struct SpecialFlags {
  bool no_scanned_with_header = false;  // bit 12: no header naming the product and version
  bool no_score_header = false;         // bit 13: no score header
  bool debug = false;                   // bits 0 and 15 together
};

SpecialFlags DecodeSpecialFlags(int specialflags);
