// The settings schema against what it stands for: the defaults text it writes, the defaults the
// settings object reads, the records it fills and the fields of the pages' templates.
#include "core/settings_schema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "cgp/dataset.h"
#include "core/default_settings.h"
#include "core/value_rules.h"

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Stored settings files hold only what differs from these texts, so a changed byte changes what
// every installation's file means.
TEST(SettingsSchema, WritesTheDefaultsTextByteForByte) {
  const std::string golden = ReadFile(std::string(TQ_FIXTURES) + "/default_settings.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(std::string(DefaultSettingsText()), golden);
}

// A number is read by atof or a leading-digits reader, which take any text (a typo reads as 0,
// a spam level of 0 makes every message spam): every number row has bounds. Its default and
// every value its page offers must lie within them, or the default itself would be refused.
TEST(SettingsSchema, EveryNumberRowIsBoundedAndItsDefaultsAndChoicesAreInBounds) {
  const cgp::DataSet strings =
      cgp::DataSet::FromString(ReadFile(std::string(TQ_SOURCE_DIR) + "/http/tarnquill.strings"));
  ASSERT_EQ(strings->type, cgp::DataSet::DICTIONARY);
  for (const SettingRow& row : kSettingsSchema) {
    SCOPED_TRACE(row.key);
    if (row.type == SettingType::kInt || row.type == SettingType::kFloat) {
      EXPECT_NE(row.form.rule, ValueRule::kAnyValue);
    }
    if (row.literal != nullptr) {
      const cgp::DataSet literal = cgp::DataSet::FromString(row.literal);
      EXPECT_TRUE(
          row.form.rule == ValueRule::kAnyValue ||
          (literal->type == cgp::DataSet::STRING && IsAcceptedValue(literal->text, row.form.rule)))
          << row.literal;
    }
    if (row.form.kind != FieldKind::kChoice) continue;
    const auto list = strings->dictionary.find(row.form.choices);
    ASSERT_NE(list, strings->dictionary.end()) << row.form.choices;
    ASSERT_EQ(list->second->type, cgp::DataSet::ARRAY);
    for (const cgp::DataSet& choice : list->second->array)
      EXPECT_TRUE(IsAcceptedValue(choice->text, row.form.rule)) << choice->text;
  }
}

TEST(SettingsSchema, HasOneRowForEveryDefaultAndNoOther) {
  cgp::DataSet defaults;
  LoadDefaultSettings(defaults);
  ASSERT_FALSE(defaults.IsNull());
  std::set<std::string> rows;
  for (const SettingRow& row : kSettingsSchema) {
    EXPECT_TRUE(rows.insert(row.key).second) << "two rows for " << row.key;
    EXPECT_EQ(defaults->dictionary.count(row.key), 1u) << row.key;
    EXPECT_EQ(FindSettingRow(row.key), &row) << row.key;
  }
  for (const auto& [key, value] : defaults->dictionary) EXPECT_EQ(rows.count(key), 1u) << key;
  EXPECT_EQ(FindSettingRow("no_such_key"), nullptr);
}

// A field is read by the getter of its own type; the row's type must say the same.
TEST(SettingsSchema, FieldsHaveTheTypeOfTheirRow) {
  for (const SettingRow& row : kSettingsSchema) {
    for (const SettingField& field : row.fields) {
      if (std::holds_alternative<bool ScannerOptions::*>(field) ||
          std::holds_alternative<bool LogFlags::*>(field) ||
          std::holds_alternative<bool ScanSwitches::*>(field)) {
        EXPECT_EQ(row.type, SettingType::kBool) << row.key;
      }
      if (std::holds_alternative<int ScannerOptions::*>(field) ||
          std::holds_alternative<int ScanSwitches::*>(field)) {
        EXPECT_EQ(row.type, SettingType::kInt) << row.key;
      }
      if (std::holds_alternative<float ScannerOptions::*>(field)) {
        EXPECT_EQ(row.type, SettingType::kFloat) << row.key;
      }
      if (std::holds_alternative<std::string ScanSwitches::*>(field)) {
        EXPECT_EQ(row.type, SettingType::kString) << row.key;
      }
    }
    const bool posted = row.form.kind != FieldKind::kNoField;
    EXPECT_EQ(posted, row.form.setBy != SetBy::kProgram) << row.key;
    EXPECT_EQ(row.form.kind == FieldKind::kChoice, row.form.choices != nullptr) << row.key;
  }
}

// The value type and the record of a field's member pointer.
template <class Field>
struct FieldParts;
template <class Value, class Record>
struct FieldParts<Value Record::*> {
  using ValueType = Value;
  using RecordType = Record;
};

// Converts to anything: counts the fields of a record by how many of it the record's braces take.
struct AnyValue {
  template <class T>
  operator T() const;
};
template <class Record, class... Taken>
constexpr std::size_t FieldCount() {
  if constexpr (requires { Record{Taken{}..., AnyValue{}}; })
    return FieldCount<Record, Taken..., AnyValue>();
  else
    return sizeof...(Taken);
}

template <class Record>
std::size_t BoundFields() {
  std::size_t count = 0;
  for (const SettingRow& row : kSettingsSchema) {
    for (const SettingField& field : row.fields) {
      std::visit(
          [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), std::monostate>)
              count += std::is_same_v<typename FieldParts<decltype(member)>::RecordType, Record>;
          },
          field);
    }
  }
  return count;
}

