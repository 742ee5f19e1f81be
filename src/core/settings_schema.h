// The settings schema: one row for every key of the settings, with its type, its built-in default
// as the defaults text writes it, how a page posts it (field kind, choice list, value rule and
// refusal text) and who may set it there, whether it is a secret, whether a cluster client keeps
// its own value, and the typed fields of the option records it fills. The defaults text, the
// option records, the bounds every stored value keeps and the settings pages' forms are all made
// from these rows, so a new setting is one new row (and its field in its page's template).
// Nothing here reads a value: FillFromSchema reads through a SettingReader (core/setting_reader.h),
// which the settings store is; the schema knows nothing of the store.
//
// Compile-time data only; the look-ups return null for a key that has no row.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "cgp/dataset.h"
#include "core/admin_server_options.h"
#include "core/data_options.h"
#include "core/page_options.h"
#include "core/scanner_options.h"
#include "core/service_options.h"
#include "core/setting_reader.h"
#include "core/setting_records.h"

// What a value is, as its readers read it.
enum class SettingType {
  kBool,    // "YES"/"NO" (any text: false when empty or starting with -, 0, N or n)
  kInt,     // a whole number
  kFloat,   // a number with a fraction; its text binds exactly ("0.60" is not "0.6")
  kString,  // a text
  kArray,   // an array of texts
  kRules,   // an array of rule dictionaries
};

// How a posted field becomes a setting (see the setters of the administration server).
enum class FieldKind {
  kNoField,   // no page posts it
  kText,      // the posted text ("" when absent)
  kCheckbox,  // "YES" for a non-zero number, else "NO"
  kChoice,    // the element of a choice list of the strings at the posted index
  kList,      // every posted value, lower-cased, sorted, once each
  kOwnField,  // the page makes the value itself (rules, certificate material, a switch)
};

// What a value must be before it is stored, whatever brings it (a page, the settings file, the
// controller, the set-up wizard): a value read as a number by the filter must be one in its range
// (a port of 70000 would wrap into another port, a text would read as 0), and a name that reaches
// the mail server must be one it can hold. A page refuses such a value with the row's refusal
// text; from the settings file or the controller the default is used, with a log line. The
// checks are core/value_rules.h's. A page names its refused fields in the order of these
// enumerators, each in the order of its form.
enum class ValueRule {
  kAnyValue,    // stored as posted
  kCount,       // a whole number from 0 up (counts, days, lines)
  kPortOrZero,  // 0..65535, where 0 has its own meaning (a service switched off, a default)
  kPort,        // 1..65535
  kMethods,     // the allowed protocols: 1 HTTP, 2 HTTPS, 3 both (0 would lock everyone out)
  kNamePrefix,  // the left part of an address: 1..64 letters, digits, ".", "-", "_"
  kMailbox,     // a mailbox name: letters (any script), digits, blanks and "-_./+", at most
                // 255 bytes; empty allowed
  kIndex,       // a choice's index as the form sends it: digits only (the choice setter keeps
                // the value for an index past its list, but reads any other text as 0, the first)
  kFraction,    // a decimal number from 0 to 1, as the choice lists write it ("0.35"): a score,
                // an amount added or taken off it, a ratio
  kFlags,       // a set of bits as a decimal number: digits only, empty for none
  kLineCount,   // a number of lines: digits only, empty read as 0
  kWeight,      // a decimal number from 0 to kMaxWeight (core/value_rules.h), written as
                // kFraction's ("1.25")
  kHeaderText,  // a text that stays within its header line: no NUL, and a line break only as a
                // fold (LF or CR LF with a blank or a tab after it)
};

// Who may set a key through the Web administration.
enum class SetBy {
  kProgram,      // no page: only the program itself (an apply, the updater, the wizard's steps)
  kLogin,        // the login that configures an unconfigured system with a server administrator
  kServerAdmin,  // the settings pages, which only a server administrator reaches
};

struct SettingForm {
  SetBy setBy = SetBy::kProgram;
  // The page whose form holds the field (its template "http/<page>.page"); null for no page.
  // The setup wizard's steps post a few keys of other pages again.
  const char* page = nullptr;
  FieldKind kind = FieldKind::kNoField;
  const char* choices = nullptr;  // the strings file's choice list of a kChoice field
  ValueRule rule = ValueRule::kAnyValue;
  // The strings file's "errors" text that names a refused value of the field.
  const char* refusal = "InvalidValue";
  // The step of the set-up wizard whose form posts the field again (its template
  // "http/<step>.page"), checked and stored there by the same row; null for none.
  const char* step = nullptr;
};

// How a value is kept from eyes: a secret is never shown to a page's template nor logged.
enum class Secrecy {
  kPlain,
  kHidden,      // a secret stored as it is (a built-in default, never a custom value)
  kPassword,    // a secret stored enciphered with the passwords' key pair
  kPrivateKey,  // a secret stored enciphered with the private keys' key pair
};

