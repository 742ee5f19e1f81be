// The built-in defaults: every settings key with its exact default text, read back through the
// getters from an installation without a settings file. One row per key.
#include "core/default_settings.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "core/https_identity.h"
#include "core/settings.h"
#include "kel/strings.h"
#include "support/filter_process.h"

namespace {

struct DefaultCase {
  const char* key;
  bool array;        // an array value: text holds its elements joined with ","
  const char* text;  // the exact text ("0.60" is not "0.6")
};

const DefaultCase kDefaults[] = {
    {"cgaccount", false, "tarnquill@domainname"},
    {"cgpassword", true, ""},
    {"cliip", false, "127.0.0.1"},
    {"cliport", false, "106"},
    {"useapop", false, "true"},
    {"filter_scanalllocaldomains", false, "YES"},
    {"filter_scan", true, ""},
    {"filter_nonmail", true, ""},
    {"scaninbound", false, "YES"},
    {"scanfromlocal", false, "NO"},
    {"scanlists", false, "NO"},
    {"scanforwarders", false, "YES"},
    {"scangroups", false, "YES"},
    {"scanexplicitrelayedusers", false, "NO"},
    {"allowusersettings", false, "YES"},
    {"allowdomainsettings", false, "YES"},
    {"w_bypassall", false, "NO"},
    {"spamlevel", false, "0.60"},
    {"modifysubject", false, "NO"},
    {"subjectprefix", false, "[SPAM]"},
    {"maxlines", false, "3000"},
    {"findattach", false, "YES"},
    {"findattachall", false, "YES"},
    {"ocr_enabled", false, "NO"},
    {"ocr_tesseract", false, ""},
    {"specialflags", false, "0"},
    {"learn_prefix", false, "tarnquill"},
    {"learn_accept", true, ""},
    {"learn_db", false, "all"},
    {"learn_pl", false, "all"},
    {"learn_gl", false, "nobody"},
    {"learn_fw", false, "all"},
    {"learn_st", false, "NO"},
    {"learn_errormessage", false,
     "The message you sent to %learnaddress% can't be used for training. Your message must be sent "
     "as an attachment and must already have been filtered by Tarnquill. It must also contain a "
     "Return-Path. Please note that some mail clients are stripping required headers and mail "
     "received with these clients can't be properly sent as an attachment.\n\nIf you can't send "
     "the message as an attachment, forward it to either %learngoodaddress% or "
     "%learnspamaddress%."},
    {"learn_multiplerecipients", false,
     "This account can't receive messages sent to multiple recipients"},
    {"learn_unauthorizedmessage", false, "You are not allowed to send messages to this address"},
    {"learn_ignoreallerrors", false, "NO"},
    {"learn_ignoremultiple", false, "NO"},
    {"learn_ignoreunauthorized", false, "NO"},
    {"log_debug", false, "NO"},
    {"log_miscellaneous", false, "YES"},
    {"log_newwords", false, "NO"},
    {"log_parsingerrors", false, "YES"},
    {"log_popfetcher", false, "YES"},
    {"log_scoringvalues", false, "YES"},
    {"log_debugscan", false, "NO"},
    {"drop_enabled", false, "YES"},
    {"drop_helper_enabled", false, "NO"},
    {"drop_goodbox", false, "Drop/Good"},
    {"drop_spambox", false, "Drop/Spam"},
    {"drop_scangoodbox", false, ""},
    {"drop_scanspambox", false, ""},
    {"drop_ip", false, "127.0.0.1"},
    {"drop_imapport", false, "143"},
    {"drop_imapaccount", false, ""},
    {"drop_movegood", false, "NO"},
    {"drop_movegoodbox", false, "Drop_Backup/Good"},
    {"drop_movespam", false, "NO"},
    {"drop_movespambox", false, "Drop_Backup/Spam"},
    {"httplistenport", false, "8001"},
    {"httpallowedmethods", false, "3"},
    {"httpautoredirect", false, "NO"},
    {"pwdlistenport", false, "8011"},
    {"pwdlistenaddress", false, ""},
    {"sslcertificate", false, ""},
    {"sslprivatekey", false, ""},
    {"sslchain", false, ""},
    {"sslcertificateusedef", false, "YES"},
    {"usehttpproxy", false, "NO"},
    {"httpproxyhost", false, ""},
    {"httpproxyport", false, "80"},
    {"httpproxyauth", false, "NO"},
    {"httpproxyusername", false, ""},
    {"httpproxypassword", true, ""},
    {"updateserverregex", false, "YES"},
    {"hasserverregex", false, "YES"},
    {"serverregex", true, ""},
    {"serverregexversion", false, "0"},
    {"userregex", true, ""},
    {"reportserverregexusage", false, "YES"},
    {"reportuserregexusage", false, "YES"},
    {"updatehost", false, "updates.tarnquill.net"},
    {"origrecipientskey", false, "BTBpqKfFiOYpkpeNNBZtqZMhgdhCIeUoJTNFeNUKMqwnCD"},
    {"statistics", false, "YES"},
    {"enabledailyreport", false, "YES"},
    {"dailyreportignoredsourceips", true, "127.0.0.1"},
    {"keepdbdays", false, "5"},
    {"keepsettingsdays", false, "14"},
    {"enabledbdaliases", false, "NO"},
    {"enabledbdomains", false, "NO"},
    {"user_whitelistdrop", false, "YES"},
    {"user_whitelistsent", false, "YES"},
    {"user_blacklistdrop", false, "YES"},
    {"user_ruledisabled", false, "NO"},
    {"user_neverevercreatethejunkmailbox", false, "NO"},
    {"w_alldomains", false, "YES"},
    {"w_selecteddomains", true, ""},
    {"w_allowoverride", false, "YES"},
    {"w_denyselect", false, "NO"},
    {"w_junkmbxname", false, "Junk Mail"},
    {"w_lockmailbox", false, "YES"},
    {"w_markread", false, "YES"},
    {"w_protectionlayer", false, "NO"},
    {"username", false, "tarnquill"},
    {"password", true, ""},
    {"m_abusivelinkedimagesadd", false, "0.60"},
    {"m_addorigreturnpath", false, "YES"},
    {"m_attachmentspam", false, "YES"},
    {"m_attachmentspamadd", false, "0.60"},
    {"m_authenticatedsourcesub", false, "0.50"},
    {"m_autowhitelist", false, "YES"},
    {"m_blacklist_from", false, "NO"},
    {"m_blacklist_list", false, "NO"},
    {"m_blacklist_retp", false, "YES"},
    {"m_blacklist_send", false, "NO"},
    {"m_chainedtokensenabled", false, "YES"},
    {"m_checkabusivelinkedimages", false, "YES"},
    {"m_checkheaderpattern", false, "YES"},
    {"m_checkmessagedate", false, "YES"},
    {"m_checkmorethanreturnpath", false, "NO"},
    {"m_confidenceonrareenabled", false, "YES"},
    {"m_contextualtokentagsenabled", false, "YES"},
    {"m_doublecheckwithoutaccents", false, "YES"},
    {"m_experimentalfeaturesenabled", false, "YES"},
    {"m_fromcheckenabled", false, "YES"},
    {"m_fromnomatchadd", false, "0.15"},
    {"m_globalblack", false, "NO"},
    {"m_globalwhite", false, "NO"},
    {"m_goodimportance", false, "1.00"},
    {"m_headerpatternadd", false, "0.60"},
    {"m_historydays", false, "122"},
    {"m_implysubdomains", false, "NO"},
    {"m_htmlcommentcountadd", false, "0.30"},
    {"m_htmlcommentcountenabled", false, "YES"},
    {"m_htmlcommentscountmax", false, "5"},
    {"m_htmlcommentsizeenabled", false, "true"},
    {"m_htmlcommentssizeadd", false, "0.6"},
    {"m_htmlcommentssizeallowed", false, "40"},
    {"m_htmlcommentssizemaxratio", false, "0.25"},
    {"m_inlinejisadd", false, "0.5"},
    {"m_inlinejisenabled", false, "YES"},
    {"m_interestingcount", false, "25"},
    {"m_interestingthreshold", false, "0.15"},
    {"m_interestingthresholdenabled", false, "NO"},
    {"m_invisibilityadd", false, "0.55"},
    {"m_invisibilitydetection", false, "YES"},
    {"m_keeptokencase", false, "YES"},
    {"m_letterdigitmixedadd", false, "0.20"},
    {"m_localsourcesub", false, "0.20"},
    {"m_logregex", false, "YES"},
    {"m_longtokensequencesadd", false, "0.50"},
    {"m_longtokensequencesenabled", false, "YES"},
    {"m_longtokensequencesmax", false, "24"},
    {"m_messagedateadd", false, "0.30"},
    {"m_messageidenabled", false, "YES"},
    {"m_multipleweightenabled", false, "YES"},
    {"m_newwordconfidenceonrare", false, "0.35"},
    {"m_newwordinitialscore", false, "0.40"},
    {"m_newwordsadd", false, "0.20"},
    {"m_newwordscountenabled", false, "YES"},
    {"m_newwordsminimum", false, "20"},
    {"m_newwordsminratio", false, "0.20"},
    {"m_onlyallowhightocctokens", false, "YES"},
    {"m_pgpsub", false, "0.00"},
    {"m_pgptweak", false, "YES"},
    {"m_pipeistrustable", false, "NO"},
    {"m_polymorphictokensenabled", false, "YES"},
    {"m_punctuationratioadd", false, "0.5"},
    {"m_punctuationratioenabled", false, "YES"},
    {"m_punctuationratiothreshold", false, "0.3"},
    {"m_savefulltokens", false, "YES"},
    {"m_scannedsourcesub", false, "0.50"},
    {"m_singleletterseqenabled", false, "YES"},
    {"m_singlelettersequenceadd", false, "0.6"},
    {"m_singlelettersequencemax", false, "2"},
    {"m_singlelettertokensadd", false, "0.5"},
    {"m_singlelettertokenscountenabled", false, "YES"},
    {"m_singlelettertokensratio", false, "0.1"},
    {"m_tocccheckenabled", false, "NO"},
    {"m_toccnomatchadd", false, "0.10"},
    {"m_tokenwhitematch", false, "0"},
    {"m_trustedsourcesub", false, "0.00"},
    {"m_uniqueattachmentextensions", true,
     "jpg,jpeg,html,gif,tif,tiff,png,pdf,jdf,mjd,fdf,ps,rmf,xdp,xfdf,zip"},
    {"m_useregex", false, "YES"},
    {"m_usetokenwhiteandblacklist", false, "NO"},
    {"m_usewhiteandblacklist", false, "YES"},
    {"m_verylongtoken", false, "15"},
    {"m_verylongtokenadd", false, "0.20"},
    {"m_veryshortemail", false, "25"},
    {"m_veryshortemailadd", false, "0.30"},
    {"m_veryshortemailspamext", true, "gif,jpg"},
    {"m_vowelsorconsonantsonlyadd", false, "0.20"},
    {"m_whitelist_from", false, "YES"},
    {"m_whitelist_list", false, "YES"},
    {"m_whitelist_retp", false, "YES"},
    {"m_whitelist_send", false, "NO"},
    {"m_checklocalfromandsender", false, "YES"},
    {"m_prioritizeuserlist", false, "NO"},
    {"m_scanoutbound", false, "NO"},
    {"m_scanalsolocaloutbound", false, "NO"},
    {"m_scanonlyrealoutbound", false, "NO"},
    {"m_monitoraverage", false, "NO"},
    {"m_monitormultiplerecipient", false, "NO"},
    {"m_monitorspamlevel", false, "0.7"},
    {"m_monitoraveragelevel", false, "0.8"},
    {"m_monitorspamnumber", false, "20"},
    {"m_monitorperiod", false, "1800"},
    {"m_monitoraveragenumber", false, "50"},
};

// Opens settings on a fresh base directory that has no settings file.
class DefaultSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    base_.AddHttpsIdentity();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(settings_.Open(base_.Path()));
    testing::internal::GetCapturedStdout();
  }

  testsupport::BaseDirectory base_;
  Settings settings_;
};

