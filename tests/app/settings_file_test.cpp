// The settings file is the administrator's, in the real program: a page's save changes only the
// fields the administrator changed on it (a hand edit made while the page was open survives, and
// nothing is written at its default), what the file brings and the settings refuse stays in it
// as written until a page that shows it is saved (which writes the last good value it showed) and
// never comes into effect unseen, a form of settings no longer kept is not taken, and unknown keys
// and yes/no values that are neither are named in the log.
// A running filter keeps its last good values over a file that does not parse, and a save
// writes through a symbolic link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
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

// The keys of the settings file.
std::set<std::string> Keys(const testsupport::BaseDirectory& base) {
  const cgp::DataSet file = cgp::DataSet::FromFile(base / kFile);
  std::set<std::string> keys;
  if (file->type != cgp::DataSet::DICTIONARY) return keys;
  for (const auto& [key, value] : file->dictionary) keys.insert(key);
  return keys;
}

std::string Target(const std::string& page) { return "/Session/serveradmin/" + page; }

// Edits the settings file by hand: the entries of edit ("key = value; ...") replace the file's
// of the same keys or are added.
void EditByHand(const testsupport::BaseDirectory& base, const std::string& edit) {
  cgp::DataSet file = cgp::DataSet::FromFile(base / kFile);
  const cgp::DataSet entries = cgp::DataSet::FromString("{ " + edit + " }");
  ASSERT_EQ(entries->type, cgp::DataSet::DICTIONARY) << edit;
  for (const auto& [key, value] : entries->dictionary) file->dictionary[key] = value;
  base.Write(kFile, cgp::DataSet::ToString(file, true));
}

// Posts a page's form as shown (fetched now, or the page given) with changed fields; the
// answer's code.
int PostPage(int port, const std::string& page,
             const std::vector<std::pair<std::string, const char*>>& changed,
             std::string shown = "") {
  if (shown.empty()) {
    const testsupport::WebAnswer answer = testsupport::WebRequest(port, "GET", Target(page));
    EXPECT_EQ(answer.code, 200) << answer.head;
    shown = answer.body;
  }
  std::vector<std::pair<std::string, const char*>> fields = changed;
  fields.emplace_back("apply", "1");
  const testsupport::WebAnswer posted =
      testsupport::WebRequest(port, "POST", Target(page),
                              pagetest::Encode(pagetest::Changed(pagetest::FormOf(shown), fields)));
  EXPECT_EQ(posted.Header("Location"), Target(page)) << posted.head;
  return posted.code;
}

// A page fetched, the file edited by hand (and read by the filter at a message, or not), then
// the page posted with what the administrator changed: the file holds the hand edit and the
// changed fields, and the save adds no other key (none at its default).
struct FormCase {
  const char* page;
  const char* handEdit;  // added to the file after the page was fetched
  bool readFirst;        // a message makes the filter read it before the post
  std::vector<std::pair<std::string, const char*>> changes;
  std::vector<std::string> holds;  // entries of the file afterwards
  std::set<std::string> added;     // the keys the save adds to the file
};

const FormCase kFormCases[] = {
    // The long-sentence switch unticked: an unticked box posts nothing.
    {"advanced",
     "m_singlelettersequenceadd = 0.30; ",
     false,
     {{"m_longtokensequencesenabled", nullptr}},
     {"m_singlelettersequenceadd = 0.30", "m_longtokensequencesenabled = NO"},
     {"m_longtokensequencesenabled"}},
    {"general", "", false, {}, {}, {}},
    {"learn", "learn_prefix = handmade; ", true, {}, {"learn_prefix = handmade"}, {}},
    {"general",
     "spamlevel = 0.33; maxlines = 500; ",
     true,
     {{"keepdbdays", "6"}},
     {"spamlevel = 0.33", "maxlines = 500", "keepdbdays = 6"},
     {"keepdbdays"}},
    {"filter",
     "filter_nonmail = (\"Robot@Example.ORG\"); ",
     true,
     {},
     {"filter_nonmail = (\"Robot@Example.ORG\")"},
     {}},
};