// A typed field that a row fills at every apply, read by the getter of the field's type.
using SettingField = std::variant<
    std::monostate, bool ScannerOptions::*, int ScannerOptions::*, float ScannerOptions::*,
    std::set<std::string> ScannerOptions::*, bool LogFlags::*, bool ScanSwitches::*,
    int ScanSwitches::*, std::string ScanSwitches::*, bool StatisticsOptions::*,
    int StatisticsOptions::*, float StatisticsOptions::*, bool TokenDatabaseOptions::*,
    int TokenDatabaseOptions::*, bool ProxyOptions::*, int ProxyOptions::*,
    std::string ProxyOptions::*, bool SetupWizardOptions::*, std::string SetupWizardOptions::*,
    std::set<std::string> SetupWizardOptions::*, bool JunkMailboxOptions::*,
    std::string JunkMailboxOptions::*, bool DropOptions::*, int DropOptions::*,
    std::string DropOptions::*, bool GeneralPageOptions::*, cgp::DataSet RegexPageOptions::*,
    bool HomePageOptions::*, std::string HomePageOptions::*, bool DatabasePageOptions::*,
    bool ListTesterOptions::*, int ServiceOptions::*, std::string ServiceOptions::*,
    float ScanSwitches::*, bool DefinitionUpdaterOptions::*,
    std::string DefinitionUpdaterOptions::*, cgp::DataSet DefinitionUpdaterOptions::*,
    bool TrainingReplyOptions::*, std::string TrainingReplyOptions::*, bool LearnChoiceOptions::*,
    std::string LearnChoiceOptions::*, bool ForwardLearnerOptions::*,
    std::string TokenizerOptions::*, bool ClusterLogOptions::*, bool FilteringOptions::*,
    std::string UpdateServiceOptions::*, bool DefaultUserFlagOptions::*,
    bool AttachmentHeaderOptions::*, bool FilteredListOptions::*,
    std::set<std::string> FilteredListOptions::*, bool AdminServerOptions::*,
    int AdminServerOptions::*, std::string AdminServerOptions::*, std::string PlainLoginOptions::*,
    bool GlobalListOptions::*>;
// Each key fills at most this many records.
inline constexpr std::size_t kMaxSettingFields = 3;

struct SettingRow {
  const char* key;
  SettingType type;
  // The default as the defaults text writes it, in the mail server's data syntax; null for a
  // default added when the text is loaded (LoadDefaultSettings).
  const char* literal;
  SettingForm form;
  std::array<SettingField, kMaxSettingFields> fields;
  // The defaults text puts an empty line before the row.
  bool newGroup = false;
  Secrecy secret = Secrecy::kPlain;
  // A client of a cluster keeps its own value instead of the controller's: the key names a
  // program to run or a file, which a peer never chooses for this process.
  bool keptByClient = false;
};