TEST_F(DefaultSettingsTest, EveryKeyReadsItsExactDefault) {
  for (const DefaultCase& c : kDefaults) {
    SCOPED_TRACE(c.key);
    const cgp::DataSet value = settings_.GetValue(c.key);
    ASSERT_FALSE(value.IsNull());
    if (c.array) {
      ASSERT_EQ(value->type, cgp::DataSet::ARRAY);
      std::vector<std::string> elements;
      for (const cgp::DataSet& element : value->array) elements.push_back(element->text);
      EXPECT_EQ(kel::Join(",", elements), c.text);
      EXPECT_EQ(settings_.GetString(c.key), "");
    } else {
      EXPECT_EQ(value->type, cgp::DataSet::STRING);
      EXPECT_EQ(settings_.GetString(c.key), c.text);
    }
    EXPECT_TRUE(settings_.IsDefault(c.key));
  }
}

TEST_F(DefaultSettingsTest, TheDefaultsNameNoOtherKeys) {
  std::set<std::string> expected = {"sslcertificatedef", "sslprivatekeydef"};
  for (const DefaultCase& c : kDefaults) expected.insert(c.key);
  cgp::DataSet defaults;
  LoadDefaultSettings(defaults);
  ASSERT_EQ(defaults->type, cgp::DataSet::DICTIONARY);
  std::set<std::string> keys;
  for (const auto& entry : defaults->dictionary) keys.insert(entry.first);
  EXPECT_EQ(keys, expected);
}

