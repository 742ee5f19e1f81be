// The settings file is the administrator's, in the real program: what it refuses stays in the
// file as written (start after start, page save after page save, and through the final save),
// a hand edit made while the filter runs survives a page's save that comes before any message,
// and unknown keys and yes/no values that are neither are named in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/cli_table.h"
#include "support/form_token.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/page_server.h"

namespace {

using testsupport::RunningFilter;

constexpr char kFile[] = "data/tarnquill.settings";

// The entries of the settings file as its key = value texts ("drop_ip = localhost").
std::vector<std::string> Entries(const testsupport::BaseDirectory& base) {
  const cgp::DataSet file = cgp::DataSet::FromFile(base / kFile);
  std::vector<std::string> entries;
  if (file->type != cgp::DataSet::DICTIONARY) return entries;
  for (const auto& [key, value] : file->dictionary)
    entries.push_back(key + " = " + cgp::DataSet::ToString(value, false));
  return entries;
}

bool Holds(const testsupport::BaseDirectory& base, const std::string& entry) {
  const std::vector<std::string> entries = Entries(base);
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// The first line of the program's output that holds text, "" when none.
std::string LineWith(testsupport::FilterProcess& filter, const std::string& text) {
  for (const std::string& line : filter.Output())
    if (line.find(text) != std::string::npos) return line;
  return "";
}

// Posts the General page as shown with changed fields; the answer's code.
int PostGeneral(int port, const std::vector<std::pair<std::string, const char*>>& changed) {
  const std::string target = "/Session/serveradmin/general";
  const testsupport::WebAnswer shown = testsupport::WebRequest(port, "GET", target);
  EXPECT_EQ(shown.code, 200) << shown.head;
  std::vector<std::pair<std::string, const char*>> fields = changed;
  fields.emplace_back("apply", "1");
  return testsupport::WebRequest(
             port, "POST", target,
             pagetest::Encode(pagetest::Changed(pagetest::FormOf(shown.body), fields)))
      .code;
}

// Refused by the check across fields (the Drop connection's address, a certificate that is no
// certificate) or by a key's own bounds: the file keeps each text as written through a page's
// save and the final save, memory runs on the last good values, and the next start refuses the
// same texts again.
TEST(SettingsFile, RefusedValuesStayInTheFileAsWritten) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  const std::string refused =
      "drop_enabled = YES; drop_ip = localhost; sslcertificateusedef = NO; "
      "sslcertificate = \"not a certificate\"; maxlines = \"-5\"; ";
  const std::vector<std::string> kept = {
      "drop_enabled = YES", "drop_ip = localhost", "sslcertificateusedef = NO",
      "sslcertificate = \"not a certificate\"", "maxlines = \"-5\""};
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(), refused);
  ASSERT_TRUE(running.Started());
  for (const char* refusal :
       {"* Settings: WARNING, the Drop connection from the settings file refused: drop_ip",
        "* Settings: WARNING, the HTTPS certificate and key from the settings file refused: "})
    EXPECT_NE(LineWith(*running.filter, refusal), "") << refusal;

  // A page's save of another field: the refused texts stay, the page's value is written.
  EXPECT_EQ(PostGeneral(running.port, {{"subjectprefix", "[junk]"}}), 303);
  EXPECT_TRUE(Holds(running.base, "subjectprefix = \"[junk]\""));
  for (const std::string& entry : kept) EXPECT_TRUE(Holds(running.base, entry)) << entry;
  // The page shows the last good values meanwhile.
  const std::string drop =
      testsupport::WebRequest(running.port, "GET", "/Session/serveradmin/drop").body;
  EXPECT_NE(drop.find("value=\"127.0.0.1\""), std::string::npos);

  running.filter->CloseInput();
  EXPECT_EQ(running.filter->WaitForExit(), 0);
  for (const std::string& entry : kept) EXPECT_TRUE(Holds(running.base, entry)) << entry;