namespace settings_schema {

using enum SettingType;
using enum FieldKind;
using enum ValueRule;
using enum Secrecy;

inline constexpr SettingForm kNoPage{};
inline constexpr bool kNewGroup = true;
inline constexpr bool kSameGroup = false;
inline constexpr bool kKeptByClient = true;
constexpr SettingForm Admin(const char* page, FieldKind kind, ValueRule rule = kAnyValue,
                            const char* refusal = "InvalidValue") {
  return {SetBy::kServerAdmin, page, kind, nullptr, rule, refusal};
}
constexpr SettingForm Admin(const char* page, FieldKind kind, const char* choices,
                            ValueRule rule = kAnyValue) {
  return {SetBy::kServerAdmin, page, kind, choices, rule};
}
// A key no page posts, bounded all the same: from the settings file and the controller.
constexpr SettingForm NoPage(ValueRule rule) {
  return {SetBy::kProgram, nullptr, kNoField, nullptr, rule};
}
// A field that a step of the set-up wizard posts again besides its own page.
constexpr SettingForm AlsoOn(const char* step, SettingForm form) {
  form.step = step;
  return form;
}
constexpr SettingForm Login(FieldKind kind, ValueRule rule = kAnyValue,
                            const char* refusal = "InvalidValue") {
  return {SetBy::kLogin, "login", kind, nullptr, rule, refusal};
}

// In the order of the defaults text.
inline constexpr SettingRow kRows[] = {
    {"cgaccount",
     kString,
     R"("tarnquill@domainname")",
     Login(kOwnField),
     {&SetupWizardOptions::cgaccount, &DropOptions::cgaccount, &AdminServerOptions::cgaccount}},
    {"cgpassword",
     kString,
     "()",
     Login(kOwnField),
     {&DropOptions::cgpassword},
     kSameGroup,
     kPassword},
    {"cliip", kString, "127.0.0.1", Login(kText), {}},
    {"cliport", kInt, "106", Login(kText, kPort, "InvPort"), {&AdminServerOptions::cliport}},
    {"useapop", kBool, "true", Login(kCheckbox), {}},

    {"filter_scanalllocaldomains",
     kBool,
     "YES",
     Admin("filter", kCheckbox),
     {&FilteredListOptions::filter_scanalllocaldomains},
     kNewGroup},
    {"filter_scan", kArray, "()", Admin("filter", kList), {&FilteredListOptions::filter_scan}},
    {"filter_nonmail",
     kArray,
     "()",
     Admin("filter", kList),
     {&FilteredListOptions::filter_nonmail}},
    {"scaninbound", kBool, "YES", Admin("filter", kCheckbox), {&ScanSwitches::scaninbound}},
    {"scanfromlocal", kBool, "NO", Admin("filter", kCheckbox), {&ScanSwitches::scanfromlocal}},
    {"scanlists", kBool, "NO", Admin("filter", kCheckbox), {&ScanSwitches::scanlists}},
    {"scanforwarders", kBool, "YES", Admin("filter", kCheckbox), {&ScanSwitches::scanforwarders}},
    {"scangroups", kBool, "YES", Admin("filter", kCheckbox), {&ScanSwitches::scangroups}},
    {"scanexplicitrelayedusers",
     kBool,
     "NO",
     Admin("filter", kCheckbox),
     {&ScanSwitches::scanexplicitrelayedusers, &ListTesterOptions::scanexplicitrelayedusers}},
    {"allowusersettings",
     kBool,
     "YES",
     kNoPage,
     {&ScanSwitches::allowusersettings, &ForwardLearnerOptions::allowusersettings,
      &AdminServerOptions::allowusersettings}},
    {"allowdomainsettings", kBool, "YES", kNoPage, {&AdminServerOptions::allowdomainsettings}},
    {"w_bypassall", kBool, "NO", Admin("wizard", kOwnField), {&FilteringOptions::w_bypassall}},

    {"spamlevel",
     kFloat,
     "0.60",
     Admin("general", kChoice, "scores", kFraction),
     {&ScanSwitches::spamlevel},
     kNewGroup},
    {"modifysubject", kBool, "NO", Admin("general", kCheckbox), {&ScanSwitches::modifysubject}},
    {"subjectprefix",
     kString,
     R"("[SPAM]")",
     Admin("general", kText, kHeaderText),
     {&ScanSwitches::subjectprefix}},
    {"maxlines",
     kInt,
     "3000",
     Admin("general", kText, kLineCount, "InvMaxLines"),
     {&ScanSwitches::maxlines}},
    {"findattach", kBool, "YES", Admin("general", kCheckbox), {&ScanSwitches::findattach}},
    {"findattachall", kBool, "YES", kNoPage, {&AttachmentHeaderOptions::findattachall}},
    {"ocr_enabled",
     kBool,
     "NO",
     Admin("general", kCheckbox),
     {&ScanSwitches::ocr_enabled, &GeneralPageOptions::ocr_enabled}},
    {"ocr_tesseract",
     kString,
     R"("")",
     Admin("general", kText),
     {&ServiceOptions::ocr_tesseract, &ScanSwitches::ocr_tesseract},
     kSameGroup,
     kPlain,
     kKeptByClient},
    {"specialflags", kInt, "0", Admin("general", kText, kFlags, "InvSpecFlag"), {}},

    {"learn_prefix",
     kString,
     "tarnquill",
     AlsoOn("setup3", Admin("learn", kText, kNamePrefix)),
     {&ScanSwitches::learn_prefix, &TrainingReplyOptions::learn_prefix,
      &TokenizerOptions::learn_prefix},
     kNewGroup},
    {"learn_accept", kArray, "()", Admin("learn", kList), {&FilteredListOptions::learn_accept}},
    {"learn_db", kString, R"("all")", Admin("learn", kChoice, "learnrights"), {}},
    {"learn_pl", kString, R"("all")", Admin("learn", kChoice, "learnrights"), {}},
    {"learn_gl",
     kString,
     R"("nobody")",
     Admin("learn", kChoice, "learnrights"),
     {&LearnChoiceOptions::learn_gl}},
    {"learn_fw",
     kString,
     R"("all")",
     Admin("learn", kChoice, "learnrights"),
     {&LearnChoiceOptions::learn_fw}},
    {"learn_st", kBool, "NO", Admin("learn", kCheckbox), {&LearnChoiceOptions::learn_st}},
    {"learn_errormessage",
     kString,
     R"("The message you sent to %learnaddress% can't be used for training. Your message must be sent as an attachment and must already have been filtered by Tarnquill. It must also contain a Return-Path. Please note that some mail clients are stripping required headers and mail received with these clients can't be properly sent as an attachment.\e\eIf you can't send the message as an attachment, forward it to either %learngoodaddress% or %learnspamaddress%.")",
     Admin("learn", kText),
     {&TrainingReplyOptions::learn_errormessage}},
    {"learn_multiplerecipients",
     kString,
     R"("This account can't receive messages sent to multiple recipients")",
     Admin("learn", kText),
     {&TrainingReplyOptions::learn_multiplerecipients}},
    {"learn_unauthorizedmessage",
     kString,
     R"("You are not allowed to send messages to this address")",
     Admin("learn", kText),
     {&TrainingReplyOptions::learn_unauthorizedmessage}},
    {"learn_ignoreallerrors",
     kBool,
     "NO",
     Admin("learn", kCheckbox),
     {&TrainingReplyOptions::learn_ignoreallerrors}},
    {"learn_ignoremultiple",
     kBool,
     "NO",
     Admin("learn", kCheckbox),
     {&TrainingReplyOptions::learn_ignoremultiple}},
    {"learn_ignoreunauthorized",
     kBool,
     "NO",
     Admin("learn", kCheckbox),
     {&TrainingReplyOptions::learn_ignoreunauthorized}},

    {"log_debug", kBool, "NO", Admin("general", kCheckbox), {&LogFlags::log_debug}, kNewGroup},
    {"log_miscellaneous",
     kBool,
     "YES",
     Admin("general", kCheckbox),
     {&LogFlags::log_miscellaneous, &StatisticsOptions::log_miscellaneous,
      &ClusterLogOptions::log_miscellaneous}},
    {"log_newwords", kBool, "NO", Admin("general", kCheckbox), {&LogFlags::log_newwords}},
    {"log_parsingerrors",
     kBool,
     "YES",
     Admin("general", kCheckbox),
     {&LogFlags::log_parsingerrors}},
    {"log_popfetcher", kBool, "YES", Admin("general", kCheckbox), {&LogFlags::log_popfetcher}},
    {"log_scoringvalues",
     kBool,
     "YES",
     Admin("general", kCheckbox),
     {&LogFlags::log_scoringvalues}},
    {"log_debugscan",
     kBool,
     "NO",
     Admin("general", kCheckbox),
     {&ScanSwitches::log_debugscan, &ForwardLearnerOptions::log_debugscan,
      &ClusterLogOptions::log_debugscan}},

    {"drop_enabled",
     kBool,
     "YES",
     Admin("drop", kCheckbox),
     {&DropOptions::drop_enabled},
     kNewGroup},
    {"drop_helper_enabled",
     kBool,
     "NO",
     Admin("drop", kCheckbox),
     {&DropOptions::drop_helper_enabled}},
    {"drop_goodbox",
     kString,
     R"("Drop/Good")",
     AlsoOn("setup4", Admin("drop", kText, kMailbox)),
     {&DropOptions::drop_goodbox}},
    {"drop_spambox",
     kString,
     R"("Drop/Spam")",
     AlsoOn("setup4", Admin("drop", kText, kMailbox)),
     {&DropOptions::drop_spambox}},
    {"drop_scangoodbox",
     kString,
     R"("")",
     Admin("drop", kText, kMailbox),
     {&DropOptions::drop_scangoodbox}},
    {"drop_scanspambox",
     kString,
     R"("")",
     Admin("drop", kText, kMailbox),
     {&DropOptions::drop_scanspambox}},
    {"drop_ip", kString, "127.0.0.1", Admin("drop", kText), {&DropOptions::drop_ip}},
    {"drop_imapport",
     kInt,
     "143",
     Admin("drop", kText, kPort, "InvPort"),
     {&DropOptions::drop_imapport, &DropOptions::drop_imapportText}},
    {"drop_imapaccount",
     kString,
     R"("")",
     AlsoOn("setup4", Admin("drop", kText)),
     {&DropOptions::drop_imapaccount}},
    {"drop_movegood",
     kBool,
     "NO",
     AlsoOn("setup4", Admin("drop", kText)),
     {&DropOptions::drop_movegood}},
    {"drop_movegoodbox",
     kString,
     R"("Drop_Backup/Good")",
     AlsoOn("setup4", Admin("drop", kText, kMailbox)),
     {&DropOptions::drop_movegoodbox}},
    {"drop_movespam",
     kBool,
     "NO",
     AlsoOn("setup4", Admin("drop", kText)),
     {&DropOptions::drop_movespam}},
    {"drop_movespambox",
     kString,
     R"("Drop_Backup/Spam")",
     AlsoOn("setup4", Admin("drop", kText, kMailbox)),
     {&DropOptions::drop_movespambox}},

    {"httplistenport",
     kInt,
     "8001",
     Admin("general", kText, kPortOrZero),
     {&ServiceOptions::httplistenport, &AdminServerOptions::httplistenport},
     kNewGroup},
    {"httpallowedmethods",
     kInt,
     "3",
     Admin("general", kText, kMethods),
     {&AdminServerOptions::httpallowedmethods}},
    {"httpautoredirect",
     kBool,
     "NO",
     Admin("general", kText),
     {&AdminServerOptions::httpautoredirect, &PlainLoginOptions::httpautoredirect}},
    {"httptrustednetworks",
     kString,
     R"("")",
     Admin("general", kText),
     {&PlainLoginOptions::httptrustednetworks}},
    {"pwdlistenport",
     kInt,
     "8011",
     Admin("general", kText, kPortOrZero),
     {&ServiceOptions::pwdlistenport}},
    {"pwdlistenaddress", kString, R"("")", kNoPage, {&ServiceOptions::pwdlistenaddress}},
    {"sslcertificate",
     kString,
     R"("")",
     Admin("general", kOwnField),
     {&AdminServerOptions::sslcertificate}},
    {"sslprivatekey",
     kString,
     R"("")",
     Admin("general", kOwnField),
     {&AdminServerOptions::sslprivatekey},
     kSameGroup,
     kPrivateKey},
    {"sslchain", kString, R"("")", Admin("general", kOwnField), {&AdminServerOptions::sslchain}},
    {"sslcertificateusedef",
     kBool,
     R"("YES")",
     Admin("general", kCheckbox),
     {&AdminServerOptions::sslcertificateusedef}},
    {"sslcertificatedef", kString, R"("")", kNoPage, {&AdminServerOptions::sslcertificatedef}},
    {"sslprivatekeydef",
     kString,
     R"("")",
     kNoPage,
     {&AdminServerOptions::sslprivatekeydef},
     kSameGroup,
     kHidden},

    {"usehttpproxy",
     kBool,
     "NO",
     Admin("upgrade", kCheckbox),
     {&ProxyOptions::usehttpproxy},
     kNewGroup},
    {"httpproxyhost", kString, R"("")", Admin("upgrade", kText), {&ProxyOptions::httpproxyhost}},
    {"httpproxyport", kInt, "80", Admin("upgrade", kText, kPort), {&ProxyOptions::httpproxyport}},
    {"httpproxyauth", kBool, "NO", Admin("upgrade", kCheckbox), {&ProxyOptions::httpproxyauth}},
    {"httpproxyusername",
     kString,
     R"("")",
     Admin("upgrade", kText),
     {&ProxyOptions::httpproxyusername}},
    {"httpproxypassword",
     kString,
     "()",
     Admin("upgrade", kOwnField),
     {&ProxyOptions::httpproxypassword},
     kSameGroup,
     kPassword},
    {"updateserverregex",
     kBool,
     "YES",
     Admin("upgrade", kCheckbox),
     {&HomePageOptions::updateserverregex, &DefinitionUpdaterOptions::updateserverregex}},
    {"hasserverregex", kBool, "YES", kNoPage, {}},
    {"serverregex",
     kRules,
     "()",
     kNoPage,
     {&RegexPageOptions::serverregex, &DefinitionUpdaterOptions::serverregex}},
    {"serverregexversion",
     kString,
     "0",
     kNoPage,
     {&HomePageOptions::serverregexversion, &DefinitionUpdaterOptions::serverregexversion}},
    {"userregex",
     kRules,
     "()",
     Admin("regex", kOwnField),
     {&RegexPageOptions::userregex, &DefinitionUpdaterOptions::userregex}},
    {"reportserverregexusage",
     kBool,
     "YES",
     Admin("upgrade", kCheckbox),
     {&DefinitionUpdaterOptions::reportserverregexusage}},
    {"reportuserregexusage",
     kBool,
     "YES",
     Admin("upgrade", kCheckbox),
     {&DefinitionUpdaterOptions::reportuserregexusage}},

    {"statistics",
     kBool,
     "YES",
     Admin("general", kCheckbox),
     {&StatisticsOptions::statistics},
     kNewGroup},
    {"enabledailyreport",
     kBool,
     "YES",
     Admin("general", kCheckbox),
     {&StatisticsOptions::enabledailyreport}},
    {"dailyreportignoredsourceips",
     kArray,
     R"(("127.0.0.1"))",
     Admin("general", kList),
     {&ScannerOptions::dailyreportignoredsourceips}},
    {"keepdbdays", kInt, "5", Admin("general", kText, kCount), {&TokenDatabaseOptions::keepdbdays}},
    {"keepsettingsdays", kInt, "14", Admin("general", kText, kCount), {}},
    {"enabledbdaliases", kBool, "NO", Admin("general", kCheckbox), {}},
    {"enabledbdomains", kBool, "NO", Admin("general", kCheckbox), {}},

    {"user_whitelistdrop",
     kBool,
     "YES",
     kNoPage,
     {&DefaultUserFlagOptions::user_whitelistdrop},
     kNewGroup},
    {"user_whitelistsent", kBool, "YES", kNoPage, {&DefaultUserFlagOptions::user_whitelistsent}},
    {"user_blacklistdrop", kBool, "YES", kNoPage, {&DefaultUserFlagOptions::user_blacklistdrop}},
    {"user_ruledisabled", kBool, "NO", kNoPage, {&DefaultUserFlagOptions::user_ruledisabled}},
    {"user_neverevercreatethejunkmailbox",
     kBool,
     "NO",
     kNoPage,
     {&JunkMailboxOptions::user_neverevercreatethejunkmailbox}},
    {"w_alldomains",
     kBool,
     "YES",
     AlsoOn("setup4", Admin("setup2", kCheckbox)),
     {&SetupWizardOptions::w_alldomains}},
    {"w_selecteddomains",
     kArray,
     "()",
     AlsoOn("setup4", Admin("setup2", kList)),
     {&SetupWizardOptions::w_selecteddomains}},
    {"w_allowoverride",
     kBool,
     "YES",
     Admin("setup2", kCheckbox),
     {&SetupWizardOptions::w_allowoverride}},
    {"w_denyselect", kBool, "NO", Admin("setup4", kCheckbox), {&SetupWizardOptions::w_denyselect}},
    {"w_junkmbxname",
     kString,
     R"("Junk Mail")",
     Admin("setup2", kText, kMailbox),
     {&JunkMailboxOptions::w_junkmbxname}},
    {"w_lockmailbox", kBool, R"("YES")", kNoPage, {&JunkMailboxOptions::w_lockmailbox}},
    {"w_markread", kBool, "YES", Admin("setup2", kCheckbox), {&SetupWizardOptions::w_markread}},
    {"w_protectionlayer",
     kBool,
     "NO",
     Admin("setup4", kCheckbox),
     {&SetupWizardOptions::w_protectionlayer}},

    {"username", kString, "tarnquill", kNoPage, {}, kNewGroup},
    {"password", kString, "()", kNoPage, {}},

    {"m_abusivelinkedimagesadd",
     kFloat,
     "0.60",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_abusivelinkedimagesadd},
     kNewGroup},
    {"m_addorigreturnpath", kBool, "YES", kNoPage, {}},
    {"m_attachmentspam",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_attachmentspam}},
    {"m_attachmentspamadd",
     kFloat,
     "0.60",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_attachmentspamadd}},
    {"m_authenticatedsourcesub",
     kFloat,
     "0.50",
     AlsoOn("setup5", Admin("advanced", kChoice, "scores", kFraction)),
     {&ScannerOptions::m_authenticatedsourcesub}},
    {"m_autowhitelist",
     kBool,
     "YES",
     Admin("whiteblacklists", kCheckbox),
     {&ForwardLearnerOptions::m_autowhitelist}},
    {"m_blacklist_from",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_blacklist_from}},
    {"m_blacklist_list",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_blacklist_list}},
    {"m_blacklist_retp",
     kBool,
     "YES",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_blacklist_retp}},
    {"m_blacklist_send",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_blacklist_send}},
    {"m_chainedtokensenabled", kBool, "YES", kNoPage, {}},
    {"m_checkabusivelinkedimages",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_checkabusivelinkedimages}},
    {"m_checkheaderpattern",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_checkheaderpattern}},
    {"m_checkmessagedate",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_checkmessagedate}},
    {"m_checkmorethanreturnpath",
     kBool,
     "NO",
     AlsoOn("setup5", Admin("advanced", kCheckbox)),
     {&ScannerOptions::m_checkmorethanreturnpath}},
    {"m_confidenceonrareenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_confidenceonrareenabled}},
    {"m_contextualtokentagsenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_contextualtokentagsenabled}},
    {"m_doublecheckwithoutaccents",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_doublecheckwithoutaccents,
      &DatabasePageOptions::m_doublecheckwithoutaccents}},
    {"m_experimentalfeaturesenabled",
     kBool,
     "YES",
     AlsoOn("setup5", Admin("advanced", kCheckbox)),
     {&ScannerOptions::m_experimentalfeaturesenabled}},
    {"m_fromcheckenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_fromcheckenabled}},
    {"m_fromnomatchadd",
     kFloat,
     "0.15",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_fromnomatchadd}},
    {"m_globalblack",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&GlobalListOptions::m_globalblack}},
    {"m_globalwhite",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&GlobalListOptions::m_globalwhite}},
    {"m_goodimportance",
     kFloat,
     "1.00",
     Admin("advanced", kChoice, "importances", kWeight),
     {&ScannerOptions::m_goodimportance}},
    {"m_headerpatternadd",
     kFloat,
     "0.60",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_headerpatternadd}},
    {"m_historydays",
     kInt,
     "122",
     Admin("advanced", kText, kCount),
     {&ServiceOptions::m_historydays}},
    {"m_implysubdomains",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_implysubdomains}},
    {"m_htmlcommentcountadd",
     kFloat,
     "0.30",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_htmlcommentcountadd}},
    {"m_htmlcommentcountenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_htmlcommentcountenabled}},
    {"m_htmlcommentscountmax",
     kInt,
     "5",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_htmlcommentscountmax}},
    {"m_htmlcommentsizeenabled", kBool, "true", kNoPage, {}},
    {"m_htmlcommentssizeadd", kFloat, "0.6", NoPage(kFraction), {}},
    {"m_htmlcommentssizeallowed", kInt, "40", NoPage(kCount), {}},
    {"m_htmlcommentssizemaxratio", kFloat, "0.25", NoPage(kFraction), {}},
    {"m_inlinejisadd",
     kFloat,
     "0.5",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_inlinejisadd}},
    {"m_inlinejisenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_inlinejisenabled}},
    {"m_interestingcount",
     kInt,
     "25",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_interestingcount}},
    {"m_interestingthreshold",
     kFloat,
     "0.15",
     Admin("advanced", kChoice, "interests", kFraction),
     {&ScannerOptions::m_interestingthreshold}},
    {"m_interestingthresholdenabled",
     kBool,
     "NO",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_interestingthresholdenabled}},
    {"m_invisibilityadd",
     kFloat,
     "0.55",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_invisibilityadd}},
    {"m_invisibilitydetection",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_invisibilitydetection}},
    {"m_keeptokencase",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_keeptokencase}},
    {"m_letterdigitmixedadd",
     kFloat,
     "0.20",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_letterdigitmixedadd}},
    {"m_localsourcesub",
     kFloat,
     "0.20",
     AlsoOn("setup5", Admin("advanced", kChoice, "scores", kFraction)),
     {&ScannerOptions::m_localsourcesub}},
    {"m_logregex", kBool, "YES", Admin("regex", kCheckbox), {&ScannerOptions::m_logregex}},
    {"m_longtokensequencesadd",
     kFloat,
     "0.50",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_longtokensequencesadd}},
    {"m_longtokensequencesenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_longtokensequencesenabled}},
    {"m_longtokensequencesmax",
     kInt,
     "24",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_longtokensequencesmax}},
    {"m_messagedateadd",
     kFloat,
     "0.30",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_messagedateadd}},
    {"m_messageidenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_messageidenabled}},
    {"m_multipleweightenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_multipleweightenabled}},
    {"m_newwordconfidenceonrare",
     kFloat,
     "0.35",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_newwordconfidenceonrare}},
    {"m_newwordinitialscore",
     kFloat,
     "0.40",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_newwordinitialscore}},
    {"m_newwordsadd",
     kFloat,
     "0.20",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_newwordsadd}},
    {"m_newwordscountenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_newwordscountenabled}},
    {"m_newwordsminimum",
     kInt,
     "20",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_newwordsminimum}},
    {"m_newwordsminratio",
     kFloat,
     "0.20",
     Admin("advanced", kChoice, "ratios", kFraction),
     {&ScannerOptions::m_newwordsminratio}},
    {"m_onlyallowhightocctokens",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_onlyallowhightocctokens}},
    {"m_pgpsub",
     kFloat,
     "0.00",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_pgpsub}},
    {"m_pgptweak", kBool, "YES", Admin("advanced", kCheckbox), {&ScannerOptions::m_pgptweak}},
    {"m_pipeistrustable",
     kBool,
     "NO",
     AlsoOn("setup5", Admin("advanced", kCheckbox)),
     {&ScannerOptions::m_pipeistrustable}},
    {"m_polymorphictokensenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_polymorphictokensenabled}},
    {"m_punctuationratioadd", kFloat, "0.5", NoPage(kFraction), {}},
    {"m_punctuationratioenabled", kBool, "YES", kNoPage, {}},
    {"m_punctuationratiothreshold", kFloat, "0.3", NoPage(kFraction), {}},
    {"m_savefulltokens",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_savefulltokens, &TokenDatabaseOptions::m_savefulltokens}},
    {"m_scannedsourcesub",
     kFloat,
     "0.50",
     AlsoOn("setup5", Admin("advanced", kChoice, "scores", kFraction)),
     {&ScannerOptions::m_scannedsourcesub}},
    {"m_singleletterseqenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_singleletterseqenabled}},
    {"m_singlelettersequenceadd",
     kFloat,
     "0.6",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_singlelettersequenceadd}},
    {"m_singlelettersequencemax",
     kInt,
     "2",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_singlelettersequencemax}},
    {"m_singlelettertokensadd",
     kFloat,
     "0.5",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_singlelettertokensadd}},
    {"m_singlelettertokenscountenabled",
     kBool,
     "YES",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_singlelettertokenscountenabled}},
    {"m_singlelettertokensratio",
     kFloat,
     "0.1",
     Admin("advanced", kChoice, "lowratios", kFraction),
     {&ScannerOptions::m_singlelettertokensratio}},
    {"m_tocccheckenabled",
     kBool,
     "NO",
     AlsoOn("setup5", Admin("advanced", kCheckbox)),
     {&ScannerOptions::m_tocccheckenabled}},
    {"m_toccnomatchadd",
     kFloat,
     "0.10",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_toccnomatchadd}},
    {"m_tokenwhitematch",
     kInt,
     "0",
     Admin("whiteblacklists", kText, kCount),
     {&ScannerOptions::m_tokenwhitematch}},
    {"m_trustedsourcesub",
     kFloat,
     "0.00",
     AlsoOn("setup5", Admin("advanced", kChoice, "scores", kFraction)),
     {&ScannerOptions::m_trustedsourcesub}},
    {"m_uniqueattachmentextensions",
     kArray,
     "(jpg, jpeg, html, gif, tif, tiff, png, pdf, jdf, mjd, fdf, ps, rmf, xdp, xfdf, zip)",
     kNoPage,
     {&ScannerOptions::m_uniqueattachmentextensions}},
    {"m_useregex", kBool, "YES", Admin("regex", kCheckbox), {&ScannerOptions::m_useregex}},
    {"m_usetokenwhiteandblacklist",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_usetokenwhiteandblacklist}},
    {"m_usewhiteandblacklist",
     kBool,
     "YES",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_usewhiteandblacklist}},
    {"m_verylongtoken",
     kInt,
     "15",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_verylongtoken}},
    {"m_verylongtokenadd",
     kFloat,
     "0.20",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_verylongtokenadd}},
    {"m_veryshortemail",
     kInt,
     "25",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_veryshortemail}},
    {"m_veryshortemailadd",
     kFloat,
     "0.30",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_veryshortemailadd}},
    {"m_veryshortemailspamext",
     kArray,
     "(gif, jpg)",
     Admin("advanced", kList),
     {&ScannerOptions::m_veryshortemailspamext}},
    {"m_vowelsorconsonantsonlyadd",
     kFloat,
     "0.20",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_vowelsorconsonantsonlyadd}},
    {"m_whitelist_from",
     kBool,
     "YES",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_whitelist_from}},
    {"m_whitelist_list",
     kBool,
     "YES",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_whitelist_list}},
    {"m_whitelist_retp",
     kBool,
     "YES",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_whitelist_retp}},
    {"m_whitelist_send",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_whitelist_send}},
    {"m_checklocalfromandsender",
     kBool,
     "YES",
     kNoPage,
     {&ScannerOptions::m_checklocalfromandsender}},
    {"m_prioritizeuserlist",
     kBool,
     "NO",
     Admin("whiteblacklists", kCheckbox),
     {&ScannerOptions::m_prioritizeuserlist}},
    {"m_scanoutbound",
     kBool,
     "NO",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_scanoutbound, &StatisticsOptions::m_scanoutbound}},
    {"m_scanalsolocaloutbound",
     kBool,
     "NO",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_scanalsolocaloutbound}},
    {"m_scanonlyrealoutbound", kBool, "NO", Admin("advanced", kCheckbox), {}},
    {"m_monitoraverage",
     kBool,
     "NO",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_monitoraverage, &StatisticsOptions::m_monitoraverage}},
    {"m_monitormultiplerecipient",
     kBool,
     "NO",
     Admin("advanced", kCheckbox),
     {&ScannerOptions::m_monitormultiplerecipient, &StatisticsOptions::m_monitormultiplerecipient}},
    {"m_monitorspamlevel",
     kFloat,
     "0.7",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_monitorspamlevel, &StatisticsOptions::m_monitorspamlevel}},
    {"m_monitoraveragelevel",
     kFloat,
     "0.8",
     Admin("advanced", kChoice, "scores", kFraction),
     {&ScannerOptions::m_monitoraveragelevel, &StatisticsOptions::m_monitoraveragelevel}},
    {"m_monitorspamnumber",
     kInt,
     "20",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_monitorspamnumber, &StatisticsOptions::m_monitorspamnumber}},
    {"m_monitorperiod",
     kInt,
     "1800",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_monitorperiod, &StatisticsOptions::m_monitorperiod}},
    {"m_monitoraveragenumber",
     kInt,
     "50",
     Admin("advanced", kText, kCount),
     {&ScannerOptions::m_monitoraveragenumber, &StatisticsOptions::m_monitoraveragenumber}},

    // Not in the text: their defaults are constants that other texts depend on, added at load.
    {"updatehost", kString, nullptr, kNoPage, {&UpdateServiceOptions::updatehost}},
    {"origrecipientskey", kString, nullptr, kNoPage, {&ServiceOptions::origrecipientskey}},
};

}  // namespace settings_schema