TEST(SettingsFile, APageChangesOnlyTheFieldsItsAdministratorChanged) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  int message = 0;
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(std::string(c.page) + " " + c.handEdit);
    const testsupport::WebAnswer shown =
        testsupport::WebRequest(running.port, "GET", Target(c.page));
    ASSERT_EQ(shown.code, 200);
    if (*c.handEdit != '\0') EditByHand(running.base, c.handEdit);
    const std::set<std::string> before = Keys(running.base);
    if (c.readFirst) {
      running.filter->Send(std::to_string(++message) + " FILE Queue/1.msg");
      running.filter->NextAnswer();
    }
    EXPECT_EQ(PostPage(running.port, c.page, c.changes, shown.body), 303);
    for (const std::string& entry : c.holds)
      EXPECT_TRUE(Holds(running.base, entry)) << entry << "\n" << running.base.Read(kFile);
    std::set<std::string> added;
    for (const std::string& key : Keys(running.base))
      if (before.count(key) == 0) added.insert(key);
    EXPECT_EQ(added, c.added) << running.base.Read(kFile);
  }
  EXPECT_EQ(LineWith(*running.filter, "the page's kept"), "");
}

// A form names the version of the settings it was drawn from; one that names a version the
// program no longer keeps (a form of an earlier run) is not taken: the page is shown as it is now.
TEST(SettingsFile, AFormDrawnFromSettingsNoLongerKeptIsNotTaken) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  const std::string page = testsupport::WebRequest(running.port, "GET", Target("general")).body;
  const std::string before = running.base.Read(kFile);
  const testsupport::WebAnswer posted = testsupport::WebRequest(
      running.port, "POST", Target("general"),
      pagetest::Encode(pagetest::Changed(
          pagetest::FormOf(page),
          {{"settingsversion", "0011223344556677-1"}, {"maxlines", "42"}, {"apply", "1"}})));
  EXPECT_EQ(posted.code, 303) << posted.head;
  EXPECT_EQ(running.base.Read(kFile), before);
  const std::string shown =
      testsupport::WebRequest(running.port, "GET", posted.Header("Location")).body;
  EXPECT_NE(
      pagetest::MessageOf(shown).find("this page was drawn from settings that are no longer kept"),
      std::string::npos)
      << pagetest::MessageOf(shown);
  EXPECT_NE(LineWith(*running.filter, "drawn from settings that are no longer kept"), "");
}

// Refused by the check across fields (the Drop connection's address, a certificate that is no
// certificate) or by a key's own bounds: the file keeps each text as written through the save of
// a page that does not show it and the final save, memory runs on the last good values, and the
// next start refuses the same texts again. A page that shows them saves what it showed.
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
  EXPECT_EQ(PostPage(running.port, "advanced", {{"m_historydays", "120"}}), 303);
  EXPECT_TRUE(Holds(running.base, "m_historydays = 120"));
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
}

// A refused value never comes into effect through a page: each page shows its fields' refused
// texts with why, beside their last good values, and its save writes what it showed, though
// the administrator changed another field; the texts of other pages' fields stay. The Home page
// lists them all.
struct RefusedCase {
  const char* page;
  const char* handEdit;  // replaces the file's custom entries (the Web port and the CLI stay)
  std::vector<std::pair<std::string, const char*>> changes;
  std::vector<std::string> shown;  // texts of the page before the save
  std::vector<std::string> holds;  // entries of the file afterwards
  std::set<std::string> absent;    // keys the file holds no more (their defaults were shown)
};

const RefusedCase kRefusedCases[] = {
    // Drop off in the file; a hand edit switches it on with an address that is none: both
    // refused, the page shows Drop off, and saving the address alone leaves it off.
    {"drop",
     "drop_enabled = YES; drop_ip = \"bad host\"; ",
     {{"drop_ip", "127.0.0.2"}},
     {"<code>drop_enabled</code>:", "<code>YES</code>", "<code>&quot;bad host&quot;</code>",
      "the Drop connection refused: drop_ip (Error: IP value is invalid)"},
     {"drop_enabled = NO", "drop_ip = 127.0.0.2"},
     {}},
    // The refused text of another page's field stays.
    {"general",
     "maxlines = \"-5\"; m_historydays = x; ",
     {{"subjectprefix", "[junk]"}},
     {"<code>maxlines</code>:", "out of its bounds (whole numbers from 0 up)"},
     {"subjectprefix = \"[junk]\"", "m_historydays = x"},
     {"maxlines"}},
    {"advanced",
     "m_singlelettersequenceadd = 1.7; m_historydays = x; ",
     {},
     {"<code>m_singlelettersequenceadd</code>:", "<code>m_historydays</code>:",
      "numbers from 0 to 1, such as 0.35"},
     {},
     {"m_singlelettersequenceadd", "m_historydays"}},
    {"learn",
     "learn_prefix = \"no spaces\"; ",
     {},
     {"<code>learn_prefix</code>:"},
     {},
     {"learn_prefix"}},
    {"upgrade",
     "httpproxyport = 70000; ",
     {{"httpproxyhost", "proxy.example.test"}},
     {"<code>httpproxyport</code>:"},
     {"httpproxyhost = proxy.example.test"},
     {"httpproxyport"}},
};