  // The next start refuses them again.
  testsupport::FilterProcess again(TQ_TARNQUILL, running.base,
                                   testsupport::StandardOptions(running.base));
  ASSERT_TRUE(again.WaitForLine("* Ready to receive INTF command."));
  EXPECT_NE(LineWith(again,
                     "* Settings: WARNING, the Drop connection from the settings file "
                     "refused: drop_ip"),
            "");
  EXPECT_NE(LineWith(again, "The value \"-5\" of \"maxlines\" is out of its bounds"), "");
  again.CloseInput();
  EXPECT_EQ(again.WaitForExit(), 0);
  for (const std::string& entry : kept) EXPECT_TRUE(Holds(running.base, entry)) << entry;
  // A page that sets a refused key to a good value gives its text up.
}

// A hand edit of the running filter's file followed by a page's save with no message between:
// the page's changes go over what the file holds now, and a key both changed is the page's, with
// a line that names it.
TEST(SettingsFile, APageSaveKeepsAHandEditItHasNotRead) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const std::string target = "/Session/serveradmin/general";
  const testsupport::WebAnswer shown = testsupport::WebRequest(running.port, "GET", target);
  ASSERT_EQ(shown.code, 200) << shown.head;

  std::string file = running.base.Read(kFile);
  file.insert(file.rfind('}'), "spamlevel = \"0.77\"; maxlines = 500; ");
  running.base.Write(kFile, file);

  const testsupport::WebAnswer saved = testsupport::WebRequest(
      running.port, "POST", target,
      pagetest::Encode(
          pagetest::Changed(pagetest::FormOf(shown.body), {{"apply", "1"}, {"maxlines", "777"}})));
  EXPECT_EQ(saved.code, 303) << saved.head;
  EXPECT_TRUE(Holds(running.base, "spamlevel = 0.77")) << running.base.Read(kFile);
  EXPECT_TRUE(Holds(running.base, "maxlines = 777")) << running.base.Read(kFile);
  EXPECT_NE(LineWith(*running.filter,
                     "Changed in the file and by the page, the page's kept: "
                     "maxlines"),
            "");
  // Applied at once, the hand edit with it.
  const std::string page = testsupport::WebRequest(running.port, "GET", target).body;
  EXPECT_NE(page.find("value=\"777\""), std::string::npos);
  running.filter->CloseInput();
  EXPECT_EQ(running.filter->WaitForExit(), 0);
  EXPECT_TRUE(Holds(running.base, "spamlevel = 0.77")) << running.base.Read(kFile);
}

// An unknown key is named with the nearest known one when it is close, a far one alone, and a
// yes/no value that is neither is named with what it is read as; both stay in the file.
TEST(SettingsFile, TyposAreNamedInTheLog) {
  testsupport::BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write(kFile,
             "{ spamlvel = 0.70; zzqqxxyy = 1; m_checkmessagedate = NOO; scanlists = false; "
             "modifysubject = yes; }\n");
  testsupport::FilterProcess filter(TQ_TARNQUILL, base, testsupport::StandardOptions(base));
  ASSERT_TRUE(filter.WaitForLine("* Ready to receive INTF command."));
  const std::string path = base / kFile;
  EXPECT_TRUE(filter.HasLine("* Settings: WARNING, unknown key \"spamlvel\" in " + path +
                             " is not used (did you mean \"spamlevel\"?)"));
  EXPECT_TRUE(
      filter.HasLine("* Settings: WARNING, unknown key \"zzqqxxyy\" in " + path + " is not used"));
  EXPECT_TRUE(
      filter.HasLine("* Settings: WARNING, the value \"NOO\" of \"m_checkmessagedate\" is "
                     "neither YES nor NO; it is read as NO"));
  EXPECT_TRUE(
      filter.HasLine("* Settings: WARNING, the value \"false\" of \"scanlists\" is "
                     "neither YES nor NO; it is read as YES"));
  EXPECT_EQ(LineWith(filter, "\"modifysubject\""), "");
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_TRUE(Holds(base, "spamlvel = 0.70"));
  EXPECT_TRUE(Holds(base, "m_checkmessagedate = NOO"));
}

}  // namespace