inline constexpr auto& kSettingsSchema = settings_schema::kRows;

// The index of key's row; kNoSettingRow when it has none.
inline constexpr std::size_t kNoSettingRow = std::size(kSettingsSchema);

namespace settings_schema {

// The rows' indexes in the order of their keys. A read of the settings file looks up each of its
// keys, and a file may hold any number that no row knows: the look-up goes by halves.
inline constexpr auto kRowsByKey = [] {
  std::array<std::size_t, std::size(kRows)> order{};
  for (std::size_t at = 0; at < order.size(); ++at) order[at] = at;
  std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
    return std::string_view(kRows[a].key) < std::string_view(kRows[b].key);
  });
  return order;
}();

}  // namespace settings_schema

constexpr std::size_t FindSettingIndex(std::string_view key) {
  const auto& order = settings_schema::kRowsByKey;
  const auto* found =
      std::lower_bound(order.begin(), order.end(), key, [](std::size_t at, std::string_view k) {
        return std::string_view(kSettingsSchema[at].key) < k;
      });
  return found != order.end() && key == kSettingsSchema[*found].key ? *found : kNoSettingRow;
}
// The row of key; null when it has none.
constexpr const SettingRow* FindSettingRow(std::string_view key) {
  const std::size_t at = FindSettingIndex(key);
  return at == kNoSettingRow ? nullptr : &kSettingsSchema[at];
}

