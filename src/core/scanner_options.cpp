// Filling the scanner's records from the settings.
#include "core/scanner_options.h"

#include <algorithm>

#include "core/settings.h"

ScannerOptions ReadScannerOptions(const Settings& s) {
  ScannerOptions o;
  o.m_attachmentspam = s.GetBoolUnlocked("m_attachmentspam");
  o.m_checkabusivelinkedimages = s.GetBoolUnlocked("m_checkabusivelinkedimages");
  o.m_checkheaderpattern = s.GetBoolUnlocked("m_checkheaderpattern");
  o.m_checkmessagedate = s.GetBoolUnlocked("m_checkmessagedate");
  o.m_checkmorethanreturnpath = s.GetBoolUnlocked("m_checkmorethanreturnpath");
  o.m_confidenceonrareenabled = s.GetBoolUnlocked("m_confidenceonrareenabled");
  o.m_contextualtokentagsenabled = s.GetBoolUnlocked("m_contextualtokentagsenabled");
  o.m_doublecheckwithoutaccents = s.GetBoolUnlocked("m_doublecheckwithoutaccents");
  o.m_experimentalfeaturesenabled = s.GetBoolUnlocked("m_experimentalfeaturesenabled");
  o.m_fromcheckenabled = s.GetBoolUnlocked("m_fromcheckenabled");
  o.m_htmlcommentcountenabled = s.GetBoolUnlocked("m_htmlcommentcountenabled");
  o.m_inlinejisenabled = s.GetBoolUnlocked("m_inlinejisenabled");
  o.m_interestingthresholdenabled = s.GetBoolUnlocked("m_interestingthresholdenabled");
  o.m_invisibilitydetection = s.GetBoolUnlocked("m_invisibilitydetection");
  o.m_keeptokencase = s.GetBoolUnlocked("m_keeptokencase");
  o.m_logregex = s.GetBoolUnlocked("m_logregex");
  o.m_longtokensequencesenabled = s.GetBoolUnlocked("m_longtokensequencesenabled");
  o.m_messageidenabled = s.GetBoolUnlocked("m_messageidenabled");
  o.m_multipleweightenabled = s.GetBoolUnlocked("m_multipleweightenabled");
  o.m_newwordscountenabled = s.GetBoolUnlocked("m_newwordscountenabled");
  o.m_onlyallowhightocctokens = s.GetBoolUnlocked("m_onlyallowhightocctokens");
  o.m_pgptweak = s.GetBoolUnlocked("m_pgptweak");
  o.m_pipeistrustable = s.GetBoolUnlocked("m_pipeistrustable");
  o.m_polymorphictokensenabled = s.GetBoolUnlocked("m_polymorphictokensenabled");
  o.m_savefulltokens = s.GetBoolUnlocked("m_savefulltokens");
  o.m_singleletterseqenabled = s.GetBoolUnlocked("m_singleletterseqenabled");
  o.m_singlelettertokenscountenabled = s.GetBoolUnlocked("m_singlelettertokenscountenabled");
  o.m_tocccheckenabled = s.GetBoolUnlocked("m_tocccheckenabled");
  o.m_useregex = s.GetBoolUnlocked("m_useregex");
  o.m_usetokenwhiteandblacklist = s.GetBoolUnlocked("m_usetokenwhiteandblacklist");
  o.m_usewhiteandblacklist = s.GetBoolUnlocked("m_usewhiteandblacklist");
  o.m_checklocalfromandsender = s.GetBoolUnlocked("m_checklocalfromandsender");
  o.m_scanoutbound = s.GetBoolUnlocked("m_scanoutbound");
  o.m_scanalsolocaloutbound = s.GetBoolUnlocked("m_scanalsolocaloutbound");
  o.m_monitoraverage = s.GetBoolUnlocked("m_monitoraverage");
  o.m_monitormultiplerecipient = s.GetBoolUnlocked("m_monitormultiplerecipient");
  o.m_implysubdomains = s.GetBoolUnlocked("m_implysubdomains");
  o.m_prioritizeuserlist = s.GetBoolUnlocked("m_prioritizeuserlist");
  o.m_whitelist_retp = s.GetBoolUnlocked("m_whitelist_retp");
  o.m_whitelist_from = s.GetBoolUnlocked("m_whitelist_from");
  o.m_whitelist_send = s.GetBoolUnlocked("m_whitelist_send");
  o.m_whitelist_list = s.GetBoolUnlocked("m_whitelist_list");
  o.m_blacklist_retp = s.GetBoolUnlocked("m_blacklist_retp");
  o.m_blacklist_from = s.GetBoolUnlocked("m_blacklist_from");
  o.m_blacklist_send = s.GetBoolUnlocked("m_blacklist_send");
  o.m_blacklist_list = s.GetBoolUnlocked("m_blacklist_list");
  o.m_abusivelinkedimagesadd = s.GetFloatUnlocked("m_abusivelinkedimagesadd");
  o.m_attachmentspamadd = s.GetFloatUnlocked("m_attachmentspamadd");
  o.m_authenticatedsourcesub = s.GetFloatUnlocked("m_authenticatedsourcesub");
  o.m_fromnomatchadd = s.GetFloatUnlocked("m_fromnomatchadd");
  o.m_goodimportance = s.GetFloatUnlocked("m_goodimportance");
  o.m_headerpatternadd = s.GetFloatUnlocked("m_headerpatternadd");
  o.m_htmlcommentcountadd = s.GetFloatUnlocked("m_htmlcommentcountadd");
  o.m_inlinejisadd = s.GetFloatUnlocked("m_inlinejisadd");
  o.m_interestingthreshold = s.GetFloatUnlocked("m_interestingthreshold");
  o.m_invisibilityadd = s.GetFloatUnlocked("m_invisibilityadd");
  o.m_letterdigitmixedadd = s.GetFloatUnlocked("m_letterdigitmixedadd");
  o.m_localsourcesub = s.GetFloatUnlocked("m_localsourcesub");
  o.m_longtokensequencesadd = s.GetFloatUnlocked("m_longtokensequencesadd");
  o.m_messagedateadd = s.GetFloatUnlocked("m_messagedateadd");
  o.m_newwordconfidenceonrare = s.GetFloatUnlocked("m_newwordconfidenceonrare");
  o.m_newwordinitialscore = s.GetFloatUnlocked("m_newwordinitialscore");
  o.m_newwordsadd = s.GetFloatUnlocked("m_newwordsadd");
  o.m_newwordsminratio = s.GetFloatUnlocked("m_newwordsminratio");
  o.m_pgpsub = s.GetFloatUnlocked("m_pgpsub");
  o.m_scannedsourcesub = s.GetFloatUnlocked("m_scannedsourcesub");
  o.m_singlelettersequenceadd = s.GetFloatUnlocked("m_singlelettersequenceadd");
  o.m_singlelettertokensadd = s.GetFloatUnlocked("m_singlelettertokensadd");
  o.m_singlelettertokensratio = s.GetFloatUnlocked("m_singlelettertokensratio");
  o.m_toccnomatchadd = s.GetFloatUnlocked("m_toccnomatchadd");
  o.m_trustedsourcesub = s.GetFloatUnlocked("m_trustedsourcesub");
  o.m_verylongtokenadd = s.GetFloatUnlocked("m_verylongtokenadd");
  o.m_veryshortemailadd = s.GetFloatUnlocked("m_veryshortemailadd");
  o.m_vowelsorconsonantsonlyadd = s.GetFloatUnlocked("m_vowelsorconsonantsonlyadd");
  o.m_monitorspamlevel = s.GetFloatUnlocked("m_monitorspamlevel");
  o.m_monitoraveragelevel = s.GetFloatUnlocked("m_monitoraveragelevel");
  o.m_htmlcommentscountmax = s.GetIntUnlocked("m_htmlcommentscountmax");
  o.m_interestingcount = s.GetIntUnlocked("m_interestingcount");
  o.m_longtokensequencesmax = s.GetIntUnlocked("m_longtokensequencesmax");
  o.m_newwordsminimum = s.GetIntUnlocked("m_newwordsminimum");
  o.m_singlelettersequencemax = s.GetIntUnlocked("m_singlelettersequencemax");
  o.m_tokenwhitematch = s.GetIntUnlocked("m_tokenwhitematch");
  o.m_verylongtoken = s.GetIntUnlocked("m_verylongtoken");
  o.m_veryshortemail = s.GetIntUnlocked("m_veryshortemail");
  o.m_monitorspamnumber = s.GetIntUnlocked("m_monitorspamnumber");
  o.m_monitorperiod = s.GetIntUnlocked("m_monitorperiod");
  o.m_monitoraveragenumber = s.GetIntUnlocked("m_monitoraveragenumber");
  o.m_newwordconfidenceonrare = std::min(1.0f, std::max(0.0f, o.m_newwordconfidenceonrare));
  o.default_user_flags = (s.GetBoolUnlocked("user_whitelistdrop") ? 1 : 0) +
                         (s.GetBoolUnlocked("user_whitelistsent") ? 2 : 0) +
                         (s.GetBoolUnlocked("user_blacklistdrop") ? 16 : 0) +
                         (s.GetBoolUnlocked("user_ruledisabled") ? 256 : 0);
  return o;
}

LogFlags ReadLogFlags(const Settings& s) {
  LogFlags f;
  f.log_debug = s.GetBoolUnlocked("log_debug");
  f.log_popfetcher = s.GetBoolUnlocked("log_popfetcher");
  f.log_miscellaneous = s.GetBoolUnlocked("log_miscellaneous");
  f.log_parsingerrors = s.GetBoolUnlocked("log_parsingerrors");
  f.log_newwords = s.GetBoolUnlocked("log_newwords");
  f.log_scoringvalues = s.GetBoolUnlocked("log_scoringvalues");
  return f;
}

SpecialFlags DecodeSpecialFlags(int specialflags) {
  SpecialFlags f;
  f.no_scanned_with_header = (specialflags & (1 << 12)) != 0;
  f.no_score_header = (specialflags & (1 << 13)) != 0;
  f.debug = (specialflags & 1) != 0 && (specialflags & (1 << 15)) != 0;
  return f;
}