TEST_F(DefaultSettingsTest, TypedReadsOfDefaults) {
  EXPECT_TRUE(settings_.GetBool("useapop"));        // the text "true"
  EXPECT_TRUE(settings_.GetBool("w_lockmailbox"));  // the quoted string "YES"
  EXPECT_FALSE(settings_.GetBool("modifysubject"));
  EXPECT_EQ(settings_.GetInt("maxlines"), 3000);
  EXPECT_FLOAT_EQ(settings_.GetFloat("spamlevel"), 0.6f);
  std::set<std::string> set;
  settings_.GetStringSet("m_uniqueattachmentextensions", set);
  EXPECT_EQ(set.size(), 16u);
  settings_.GetStringSet("dailyreportignoredsourceips", set);
  EXPECT_EQ(set, std::set<std::string>{"127.0.0.1"});
  settings_.GetStringSet("subjectprefix", set);  // a string gives no elements
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(settings_.GetString("cgpassword"), "");
}

TEST_F(DefaultSettingsTest, AKeyWithoutDefaultReadsEmptyAndIsLoggedInDebugMode) {
  testing::internal::CaptureStdout();
  EXPECT_FALSE(settings_.GetBool("nosuchkey"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  DebugLog = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(settings_.GetInt("nosuchkey"), 0);
  EXPECT_EQ(settings_.GetString("nosuchkey"), "");
  DebugLog = false;
  std::istringstream lines(testing::internal::GetCapturedStdout());
  std::string line;
  int missing = 0;
  while (std::getline(lines, line))
    missing += line == "* Settings: Missing default value for \"nosuchkey\"";
  // The second read repeats the first message, which the log counts instead of printing.
  EXPECT_EQ(missing, 1);
}

// Keys the pages save on every post (the lists page's two switches, the advanced page's
// outbound switch, the certificate chain) read their defaults without a debug line.
TEST_F(DefaultSettingsTest, KeysThePagesSaveHaveDefaults) {
  DebugLog = true;
  testing::internal::CaptureStdout();
  for (const char* key : {"m_globalwhite", "m_globalblack", "m_scanonlyrealoutbound", "sslchain"}) {
    settings_.SetString(key, "");
    EXPECT_FALSE(settings_.GetBool(key)) << key;
  }
  DebugLog = false;
  EXPECT_EQ(testing::internal::GetCapturedStdout().find("Missing default value"),
            std::string::npos);
}

}  // namespace