// The key pair that enciphers the row's stored value (cgp/stored_secret.h): 0 for the
// passwords, 1 for the private keys; -1 for a value stored as it is.
constexpr int SecretKeyPair(const SettingRow& row) {
  switch (row.secret) {
    case Secrecy::kPassword:
      return 0;
    case Secrecy::kPrivateKey:
      return 1;
    default:
      return -1;
  }
}

// The record of a field's member pointer; void for no field.
template <class Member>
struct SettingRecordOf {
  using type = void;
};
template <class Value, class Record>
struct SettingRecordOf<Value Record::*> {
  using type = Record;
};
// Whether the row fills a field of Record.
template <class Record>
constexpr bool FillsRecord(const SettingRow& row) {
  for (const SettingField& field : row.fields) {
    const bool fills = std::visit(
        [](auto member) {
          return std::is_same_v<typename SettingRecordOf<decltype(member)>::type, Record>;
        },
        field);
    if (fills) return true;
  }
  return false;
}

// The rows that fill a field of type Field (a member pointer), with that field, in row order.
template <class Field>
constexpr std::size_t CountSettingFields() {
  std::size_t count = 0;
  for (const SettingRow& row : kSettingsSchema)
    for (const SettingField& field : row.fields) count += std::holds_alternative<Field>(field);
  return count;
}
template <class Field>
constexpr auto SettingFieldsOf() {
  std::array<std::pair<Field, const char*>, CountSettingFields<Field>()> out{};
  std::size_t at = 0;
  for (const SettingRow& row : kSettingsSchema)
    for (const SettingField& field : row.fields)
      if (std::holds_alternative<Field>(field)) out[at++] = {std::get<Field>(field), row.key};
  return out;
}

