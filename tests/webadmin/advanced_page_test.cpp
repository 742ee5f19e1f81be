// The advanced scoring page: the form as shown posts back the values it shows, every key is
// stored by its kind, a post without "apply" changes nothing, and a saved form starts the
// outbound-spam monitor afresh.
#include "webadmin/advanced_page.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "stats/statistics.h"
#include "webadmin/page_fields.h"
#include "webadmin/page_server.h"

namespace {

using pagetest::Form;

class AdvancedPage : public pagetest::PageServer {};

// Every field of the page: the schema's rows that name it.
std::vector<PageField> AdvancedKeys() {
  std::vector<PageField> keys;
  for (const SettingRow& row : kSettingsSchema)
    if (IsFormRow(row, "advanced")) keys.push_back({row.key, row.form.kind, row.form.choices});
  return keys;
}

TEST_F(AdvancedPage, TheFormAsShownPostsBackWhatItShows) {
  const std::string page = Get("serveradmin", "advanced").body;
  Form form = pagetest::FormOf(page);
  // Every key of the page has exactly one field of its kind (the list several), and no other
  // field is posted.
  std::map<std::string, int> fields;
  for (const auto& [name, value] : form) ++fields[name];
  std::set<std::string> keys;
  for (const PageField& entry : AdvancedKeys()) {
    keys.insert(entry.key);
    const std::string field = std::string("name=\"") + entry.key + "\"";
    switch (entry.kind) {
      case FieldKind::kCheckbox:
        EXPECT_NE(page.find("type=\"checkbox\" id=\"" + std::string(entry.key) + "\" " + field),
                  std::string::npos)
            << entry.key;
        break;
      case FieldKind::kChoice:
        EXPECT_NE(page.find("<select id=\"" + std::string(entry.key) + "\" " + field),
                  std::string::npos)
            << entry.key;
        EXPECT_EQ(fields[entry.key], 1) << entry.key;
        break;
      case FieldKind::kText:
        EXPECT_NE(page.find("type=\"text\" id=\"" + std::string(entry.key) + "\" " + field),
                  std::string::npos)
            << entry.key;
        EXPECT_EQ(fields[entry.key], 1) << entry.key;
        break;
      case FieldKind::kList:
        EXPECT_EQ(fields[entry.key], 4) << entry.key;  // gif, jpg and two empty ones
        break;
      case FieldKind::kNoField:
      case FieldKind::kOwnField:
        ADD_FAILURE() << entry.key;
        break;
    }
  }
  // Besides the session's form token, which every form carries, and the version of the
  // settings the form was drawn from.
  EXPECT_EQ(fields["formtoken"], 1);
  fields.erase("formtoken");
  EXPECT_EQ(fields["settingsversion"], 1);
  fields.erase("settingsversion");
  for (const auto& [name, count] : fields) EXPECT_EQ(keys.count(name), 1u) << name;

  form.emplace_back("apply", "Save");
  EXPECT_EQ(PostAndMessage("serveradmin", "advanced", form), "ok: Your settings have been saved.");
  // Nothing moved off its built-in value, nor was written at it (a choice shows "0.50" for
  // "0.5", the same value); the key without one is stored as unticked.
  for (const PageField& entry : AdvancedKeys()) {
    const std::string stored = Stored(entry.key);
    const cgp::DataSet builtin = TheSettings().GetDefault(entry.key);
    if (builtin.IsNull() || builtin->IsEmpty()) {
      EXPECT_EQ(stored, "NO") << entry.key;
    } else {
      EXPECT_EQ(stored, cgp::DataSet::ToString(builtin, false)) << entry.key;
      EXPECT_EQ(SavedFile().find(std::string(entry.key) + " ="), std::string::npos) << entry.key;
    }
  }
}

TEST_F(AdvancedPage, EachFieldIsStoredByItsKind) {
  struct Case {
    const char* key;
    std::vector<std::string> posted;
    const char* stored;  // one-line data syntax
  };
  const Case kCases[] = {
      {"m_pipeistrustable", {"1"}, "YES"},
      {"m_tocccheckenabled", {"7"}, "YES"},
      {"m_keeptokencase", {"0"}, "NO"},
      {"m_fromcheckenabled", {}, "NO"},
      {"m_savefulltokens", {"on"}, "NO"},
      {"m_historydays", {"0"}, "0"},
      {"m_monitorperiod", {"60", "90"}, "60"},
      // A number field not posted keeps its value.
      {"m_verylongtoken", {}, "15"},
      {"m_fromnomatchadd", {"3"}, "0.15"},
      {"m_goodimportance", {"9"}, "3.00"},
      {"m_singlelettertokensratio", {"5"}, "0.1"},  // the default's value: not written
      {"m_interestingthreshold", {"0"}, "0.05"},
      {"m_newwordsminratio", {"19"}, "1.00"},
      {"m_monitoraveragelevel", {"20"}, "1.00"},
      {"m_veryshortemailspamext", {"JPG", "gif", "", "jpg"}, "(gif,jpg)"},
  };
  Form form = {{"apply", "1"}};
  for (const Case& c : kCases)
    for (const std::string& value : c.posted) form.emplace_back(c.key, value);
  EXPECT_EQ(PostAndMessage("serveradmin", "advanced", form), "ok: Your settings have been saved.");
  for (const Case& c : kCases) EXPECT_EQ(Stored(c.key), c.stored) << c.key;
  EXPECT_NE(SavedFile().find("m_historydays = 0;"), std::string::npos) << SavedFile();
}

// Values of the number fields that are refused: nothing of the form is stored, and the answer
// names the field.
TEST_F(AdvancedPage, ValuesThatAreNoCountAreRefusedAndNothingIsStored) {
  const char* const kRefused[] = {"abc",   "",    "-5",   "1e3", "inf",       "nan",
                                  "12abc", " 12", "0x10", "3.5", "9999999999"};
  const std::string before = SavedFile();
  for (const char* value : kRefused) {
    SCOPED_TRACE(value);
    EXPECT_EQ(PostAndMessage("serveradmin", "advanced",
                             {{"apply", "1"},
                              {"m_pipeistrustable", "1"},
                              {"m_monitorperiod", "90"},
                              {"m_historydays", value}}),
              "failed: Your settings have not been saved.<br><b>Error</b>: This value is not "
              "accepted for the field &quot;Days to remember sent message identifiers (direct "
              "replies)&quot; (allowed: whole numbers from 0 to 999999999)");
    EXPECT_TRUE(TheSettings().IsDefault("m_historydays"));
    EXPECT_EQ(TheSettings().GetString("m_pipeistrustable"), "NO");
    EXPECT_EQ(SavedFile(), before);
  }
}

TEST_F(AdvancedPage, ApplyAloneStoresWhatAnEmptyFormMeans) {
  // The first element of each choice list of the shipped strings file.
  const std::map<std::string, std::string> kFirstChoice = {{"scores", "0.00"},
                                                           {"importances", "0.25"},
                                                           {"interests", "0.05"},
                                                           {"ratios", "0.05"},
                                                           {"lowratios", "0.01"}};
  EXPECT_EQ(PostAndMessage("serveradmin", "advanced", {{"apply", "1"}}),
            "ok: Your settings have been saved.");
  int checkboxes = 0;
  for (const PageField& entry : AdvancedKeys()) {
    const std::string stored = Stored(entry.key);
    switch (entry.kind) {
      case FieldKind::kCheckbox:
        ++checkboxes;
        EXPECT_EQ(stored, "NO") << entry.key;
        break;
      case FieldKind::kText:
        // Not posted: as it was, the built-in value.
        EXPECT_TRUE(TheSettings().IsDefault(entry.key)) << entry.key;
        break;
      case FieldKind::kChoice:
        EXPECT_EQ(stored, kFirstChoice.at(entry.list)) << entry.key;
        break;
      case FieldKind::kList:
        EXPECT_EQ(stored, "()") << entry.key;
        break;
      case FieldKind::kNoField:
      case FieldKind::kOwnField:
        ADD_FAILURE() << entry.key;
        break;
    }
  }
  EXPECT_EQ(checkboxes, 32);
}

TEST_F(AdvancedPage, WithoutApplyNothingIsStored) {
  const std::string before = SavedFile();
  EXPECT_EQ(PostAndMessage("serveradmin", "advanced",
                           {{"m_pipeistrustable", "1"}, {"m_historydays", "5"}}),
            "failed: The request was not understood. Please use the form on the page.");
  EXPECT_EQ(TheSettings().GetString("m_pipeistrustable"), "NO");
  EXPECT_TRUE(TheSettings().IsDefault("m_historydays"));
  EXPECT_EQ(SavedFile(), before);
}

TEST_F(AdvancedPage, ASavedFormCountsOutboundSpamAfresh) {
  // Average mode over two messages at 0.5: one spam message is one short of stopping the
  // account; the next would stop it unless the page's save forgot the first.
  StatisticsOptions options;
  options.m_scanoutbound = true;
  options.m_monitoraverage = true;
  options.m_monitoraveragelevel = 0.5f;
  options.m_monitoraveragenumber = 2;
  SStatistics& statistics = SStatistics::Instance();
  statistics.SetOptions(options);
  statistics.MonitorOutbound("sender@example.test", 1, 1.0);
  ASSERT_EQ(PostAndMessage("serveradmin", "advanced", {{"apply", "1"}}),
            "ok: Your settings have been saved.");
  testing::internal::CaptureStdout();
  statistics.MonitorOutbound("sender@example.test", 1, 1.0);
  const std::string log = testing::internal::GetCapturedStdout();
  statistics.SetOptions(StatisticsOptions());
  statistics.ResetOutboundMonitor();
  EXPECT_EQ(log.find("exceeded the outbound monitoring threshold"), std::string::npos) << log;
}

}  // namespace

// A choice posted as text that is no index read as the first choice; now it is refused by name
// and nothing of the form is stored.
TEST_F(AdvancedPage, AChoiceThatIsNoIndexIsRefused) {
  // An index past the list's end is no choice the form offers either ("interests" has 10).
  for (const char* value : {"x", "", "-1", "1.5", "10", "999999999"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(PostAndMessage(
                  "serveradmin", "advanced",
                  {{"apply", "1"}, {"m_pipeistrustable", "1"}, {"m_interestingthreshold", value}}),
              "failed: Your settings have not been saved.<br><b>Error</b>: This value is not "
              "accepted for the field &quot;Minimum distance from neutral&quot;");
    EXPECT_TRUE(TheSettings().IsDefault("m_interestingthreshold"));
    EXPECT_EQ(TheSettings().GetString("m_pipeistrustable"), "NO");
  }
}
