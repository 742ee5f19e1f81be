// The settings pages are driven by the schema alone: a row added to a page, with its field in the
// page's template and no code, is shown, checked and stored by a post of the page, and only by
// the page and the poster its row names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/settings_schema.h"
#include "webadmin/page_fields.h"
#include "webadmin/page_server.h"

namespace {

using pagetest::Changed;
using pagetest::Form;
using pagetest::FormOf;

constexpr char kSaved[] = "ok: Your settings have been saved.";

// The schema's rows and three of a test: a checkbox of the general page, one of the same page
// that only the login may set, and one of the advanced page that step 5 of the wizard posts again.
const std::vector<SettingRow>& ProbeRows() {
  static const std::vector<SettingRow> rows = [] {
    using namespace settings_schema;
    std::vector<SettingRow> all(std::begin(kSettingsSchema), std::end(kSettingsSchema));
    all.push_back({"probe_general", kBool, "NO", Admin("general", kCheckbox), {}});
    all.push_back(
        {"probe_login", kBool, "NO", {SetBy::kLogin, "general", FieldKind::kCheckbox}, {}});
    all.push_back({"probe_step", kBool, "NO", AlsoOn("setup5", Admin("advanced", kCheckbox)), {}});
    return all;
  }();
  return rows;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The shipped page with the probes' checkboxes before the field that after names.
std::string ProbeTemplate(const std::string& name, const std::string& after,
                          std::initializer_list<const char*> keys) {
  std::string page = ReadFile(std::string(TQ_SOURCE_DIR) + "/http/" + name);
  const std::size_t at = page.find(after);
  EXPECT_NE(at, std::string::npos);
  std::string fields;
  for (const char* key : keys) {
    const std::string name(key);
    fields += "<div class=\"tq-field\"><label for=\"" + name + "\">" + name +
              "</label>\n  <input type=\"checkbox\" name=\"" + name + "\" id=\"" + name +
              "\" value=\"1\"<!--%%IF settings." + name + "--> checked<!--%%ENDIF-->></div>\n";
  }
  return page.insert(at, fields);
}

class PageSchema : public pagetest::PageServer {
 protected:
  const std::map<std::string, std::string>& Templates() override {
    static const std::map<std::string, std::string> templates = {
        {"general.page",
         ProbeTemplate("general.page", "<div class=\"tq-field\"><label for=\"modifysubject\">",
                       {"probe_general", "probe_login"})},
        {"setup5.page",
         ProbeTemplate("setup5.page", "<input type=\"submit\" name=\"apply\"", {"probe_step"})}};
    return templates;
  }
  void SetUp() override {
    UsePageRows(ProbeRows());
    pagetest::PageServer::SetUp();
  }
  void TearDown() override {
    pagetest::PageServer::TearDown();
    UsePageRows({});
  }
  Form ShownForm() {
    Form form = FormOf(Get("serveradmin", "general").body, "tq-general");
    form.emplace_back("apply", "Save");
    return form;
  }
};

TEST_F(PageSchema, ARowAndItsFieldAreAllANewSettingNeeds) {
  EXPECT_EQ(PostAndMessage("serveradmin", "general",
                           Changed(ShownForm(), {{"probe_general", "1"}, {"probe_login", "1"}})),
            kSaved);
  EXPECT_EQ(Stored("probe_general"), "YES");
  EXPECT_NE(SavedFile().find("probe_general = YES;"), std::string::npos) << SavedFile();
  // The page shows what it stored, and a form posted as shown keeps it.
  const Form shown = ShownForm();
  EXPECT_NE(std::find(shown.begin(), shown.end(),
                      std::pair<std::string, std::string>("probe_general", "1")),
            shown.end());
  EXPECT_EQ(PostAndMessage("serveradmin", "general", shown), kSaved);
  EXPECT_EQ(Stored("probe_general"), "YES");
  // Unticked, as a checkbox is posted then: not at all.
  EXPECT_EQ(PostAndMessage("serveradmin", "general", Changed(shown, {{"probe_general", nullptr}})),
            kSaved);
  EXPECT_EQ(Stored("probe_general"), "NO");
  // A row that only the login may set is never stored by the settings page, though posted.
  EXPECT_TRUE(TheSettings().IsDefault("probe_login"));
  EXPECT_EQ(SavedFile().find("probe_login"), std::string::npos) << SavedFile();
}

// Without its row the same post stores nothing of the field: the rows decide, not the form.
TEST_F(PageSchema, AFieldWithoutARowIsNeverStored) {
  UsePageRows({});
  EXPECT_EQ(
      PostAndMessage("serveradmin", "general", Changed(ShownForm(), {{"probe_general", "1"}})),
      kSaved);
  EXPECT_TRUE(TheSettings().IsDefault("probe_general"));
  EXPECT_EQ(SavedFile().find("probe_general"), std::string::npos) << SavedFile();
}

// A step of the wizard is stored by the rows that name it, as a settings page is: a field on the
// step's form without such a row is never stored.
TEST_F(PageSchema, AWizardStepStoresTheRowsThatNameIt) {
  const std::string page = Get("serveradmin", "setup5").body;
  ASSERT_NE(page.find("name=\"probe_step\""), std::string::npos);
  const Form shown = FormOf(page, "tq-setup5");
  const Form posted = Changed(shown, {{"probe_step", "1"}, {"apply", "Save and go on"}});
  UsePageRows({});
  EXPECT_EQ(PostForm("serveradmin", "setup5", posted).Header("Location"),
            Target("serveradmin", "setup6"));
  EXPECT_TRUE(TheSettings().IsDefault("probe_step"));
  UsePageRows(ProbeRows());
  EXPECT_EQ(PostForm("serveradmin", "setup5", posted).Header("Location"),
            Target("serveradmin", "setup6"));
  EXPECT_EQ(Stored("probe_step"), "YES");
}

}  // namespace
