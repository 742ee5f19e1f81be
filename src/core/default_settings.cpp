// The built-in defaults: every settings key of the filter with its default value, in the mail
// server's data syntax. The settings file holds only what differs from these, and defaults are
// compared with new values as texts, so each value binds exactly as written ("0.60" is not
// "0.6"). The HTTPS certificate and private key of the administration are not built in: each
// installation makes its own when its Web server first starts, and Settings::LoadHttpsIdentity
// puts them into "sslcertificatedef" and "sslprivatekeydef". The update service's host
// ("updatehost") comes from the service's constants file, beside the other texts the service
// depends on; the recipient cipher's key text ("origrecipientskey") from the built-in key texts.
#include "core/default_settings.h"

#include <string>

#include "bigint/builtin_keys.h"
#include "core/tarnquill.h"
#include "core/update_service.h"

namespace {

constexpr const char* kDefaultSettings = R"({
  cgaccount = "tarnquill@domainname";
  cgpassword = ();
  cliip = 127.0.0.1;
  cliport = 106;
  useapop = true;

  filter_scanalllocaldomains = YES;
  filter_scan = ();
  filter_nonmail = ();
  scaninbound = YES;
  scanfromlocal = NO;
  scanlists = NO;
  scanforwarders = YES;
  scangroups = YES;
  scanexplicitrelayedusers = NO;
  allowusersettings = YES;
  allowdomainsettings = YES;
  w_bypassall = NO;

  spamlevel = 0.60;
  modifysubject = NO;
  subjectprefix = "[SPAM]";
  maxlines = 3000;
  findattach = YES;
  findattachall = YES;
  ocr_enabled = NO;
  ocr_tesseract = "";
  specialflags = 0;

  learn_prefix = tarnquill;
  learn_accept = ();
  learn_db = "all";
  learn_pl = "all";
  learn_gl = "nobody";
  learn_fw = "all";
  learn_st = NO;
  learn_errormessage = "The message you sent to %learnaddress% can't be used for training. Your message must be sent as an attachment and must already have been filtered by Tarnquill. It must also contain a Return-Path. Please note that some mail clients are stripping required headers and mail received with these clients can't be properly sent as an attachment.\e\eIf you can't send the message as an attachment, forward it to either %learngoodaddress% or %learnspamaddress%.";
  learn_multiplerecipients = "This account can't receive messages sent to multiple recipients";
  learn_unauthorizedmessage = "You are not allowed to send messages to this address";
  learn_ignoreallerrors = NO;
  learn_ignoremultiple = NO;
  learn_ignoreunauthorized = NO;

  log_debug = NO;
  log_miscellaneous = YES;
  log_newwords = NO;
  log_parsingerrors = YES;
  log_popfetcher = YES;
  log_scoringvalues = YES;
  log_debugscan = NO;

  drop_enabled = YES;
  drop_helper_enabled = NO;
  drop_goodbox = "Drop/Good";
  drop_spambox = "Drop/Spam";
  drop_scangoodbox = "";
  drop_scanspambox = "";
  drop_ip = 127.0.0.1;
  drop_imapport = 143;
  drop_imapaccount = "";
  drop_movegood = NO;
  drop_movegoodbox = "Drop_Backup/Good";
  drop_movespam = NO;
  drop_movespambox = "Drop_Backup/Spam";

  httplistenport = 8001;
  httpallowedmethods = 3;
  httpautoredirect = NO;
  pwdlistenport = 8011;
  pwdlistenaddress = "";
  sslcertificate = "";
  sslprivatekey = "";
  sslchain = "";
  sslcertificateusedef = "YES";
  sslcertificatedef = "";
  sslprivatekeydef = "";

  usehttpproxy = NO;
  httpproxyhost = "";
  httpproxyport = 80;
  httpproxyauth = NO;
  httpproxyusername = "";
  httpproxypassword = ();
  updateserverregex = YES;
  hasserverregex = YES;
  serverregex = ();
  serverregexversion = 0;
  userregex = ();
  reportserverregexusage = YES;
  reportuserregexusage = YES;

  statistics = YES;
  enabledailyreport = YES;
  dailyreportignoredsourceips = ("127.0.0.1");
  keepdbdays = 5;
  keepsettingsdays = 14;
  enabledbdaliases = NO;
  enabledbdomains = NO;

  user_whitelistdrop = YES;
  user_whitelistsent = YES;
  user_blacklistdrop = YES;
  user_ruledisabled = NO;
  user_neverevercreatethejunkmailbox = NO;
  w_alldomains = YES;
  w_selecteddomains = ();
  w_allowoverride = YES;
  w_denyselect = NO;
  w_junkmbxname = "Junk Mail";
  w_lockmailbox = "YES";
  w_markread = YES;
  w_protectionlayer = NO;

  username = tarnquill;
  password = ();