TEST(SettingsFile, APageSavesTheLastGoodValuesItShowedOfRefusedFields) {
  for (const RefusedCase& c : kRefusedCases) {
    SCOPED_TRACE(c.page);
    testsupport::CLITable cli;
    cli.ServerAdministrator("serveradmin", "postmaster@example.test");
    RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(),
                          "drop_enabled = NO; drop_ip = 127.0.0.1; ");
    ASSERT_TRUE(running.Started());
    // The hand edit, read by the filter at the next message.
    EditByHand(running.base, c.handEdit);
    running.filter->Send("1 FILE Queue/1.msg");
    running.filter->NextAnswer();
    ASSERT_TRUE(running.filter->WaitForLine("* Filter: Settings file changed, reloading"));

    const std::string home = testsupport::WebRequest(running.port, "GET", Target("")).body;
    EXPECT_NE(home.find("id=\"tq-refusedsettings\""), std::string::npos);
    const std::string page = testsupport::WebRequest(running.port, "GET", Target(c.page)).body;
    for (const std::string& text : c.shown) {
      EXPECT_NE(page.find(text), std::string::npos) << text;
      // The Home page's table names each key without the colon.
      const std::size_t colon = text.find("</code>:");
      const std::string inTable = colon == std::string::npos ? text : text.substr(0, colon + 7);
      EXPECT_NE(home.find(inTable), std::string::npos) << text;
    }
    EXPECT_EQ(PostPage(running.port, c.page, c.changes, page), 303);
    for (const std::string& entry : c.holds)
      EXPECT_TRUE(Holds(running.base, entry)) << entry << "\n" << running.base.Read(kFile);
    for (const std::string& key : c.absent)
      EXPECT_EQ(Keys(running.base).count(key), 0u) << key << "\n" << running.base.Read(kFile);
    // Nothing of the page is refused now.
    const std::string after = testsupport::WebRequest(running.port, "GET", Target(c.page)).body;
    EXPECT_EQ(after.find("id=\"tq-filerefused\""), std::string::npos);

    running.filter->CloseInput();
    EXPECT_EQ(running.filter->WaitForExit(), 0);
    // The next start takes the file as saved.
    testsupport::FilterProcess again(TQ_TARNQUILL, running.base,
                                     testsupport::StandardOptions(running.base));
    ASSERT_TRUE(again.WaitForLine("* Ready to receive INTF command."));
    for (const std::string& key : c.absent)
      EXPECT_EQ(LineWith(again, "of \"" + key + "\" is out of its bounds"), "") << key;
    if (std::string(c.page) == "drop") {
      EXPECT_EQ(LineWith(again, "the Drop connection from the settings file refused"), "");
      again.Send("1 FILE Queue/1.msg");
      again.NextAnswer();
    }
    again.CloseInput();
    EXPECT_EQ(again.WaitForExit(), 0);
    for (const std::string& entry : c.holds)
      EXPECT_TRUE(Holds(running.base, entry)) << entry << "\n" << running.base.Read(kFile);
  }
}