// Whether a member pointer type is one a row can hold.
template <class Field, class Variant = SettingField>
inline constexpr bool kIsSettingField = false;
template <class Field, class... Alternatives>
inline constexpr bool kIsSettingField<Field, std::variant<Alternatives...>> =
    (std::is_same_v<Field, Alternatives> || ...);

// Sets every field of record that a row binds, each read by the getter of its type; the
// reader's lock must be held.
template <class Record>
void FillFromSchema(const SettingReader& settings, Record& record) {
  if constexpr (kIsSettingField<bool Record::*>)
    for (const auto& [field, key] : SettingFieldsOf<bool Record::*>())
      record.*field = settings.GetBoolUnlocked(key);
  if constexpr (kIsSettingField<int Record::*>)
    for (const auto& [field, key] : SettingFieldsOf<int Record::*>())
      record.*field = settings.GetIntUnlocked(key);
  if constexpr (kIsSettingField<float Record::*>)
    for (const auto& [field, key] : SettingFieldsOf<float Record::*>())
      record.*field = settings.GetFloatUnlocked(key);
  if constexpr (kIsSettingField<std::string Record::*>)
    for (const auto& [field, key] : SettingFieldsOf<std::string Record::*>())
      record.*field = settings.GetStringUnlocked(key);
  if constexpr (kIsSettingField<std::set<std::string> Record::*>)
    for (const auto& [field, key] : SettingFieldsOf<std::set<std::string> Record::*>())
      settings.GetStringSetUnlocked(key, record.*field);
  if constexpr (kIsSettingField<cgp::DataSet Record::*>)
    for (const auto& [field, key] : SettingFieldsOf<cgp::DataSet Record::*>())
      record.*field = settings.GetValueUnlocked(key);
}

// The key of the row that binds field; null when no row does.
template <class Record, class Value>
constexpr const char* SettingKeyOf(Value Record::*field) {
  for (const auto& [bound, key] : SettingFieldsOf<Value Record::*>())
    if (bound == field) return key;
  return nullptr;
}

// The scan's true-or-false switches and their keys.
inline constexpr auto kScanSwitchKeys = SettingFieldsOf<bool ScanSwitches::*>();