  m_abusivelinkedimagesadd = 0.60;
  m_addorigreturnpath = YES;
  m_attachmentspam = YES;
  m_attachmentspamadd = 0.60;
  m_authenticatedsourcesub = 0.50;
  m_autowhitelist = YES;
  m_blacklist_from = NO;
  m_blacklist_list = NO;
  m_blacklist_retp = YES;
  m_blacklist_send = NO;
  m_chainedtokensenabled = YES;
  m_checkabusivelinkedimages = YES;
  m_checkheaderpattern = YES;
  m_checkmessagedate = YES;
  m_checkmorethanreturnpath = NO;
  m_confidenceonrareenabled = YES;
  m_contextualtokentagsenabled = YES;
  m_doublecheckwithoutaccents = YES;
  m_experimentalfeaturesenabled = YES;
  m_fromcheckenabled = YES;
  m_fromnomatchadd = 0.15;
  m_globalblack = NO;
  m_globalwhite = NO;
  m_goodimportance = 1.00;
  m_headerpatternadd = 0.60;
  m_historydays = 122;
  m_implysubdomains = NO;
  m_htmlcommentcountadd = 0.30;
  m_htmlcommentcountenabled = YES;
  m_htmlcommentscountmax = 5;
  m_htmlcommentsizeenabled = true;
  m_htmlcommentssizeadd = 0.6;
  m_htmlcommentssizeallowed = 40;
  m_htmlcommentssizemaxratio = 0.25;
  m_inlinejisadd = 0.5;
  m_inlinejisenabled = YES;
  m_interestingcount = 25;
  m_interestingthreshold = 0.15;
  m_interestingthresholdenabled = NO;
  m_invisibilityadd = 0.55;
  m_invisibilitydetection = YES;
  m_keeptokencase = YES;
  m_letterdigitmixedadd = 0.20;
  m_localsourcesub = 0.20;
  m_logregex = YES;
  m_longtokensequencesadd = 0.50;
  m_longtokensequencesenabled = YES;
  m_longtokensequencesmax = 24;
  m_messagedateadd = 0.30;
  m_messageidenabled = YES;
  m_multipleweightenabled = YES;
  m_newwordconfidenceonrare = 0.35;
  m_newwordinitialscore = 0.40;
  m_newwordsadd = 0.20;
  m_newwordscountenabled = YES;
  m_newwordsminimum = 20;
  m_newwordsminratio = 0.20;
  m_onlyallowhightocctokens = YES;
  m_pgpsub = 0.00;
  m_pgptweak = YES;
  m_pipeistrustable = NO;
  m_polymorphictokensenabled = YES;
  m_punctuationratioadd = 0.5;
  m_punctuationratioenabled = YES;
  m_punctuationratiothreshold = 0.3;
  m_savefulltokens = YES;
  m_scannedsourcesub = 0.50;
  m_singleletterseqenabled = YES;
  m_singlelettersequenceadd = 0.6;
  m_singlelettersequencemax = 2;
  m_singlelettertokensadd = 0.5;
  m_singlelettertokenscountenabled = YES;
  m_singlelettertokensratio = 0.1;
  m_tocccheckenabled = NO;
  m_toccnomatchadd = 0.10;
  m_tokenwhitematch = 0;
  m_trustedsourcesub = 0.00;
  m_uniqueattachmentextensions = (jpg, jpeg, html, gif, tif, tiff, png, pdf, jdf, mjd, fdf, ps, rmf, xdp, xfdf, zip);
  m_useregex = YES;
  m_usetokenwhiteandblacklist = NO;
  m_usewhiteandblacklist = YES;
  m_verylongtoken = 15;
  m_verylongtokenadd = 0.20;
  m_veryshortemail = 25;
  m_veryshortemailadd = 0.30;
  m_veryshortemailspamext = (gif, jpg);
  m_vowelsorconsonantsonlyadd = 0.20;
  m_whitelist_from = YES;
  m_whitelist_list = YES;
  m_whitelist_retp = YES;
  m_whitelist_send = NO;
  m_checklocalfromandsender = YES;
  m_prioritizeuserlist = NO;
  m_scanoutbound = NO;
  m_scanalsolocaloutbound = NO;
  m_scanonlyrealoutbound = NO;
  m_monitoraverage = NO;
  m_monitormultiplerecipient = NO;
  m_monitorspamlevel = 0.7;
  m_monitoraveragelevel = 0.8;
  m_monitorspamnumber = 20;
  m_monitorperiod = 1800;
  m_monitoraveragenumber = 50;
})";

}  // namespace

const char* DefaultSettingsText() { return kDefaultSettings; }

void LoadDefaultSettings(cgp::DataSet& defaults) {
  defaults = cgp::DataSet::FromString(kDefaultSettings);
  if (!defaults.IsNull() && defaults->type == cgp::DataSet::DICTIONARY) {
    defaults->dictionary[kUpdateHostKey] = cgp::DataSet(std::string(kDefaultUpdateHost));
    // The recipient cipher's key text: the built-in one unless the administrator makes it private.
    defaults->dictionary[Tarnquill::kRecipientKeySetting] =
        cgp::DataSet(std::string(builtin_keys::kRecipientCipherKey));
  }
}