// A page drawn before the hand edit that the filter refused shows no refusal: its field posted
// as shown leaves the refused text in the file, unless the values saved would let it be taken,
// which nobody saw: then the value in effect is written, with a log line.
TEST(SettingsFile, ARefusedTextThatASaveWouldLetInIsReplacedByTheValueInEffect) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(),
                        "drop_enabled = NO; drop_ip = 127.0.0.1; ");
  ASSERT_TRUE(running.Started());
  const std::string page = testsupport::WebRequest(running.port, "GET", Target("drop")).body;
  EditByHand(running.base, "drop_enabled = YES; drop_ip = \"bad host\";");
  running.filter->Send("1 FILE Queue/1.msg");
  running.filter->NextAnswer();
  ASSERT_TRUE(running.filter->WaitForLine("* Filter: Settings file changed, reloading"));

  EXPECT_EQ(PostPage(running.port, "drop", {{"drop_ip", "127.0.0.2"}}, page), 303);
  EXPECT_TRUE(Holds(running.base, "drop_enabled = NO")) << running.base.Read(kFile);
  EXPECT_TRUE(Holds(running.base, "drop_ip = 127.0.0.2")) << running.base.Read(kFile);
  EXPECT_NE(LineWith(*running.filter,
                     "* Settings: The value YES of \"drop_enabled\" that the settings file held "
                     "and the settings refused would be taken with the values saved now, though "
                     "nobody saw it in effect; the value in effect, NO, is written instead"),
            "");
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
             "modifysubject = yes; httpautoredirect = never; }\n");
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
  // A word the key's reader knows is no typo.
  EXPECT_EQ(LineWith(filter, "\"httpautoredirect\""), "");
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_TRUE(Holds(base, "spamlvel = 0.70"));
  EXPECT_TRUE(Holds(base, "m_checkmessagedate = NOO"));
}

// The log line of a running filter that finds its settings file does not parse, up to where.
std::string NotParsedLine(const testsupport::BaseDirectory& base) {
  return "* Settings: WARNING, the settings file " + (base / kFile) + " does not parse: ";
}

// How many lines of the program's output so far start with text.
std::size_t LinesStartingWith(testsupport::FilterProcess& filter, const std::string& text) {
  std::size_t count = 0;
  for (const std::string& line : filter.Output()) count += line.rfind(text, 0) == 0 ? 1 : 0;
  return count;
}

// Scans one message; its answer.
std::string Scan(testsupport::FilterProcess& filter, int seq) {
  filter.Send(std::to_string(seq) + " FILE Queue/1.msg");
  return filter.NextAnswer();
}

// A typo added by hand to a running filter's file: the filter keeps its last good settings (the
// ports, the CLI account, the spam level), the file stays as written, one line names the place
// (once for that file), the Home page says so, and no save writes over it (a page's, the
// shutdown's) until it is mended; mended, it is read and saved as ever.
TEST(SettingsFile, AFileThatDoesNotParseWhileRunningKeepsTheLastGoodSettings) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(),
                        "spamlevel = 0.25; maxlines = 500; ");
  ASSERT_TRUE(running.Started());
  testsupport::FilterProcess& filter = *running.filter;
  filter.Send("1 INTF 3");
  ASSERT_EQ(filter.NextAnswer(), "1 INTF 3");
  const std::string general = "/Session/serveradmin/general";
  ASSERT_NE(testsupport::WebRequest(running.port, "GET", general).body.find("value=\"500\""),
            std::string::npos);

  std::string broken = running.base.Read(kFile);
  broken.insert(broken.rfind('}'), "m_fromnomatchadd = 0,05; ");
  running.base.Write(kFile, broken);
  EXPECT_NE(Scan(filter, 2), "");
  const std::string line = LineWith(filter, NotParsedLine(running.base));
  EXPECT_NE(line.find("syntax error at line "), std::string::npos) << line;
  EXPECT_NE(line.find(", column "), std::string::npos) << line;
  EXPECT_NE(line.find("; the last good settings stay in force, and nothing is saved over the "
                      "file until it is mended"),
            std::string::npos)
      << line;
  EXPECT_EQ(running.base.Read(kFile), broken);
  for (const auto& entry : std::filesystem::directory_iterator(running.base / "data"))
    EXPECT_EQ(entry.path().filename().string().find(".bad"), std::string::npos) << entry.path();
  // The last good values stay in force: the pages on their port, the spam level.
  EXPECT_NE(testsupport::WebRequest(running.port, "GET", general).body.find("value=\"500\""),
            std::string::npos);
  const std::string home =
      testsupport::WebRequest(running.port, "GET", "/Session/serveradmin/").body;
  EXPECT_NE(home.find("id=\"tq-settingsfilerefused\""), std::string::npos) << home;
  EXPECT_NE(home.find("syntax error at line "), std::string::npos) << home;

  // A page's save is refused, and says why in the log; the file stays as written.
  EXPECT_EQ(PostPage(running.port, "general", {{"subjectprefix", "[junk]"}}), 303);
  EXPECT_EQ(running.base.Read(kFile), broken);
  EXPECT_NE(LineWith(filter,
                     "* Settings: WARNING, the settings were not saved: the settings "
                     "file " +
                         (running.base / kFile) + " does not parse ("),
            "");
  // Named once for that file, however many messages read it.
  EXPECT_NE(Scan(filter, 3), "");
  EXPECT_EQ(LinesStartingWith(filter, NotParsedLine(running.base)), 1u);

  // Mended: read at the next message, and saved as ever.
  std::string mended = broken;
  mended.replace(mended.find("0,05"), 4, "0.05");
  running.base.Write(kFile, mended);
  EXPECT_NE(Scan(filter, 4), "");
  EXPECT_EQ(PostPage(running.port, "general", {{"subjectprefix", "[junk]"}}), 303);
  EXPECT_TRUE(Holds(running.base, "subjectprefix = \"[junk]\"")) << running.base.Read(kFile);
  EXPECT_TRUE(Holds(running.base, "m_fromnomatchadd = 0.05")) << running.base.Read(kFile);
  EXPECT_TRUE(Holds(running.base, "maxlines = 500")) << running.base.Read(kFile);
  EXPECT_EQ(testsupport::WebRequest(running.port, "GET", "/Session/serveradmin/")
                .body.find("tq-settingsfilerefused"),
            std::string::npos);

  // Broken again and left so: the shutdown's save does not write over it.
  running.base.Write(kFile, broken);
  EXPECT_NE(Scan(filter, 5), "");
  EXPECT_EQ(LinesStartingWith(filter, NotParsedLine(running.base)), 2u);
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_EQ(running.base.Read(kFile), broken);
}