// Any kind of field a row may hold: it is read by the getter of its value's type, which the row's
// type must name (a text field takes any value that is not a list), and no other row fills it
// (the later row would silently win).
TEST(SettingsSchema, EveryBoundFieldIsReadByItsRowsTypeFromOneRow) {
  std::vector<std::pair<SettingField, const char*>> seen;
  for (const SettingRow& row : kSettingsSchema) {
    for (const SettingField& field : row.fields) {
      if (std::holds_alternative<std::monostate>(field)) continue;
      std::visit(
          [&](auto member) {
            if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
              using Value = typename FieldParts<decltype(member)>::ValueType;
              if constexpr (std::is_same_v<Value, bool>) {
                EXPECT_EQ(row.type, SettingType::kBool) << row.key;
              } else if constexpr (std::is_same_v<Value, int>) {
                EXPECT_EQ(row.type, SettingType::kInt) << row.key;
              } else if constexpr (std::is_same_v<Value, float>) {
                EXPECT_EQ(row.type, SettingType::kFloat) << row.key;
              } else if constexpr (std::is_same_v<Value, std::string>) {
                // A text field may also hold a number's or a switch's text as written (a page
                // that names the value back, or tells NEVER from NO).
                EXPECT_TRUE(row.type != SettingType::kArray && row.type != SettingType::kRules)
                    << row.key;
              } else if constexpr (std::is_same_v<Value, std::set<std::string>>) {
                EXPECT_EQ(row.type, SettingType::kArray) << row.key;
              } else {
                static_assert(std::is_same_v<Value, cgp::DataSet>);
                EXPECT_TRUE(row.type == SettingType::kArray || row.type == SettingType::kRules)
                    << row.key;
              }
            }
          },
          field);
      for (const auto& [other, other_key] : seen)
        EXPECT_FALSE(other == field) << row.key << " fills the field of " << other_key;
      seen.emplace_back(field, row.key);
    }
  }
}

// Each field of these records is a setting: a field no row binds would keep its initial value
// whatever the settings say.
template <class Record>
void ExpectEveryFieldBound() {
  EXPECT_EQ(BoundFields<Record>(), FieldCount<Record>()) << typeid(Record).name();
}
template <class... Records>
void ExpectEveryFieldBoundOfEach() {
  (ExpectEveryFieldBound<Records>(), ...);
}
TEST(SettingsSchema, BindsEveryFieldOfTheRecordsItFills) {
  ExpectEveryFieldBoundOfEach<
      ScannerOptions, LogFlags, ScanSwitches, StatisticsOptions, TokenDatabaseOptions, ProxyOptions,
      DefinitionUpdaterOptions, TrainingReplyOptions, LearnChoiceOptions, ForwardLearnerOptions,
      AttachmentHeaderOptions, TokenizerOptions, ClusterLogOptions, FilteringOptions,
      UpdateServiceOptions, DefaultUserFlagOptions, FilteredListOptions, GlobalListOptions,
      SetupWizardOptions, JunkMailboxOptions, GeneralPageOptions, RegexPageOptions, HomePageOptions,
      DatabasePageOptions, ListTesterOptions, ServiceOptions, DropOptions, AdminServerOptions,
      PlainLoginOptions>();
}

// Form fields of the templates that are actions, confirmations, the login's own fields or a
// user's per-list options: none of them names a setting.
const std::set<std::string> kNotSettings = {
    "account",
    "appendfile",
    "apply",
    "applyandfetch",
    "auth",
    "autosure",
    "autoupdate",
    "blacklist_add",
    "blacklistdrop",
    "clearblacklist",
    "clearblacklistsure",
    "clearsslpk",
    "clearsslpksure",
    "clearstats",
    "clearwhitelist",
    "clearwhitelistsure",
    "createbackup",
    "deletebackup",
    "docheck",
    "embed",
    "explain",
    "finish",
    "formtoken",
    "getreport",
    "goodbackuptodelete",
    "goodbackuptorestore",
    "itokenwhitelist_add",
    "listowner",
    "login",
    "mailbox",
    "manualdlfile",
    "manualhdfile",
    "manualsure",
    "manualupdate",
    "message",
    "messagefile",
    "name_xxx",
    "newfile",
    "nocase_xxx",
    "num",
    "openaccount",
    "opendomain",
    "pk_data",
    "pk_key",
    "pk_mod",
    "pk_time",
    "purgedbsure",
    "purgegooddb",
    "purgespamdb",
    "query",
    "recipient",
    "regex_xxx",
    "reset",
    "resetcli",
    "resetclisure",
    "resetconfirm",
    "resetdefaults",
    "resetdefaultssure",
    "restorebackup",
    "ruledisabled",
    "sender",
    "serv_regex",
    "settingsversion",
    "skip",
    "spambackuptodelete",
    "spambackuptorestore",
    "test_address",
    "test_senders",
    "tokens",
    "tokenwhitelist_add",
    "uploadgooddb",
    "uploadspamdb",
    "vacuum",
    "value_xxx",
    "w_stopbypassall",
    "w_traingood",
    "w_trainignore",
    "w_trainspam",
    "whichfile",
    "whitelist_add",
    "whitelistdrop",
    "whitelistsent",
    // The login form's account name and password (the keys of that name are old ones).
    "username",
    "password",
};