// The change stamp is more than the modification time: a hand edit of the same size that puts
// the old time back is read at the next message, and a page's save keeps it.
TEST(SettingsFile, AHandEditThatRestoresAnOlderTimeIsRead) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port(),
                        "maxlines = 500; ");
  ASSERT_TRUE(running.Started());
  testsupport::FilterProcess& filter = *running.filter;
  filter.Send("1 INTF 3");
  ASSERT_EQ(filter.NextAnswer(), "1 INTF 3");
  EXPECT_NE(Scan(filter, 2), "");
  const std::string path = running.base / kFile;
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  std::string file = running.base.Read(kFile);
  ASSERT_NE(file.find("maxlines = 500"), std::string::npos) << file;
  file.replace(file.find("maxlines = 500"), 14, "maxlines = 600");
  running.base.Write(kFile, file);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  EXPECT_NE(Scan(filter, 3), "");
  const std::string general = "/Session/serveradmin/general";
  EXPECT_NE(testsupport::WebRequest(running.port, "GET", general).body.find("value=\"600\""),
            std::string::npos);
  EXPECT_EQ(PostPage(running.port, "general", {{"subjectprefix", "[junk]"}}), 303);
  EXPECT_TRUE(Holds(running.base, "maxlines = 600")) << running.base.Read(kFile);
  EXPECT_TRUE(Holds(running.base, "subjectprefix = \"[junk]\"")) << running.base.Read(kFile);
}

// A settings file that is a symbolic link is written through it: the link stays, and the file
// it leads to gets the page's save.
TEST(SettingsFile, APageSaveWritesThroughASymbolicLink) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  const std::string path = running.base / kFile;
  const std::string target = running.base / "config/tarnquill.settings";
  std::filesystem::create_directories(running.base / "config");
  std::filesystem::rename(path, target);
  std::filesystem::create_symlink("../config/tarnquill.settings", path);
  ASSERT_TRUE(running.Started());

  EXPECT_EQ(PostPage(running.port, "general", {{"subjectprefix", "[junk]"}}), 303);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_NE(running.base.Read("config/tarnquill.settings").find("subjectprefix = \"[junk]\""),
            std::string::npos)
      << running.base.Read("config/tarnquill.settings");
  // A link that leads nowhere is not replaced by a file: the save is refused with a line.
  std::filesystem::remove(target);
  EXPECT_EQ(PostPage(running.port, "general", {{"subjectprefix", "[other]"}}), 303);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The output is read on a thread of its own: the line may be taken after the answer.
  EXPECT_TRUE(running.filter->WaitForLine("* Settings: WARNING, the settings file " + path +
                                          " is a symbolic link that leads to no file; the "
                                          "settings were not saved"));
}

// A file of many unknown keys: a bounded number are named, one line counts the rest.
TEST(SettingsFile, ManyUnknownKeysAreNamedInBoundedLines) {
  testsupport::BaseDirectory base(TQ_BASE_FIXTURE);
  constexpr int kUnknown = 5000;
  std::string file = "{ spamlevel = 0.70; ";
  for (int i = 0; i < kUnknown; ++i) file += "zzunknown" + std::to_string(100000 + i) + " = 1; ";
  base.Write(kFile, file + "}\n");
  testsupport::FilterProcess filter(TQ_TARNQUILL, base, testsupport::StandardOptions(base));
  ASSERT_TRUE(filter.WaitForLine("* Ready to receive INTF command."));
  const std::string path = base / kFile;
  EXPECT_EQ(LinesStartingWith(filter, "* Settings: WARNING, unknown key "), 20u);
  EXPECT_TRUE(filter.HasLine("* Settings: WARNING, 4980 more unknown keys in " + path +
                             " are not used (5000 in all)"));
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  // Kept in the file as they were.
  EXPECT_TRUE(Holds(base, "zzunknown104999 = 1"));
}

// A file of 100,000 unknown keys written by hand beside a running filter: the change check in
// front of the next message names the first keys in byte order in a bounded number of lines and
// counts the rest, once for that file; a page's save keeps every one of them in the file.
TEST(SettingsFile, ManyUnknownKeysWrittenWhileRunningAreNamedOnceAndKeptOnASave) {
  testsupport::CLITable cli;
  cli.ServerAdministrator("serveradmin", "postmaster@example.test");
  RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
  ASSERT_TRUE(running.Started());
  testsupport::FilterProcess& filter = *running.filter;
  filter.Send("1 INTF 3");
  ASSERT_EQ(filter.NextAnswer(), "1 INTF 3");

  constexpr int kUnknown = 100000;
  std::string file = running.base.Read(kFile);
  std::string added;
  for (int i = 0; i < kUnknown; ++i) added += "zzunknown" + std::to_string(100000 + i) + " = 1; ";
  file.insert(file.rfind('}'), added);
  running.base.Write(kFile, file);
  EXPECT_NE(Scan(filter, 2), "");
  const std::string path = running.base / kFile;
  const std::string unknown = "* Settings: WARNING, unknown key ";
  EXPECT_EQ(LinesStartingWith(filter, unknown), 20u);
  for (const char* key : {"zzunknown100000", "zzunknown100019"})
    EXPECT_TRUE(filter.HasLine(unknown + "\"" + key + "\" in " + path + " is not used")) << key;
  const std::string counted =
      "* Settings: WARNING, 99980 more unknown keys in " + path + " are not used (100000 in all)";
  EXPECT_TRUE(filter.HasLine(counted));
  // Nothing changed: the next message reads nothing and names nothing again.
  EXPECT_NE(Scan(filter, 3), "");

  EXPECT_EQ(PostPage(running.port, "general", {{"subjectprefix", "[saved]"}}), 303);
  EXPECT_NE(Scan(filter, 4), "");
  EXPECT_EQ(LinesStartingWith(filter, unknown), 20u);
  EXPECT_EQ(LinesStartingWith(filter, counted), 1u);
  const cgp::DataSet saved = cgp::DataSet::FromFile(running.base / kFile);
  ASSERT_EQ(saved->type, cgp::DataSet::DICTIONARY);
  std::size_t kept = 0;
  for (const auto& [key, value] : saved->dictionary)
    kept += key.rfind("zzunknown", 0) == 0 && value->text == "1" ? 1 : 0;
  EXPECT_EQ(kept, static_cast<std::size_t>(kUnknown));
  EXPECT_EQ(saved->dictionary["subjectprefix"]->text, "[saved]");
  EXPECT_EQ(saved->dictionary["cgaccount"]->text, "filter@example.test");
}

}  // namespace