// Every field of a page that names a setting has a row that lets a page set it, and every such
// row has a field on some page.
TEST(SettingsSchema, MatchesTheFieldsOfThePages) {
  std::set<std::string> named;
  const std::regex nameAttribute("name=\"([A-Za-z0-9_]+)\"");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TQ_SOURCE_DIR) + "/http")) {
    if (entry.path().extension() != ".page") continue;
    const std::string text = ReadFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), nameAttribute), end; it != end; ++it)
      named.insert((*it)[1]);
  }
  ASSERT_FALSE(named.empty());
  for (const std::string& name : named) {
    if (kNotSettings.count(name) != 0) continue;
    const SettingRow* row = FindSettingRow(name);
    ASSERT_NE(row, nullptr) << name << " is on a page but has no row";
    EXPECT_NE(row->form.setBy, SetBy::kProgram) << name << " is on a page";
  }
  for (const SettingRow& row : kSettingsSchema)
    // A page that makes the value itself may post it under other names (the login's account).
    if (row.form.setBy != SetBy::kProgram && row.form.kind != FieldKind::kOwnField) {
      EXPECT_EQ(named.count(row.key), 1u) << row.key << " may be set by a page but is on none";
    }
  for (const std::string& name : kNotSettings)
    EXPECT_EQ(named.count(name), 1u) << name << " is on no page any more";
}

// Each page's form and the rows that name the page, both ways: every name of http/<page>.page
// that is a setting is a row naming that page (as its page, or as the wizard's step that posts it
// again), any other name is one of kNotSettings, and every row a page's form posts (all but the
// fields the page makes itself) is a field of that page's template. The generic step of the
// pages stores exactly these rows, so a field without its row would never be stored.
TEST(SettingsSchema, BindsEachPageToItsTemplateBothWays) {
  std::map<std::string, std::set<std::string>> namesOf;
  const std::regex nameAttribute("name=\"([A-Za-z0-9_]+)\"");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TQ_SOURCE_DIR) + "/http")) {
    if (entry.path().extension() != ".page") continue;
    const std::string text = ReadFile(entry.path());
    std::set<std::string>& names = namesOf[entry.path().stem().string()];
    for (std::sregex_iterator it(text.begin(), text.end(), nameAttribute), end; it != end; ++it)
      names.insert((*it)[1]);
  }
  const auto names = [](const SettingRow& row, const std::string& page) {
    return (row.form.page != nullptr && page == row.form.page) ||
           (row.form.step != nullptr && page == row.form.step);
  };
  for (const auto& [page, fields] : namesOf) {
    for (const std::string& name : fields) {
      if (kNotSettings.count(name) != 0) continue;
      const SettingRow* row = FindSettingRow(name);
      ASSERT_NE(row, nullptr) << page << ": " << name << " has no row";
      EXPECT_TRUE(names(*row, page)) << page << ": " << name << " is a row of another page";
    }
  }
  for (const SettingRow& row : kSettingsSchema) {
    for (const char* page : {row.form.page, row.form.step}) {
      if (page == nullptr) continue;
      ASSERT_EQ(namesOf.count(page), 1u) << row.key << ": no template " << page;
      if (row.form.kind != FieldKind::kOwnField) {
        EXPECT_EQ(namesOf[page].count(row.key), 1u) << row.key << " is not on its page " << page;
      }
    }
    // A form that posts settings names the version of the settings it was drawn from, so that
    // a field posted as it was shown changes nothing.
    for (const char* page : {row.form.page, row.form.step}) {
      if (page != nullptr && row.form.setBy == SetBy::kServerAdmin &&
          row.form.kind != FieldKind::kOwnField) {
        EXPECT_EQ(namesOf[page].count("settingsversion"), 1u) << page;
      }
    }
    // A step posts the field of a settings page again: never a page's own field alone.
    if (row.form.step != nullptr) {
      EXPECT_NE(row.form.page, nullptr) << row.key;
      EXPECT_STRNE(row.form.page, row.form.step) << row.key;
      EXPECT_EQ(row.form.setBy, SetBy::kServerAdmin) << row.key;
    }
  }
}

TEST(SettingsSchema, ScanSwitchKeysAreTheBoolFieldsOfTheSwitches) {
  std::set<std::string> keys;
  for (const auto& [field, key] : kScanSwitchKeys) keys.insert(key);
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys.count("findattach"), 1u);
  EXPECT_EQ(keys.count("maxlines"), 0u);
}

}  // namespace
