// The run function: the start-up steps in their order with their exit codes, the data folder's
// lock between two processes, client mode waiting for its controller, the SQLite backup, and the
// purge, learn, unlearn and router test modes. Each case runs the real program in a temporary
// base directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/fake_controller.h"
#include "support/filter_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::BaseDirectory;
using testsupport::ControllerScript;
using testsupport::FakeController;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kReady[] = "* Ready to receive INTF command.";

ProcessOptions Options(const BaseDirectory& base, std::vector<std::string> arguments = {}) {
  return testsupport::StandardOptions(base, std::move(arguments));
}

// Empty when the lines appear in the output in this order (others may stand between them), else
// the first one missing.
std::string MissingInOrder(const std::vector<std::string>& out,
                           const std::vector<std::string>& lines) {
  auto at = out.begin();
  for (const std::string& line : lines) {
    at = std::find(at, out.end(), line);
    if (at == out.end()) return line;
    ++at;
  }
  return "";
}

// The names of the tables and views of an SQLite database file, sorted; empty when it cannot be
// read.
std::vector<std::string> SchemaOf(const std::string& file) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT name FROM sqlite_master WHERE type IN ('table','view') "
                           "ORDER BY name",
                           -1, &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db);
  return names;
}

// Programs run side by side, each in its own copy of the fixture base directory.
struct SideBySide {
  std::vector<std::unique_ptr<BaseDirectory>> bases;
  std::vector<std::unique_ptr<FilterProcess>> runs;

  const BaseDirectory& NewBase() {
    bases.push_back(std::make_unique<BaseDirectory>(TQ_BASE_FIXTURE));
    return *bases.back();
  }
  // Starts the program in the newest base directory and closes its input after the text.
  FilterProcess& Start(const ProcessOptions& options, const std::string& input = "") {
    runs.push_back(std::make_unique<FilterProcess>(TQ_TARNQUILL, *bases.back(), options));
    runs.back()->Write(input);
    runs.back()->CloseInput();
    return *runs.back();
  }
};

const std::vector<std::string> kSchema = {"entities", "entities_flags", "flags_view", "lists",
                                          "messageids"};

TEST(Run, FilterModeStartsInOrderAndSavesWhenInputCloses) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, Options(base));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  // While it runs it holds the data folder's lock and has made its data and Drop folders.
  EXPECT_TRUE(base.Exists("data/tarnquill.lck"));
  for (const char* made : {"data/g.db72", "data/s.db72", "Drop/Spam", "Drop/Good"}) {
    EXPECT_TRUE(base.Exists(made)) << made;
  }
  EXPECT_EQ(SchemaOf(base / "data/tarnquill.sqlite"), kSchema);
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);

  EXPECT_EQ(
      MissingInOrder(
          filter.Output(),
          {"* Dorvalune's Tarnquill Spam Filter v2.14.2e", "* Binary built for: Linux x64", "* ",
           "* Settings: Reading", "* Database: Reading", "* Database: Opening sqlite3 db",
           "* Database: WARNING, The database has not been trained enough.",
           "* Database: ALL messages will likely be incorrectly scanned.",
           "* Database: Please do additional training before enabling the filter.",
           "* Filter: External Filter mode.", "* ServerInfo: Found Server Name: mail.example.test",
           "* Statistics: Starting Module", kReady,
           "* Filter: Standard input closed, saving everything...",
           "* Filter: Done saving everything", "* Filter: Quitting", "* Filter: Shutdown."}),
      "");
  EXPECT_FALSE(filter.HasLine(
      "* Database: Another instance of Tarnquill is running, tokens database is Read Only."));
  // The saves at the end: statistics and settings; the lock is given back.
  EXPECT_TRUE(base.Exists("data/tarnquill.statistics"));
  EXPECT_TRUE(base.Exists("data/tarnquill.settings"));
  EXPECT_FALSE(base.Exists("data/tarnquill.lck"));
}

TEST(Run, WithoutTheServerNameTheFilterRunsOn) {
  BaseDirectory base;
  FilterProcess filter(TQ_TARNQUILL, base, Options(base, {"--httpd", "0"}));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  const std::string start_here =
      "* ServerInfo: The filter should be started from the Communigate Pro Base Directory.";
  EXPECT_EQ(MissingInOrder(filter.Output(),
                           {"* Filter: External Filter mode.",
                            "* ServerInfo: Warning, Unable to find Communigate Pro Server name.",
                            start_here, "* Statistics: Starting Module", "* Filter: Quitting"}),
            "");
}

// Every file and folder below data/ and Drop/ with its size and modification time.
std::map<std::string, std::string> Snapshot(const BaseDirectory& base) {
  std::map<std::string, std::string> files;
  for (const char* top : {"data", "Drop"}) {
    for (const auto& entry : fs::recursive_directory_iterator(base / top)) {
      std::string state = "folder";
      if (entry.is_regular_file()) {
        state = std::to_string(entry.file_size()) + " " +
                std::to_string(entry.last_write_time().time_since_epoch().count());
      }
      files[entry.path().string()] = state;
    }
  }
  return files;
}

TEST(Run, ASecondProcessOnTheSameDataDoesNotWriteIt) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("Spam/1", "Subject: spam\n\nbuy\n");
  // The owner serves no port: on the machine's default ports (8001, 8011) another program's
  // request (a cluster client's message statistics, saved at once into a new statistics file)
  // would have the owner write into data/ while the test looks, as a run beside other tests saw.
  base.Write("data/tarnquill.settings", "{ pwdlistenport = 0; }");
  const ProcessOptions options = Options(base, {"--httpd", "0"});
  FilterProcess first(TQ_TARNQUILL, base, options);
  ASSERT_TRUE(first.WaitForLine(kReady));
  const auto before = Snapshot(base);

  // A second filter stops before it opens anything.
  FilterProcess second(TQ_TARNQUILL, base, options);
  EXPECT_EQ(second.WaitForExit(), 54);
  EXPECT_EQ(MissingInOrder(second.Output(),
                           {"* Filter: Cannot run two instances of Tarnquill on the same database.",
                            "* Filter: If you need to run multiple instances, do multiple "
                            "installation",
                            "* Filter: in separate directories.", "* Filter: Shutdown."}),
            "");
  EXPECT_FALSE(second.HasLine("* Settings: Reading"));
  EXPECT_EQ(Snapshot(base), before);

  // Purge needs the token sets to itself; learning goes on with them read-only.
  ProcessOptions purge_options = options;
  purge_options.arguments = {"--mode", "p"};
  ProcessOptions learn_options = options;
  learn_options.arguments = {"--mode", "l", "-s", base / "Spam"};
  FilterProcess purge(TQ_TARNQUILL, base, purge_options);
  FilterProcess learn(TQ_TARNQUILL, base, learn_options);
  // The purge refuses with its log line but ends normally: nothing went wrong.
  EXPECT_EQ(purge.WaitForExit(), 0);
  EXPECT_TRUE(
      purge.HasLine("* Database: Database is Read Only, unable to use this feature. Quitting"));
  EXPECT_EQ(learn.WaitForExit(), 0);
  EXPECT_EQ(MissingInOrder(
                learn.Output(),
                {"* Database: Reading",
                 "* Database: Another instance of Tarnquill is running, tokens database is Read "
                 "Only.",
                 "* Filter: Learn mode.",
                 "* Training: Database is Read-Only, learn request will be processed by another "
                 "instance of Tarnquill"}),
            "");
  EXPECT_EQ(Snapshot(base).count(base / "data/g.db72"), 1u);
  EXPECT_EQ(Snapshot(base)[base / "data/g.db72"], before.at(base / "data/g.db72"));

  // The first one never noticed.
  first.Send("1 INTF 3");
  EXPECT_EQ(first.NextAnswer(), "1 INTF 3");
  first.CloseInput();
  EXPECT_EQ(first.WaitForExit(), 0);
}

// The start scores a built-in message to have the common words' counts at hand for the first
// request: that pass learns nothing (the token files and the new-token list stay as they were,
// through the save at the end), logs nothing though every scoring log is on, and counts no
// message in the statistics, nor times one though the timing lines are on (the statistics'
// buffers are made at the start too).
TEST(Run, ThePreparedScanAtTheStartLearnsLogsAndCountsNothing) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("data/tarnquill.settings",
             "{ pwdlistenport = 0; log_newwords = YES; log_scoringvalues = YES; "
             "log_debug = YES; log_miscellaneous = YES; }");
  // Words of the built-in message on both sides, and some it lacks.
  base.Write("Spam/1", "Subject: the time is now\n\nthe words that most mail holds, cheap\n");
  base.Write("Good/1", "Subject: for you about the time\n\nwe can do it all by then\n");
  ProcessOptions learn = Options(base, {"--mode", "l", "-s", base / "Spam", "-g", base / "Good"});
  ASSERT_EQ(FilterProcess(TQ_TARNQUILL, base, learn).WaitForExit(), 0);
  const char* const kLearned[] = {"data/g.db72", "data/s.db72", "data/tokens.list"};
  std::map<std::string, std::string> before;
  for (const char* file : kLearned) {
    ASSERT_TRUE(base.Exists(file)) << file;
    before[file] = base.Read(file);
  }

  FilterProcess filter(TQ_TARNQUILL, base, Options(base, {"--httpd", "0"}));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  filter.Send("1 INTF 3");
  EXPECT_EQ(filter.NextAnswer(), "1 INTF 3");
  filter.CloseInput();
  ASSERT_EQ(filter.WaitForExit(), 0);
  for (const char* file : kLearned) EXPECT_EQ(base.Read(file), before[file]) << file;
  // A scoring line begins with its request's number; the start has none.
  for (const std::string& line : filter.Output()) {
    EXPECT_EQ(line.rfind("* [", 0), std::string::npos) << line;
    EXPECT_EQ(line.find("Processing time"), std::string::npos) << line;
  }
  const std::string statistics = base.Read("data/tarnquill.statistics");
  EXPECT_NE(statistics.find("  scannedcount = 0;"), std::string::npos) << statistics;
  EXPECT_NE(statistics.find("  messagecount = 0;"), std::string::npos) << statistics;
}

// A loaded machine with the sanitizers may start the program slowly (a sanitizer build takes
// seconds to derive the link key): every wait of a client program is generous.
constexpr int kSlowStartMs = 90000;

TEST(Run, ClientModeWaitsForItsController) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("cluster.secret", "s3cret\n");
  FilterProcess client(TQ_TARNQUILL, base,
                       Options(base, {"--mode", "c", "--ip", "127.0.0.1", "--port", "8100",
                                      "--secret-file", base / "cluster.secret"}));
  ASSERT_TRUE(client.WaitForLine("* Client: Will retry in 5 second", kSlowStartMs));
  EXPECT_EQ(MissingInOrder(client.Output(),
                           {"* Filter: Client mode enabled.",
                            "* Client: Contacting Tarnquill controller at 127.0.0.1 on port 8100.",
                            "* Client: Will retry in 5 second"}),
            "");
  // Nobody listens on the port: the connection's own failure is what the retry reports.
  bool reported = false;
  for (const std::string& line : client.Output()) {
    reported = reported || line.starts_with("* Client: Unable to connect to Tarnquill controller");
  }
  EXPECT_TRUE(reported);
  // Nothing else starts while it waits, and the secret is never shown.
  EXPECT_FALSE(client.HasLine("* Settings: Reading"));
  client.Signal(SIGTERM);
  EXPECT_EQ(client.WaitForExit(), 3);
  EXPECT_FALSE(base.Exists("data/tarnquill.settings"));
  for (const std::string& line : client.Output()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// A client takes its settings, the server name, the domains and the routing of its scanned
// accounts from the controller, asks again before each message, and keeps nothing on disk. A
// controller that stops answering during the scan has the message postponed, not passed.
TEST(Run, ClientModeRunsOnTheControllersAnswers) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("cluster.secret", "s3cret\n");
  FakeController controller(
      ControllerScript()
          .Session("s3cret")
          // Start-up: the settings with their time, then the name for the recipient cipher.
          .Answer("GetSettings (0,0)",
                  "{dt=5;s={filter_scan=(\"sales@peer.example\");log_miscellaneous=YES;};st=77;}")
          .Answer("ServerName", "controller.example")
          // INTF: the settings again, and the first domain check exchanges the alias tables;
          // the filtered lists are rebuilt with the controller's routing.
          .Answer("GetSettings (77,0)", "{dt=5;}")
          .Answer("ExchangeDomains ({mail.example.test = ();})",
                  "{d={peer.example=(alias.example);};dt=5;}")
          .Answer("RouteAccount (\"sales@peer.example\")", "\"Sales@Peer.Example\"")
          // Each message first checks for new settings.
          .Answer("GetSettings (77,0)", "{dt=5;}")
          .Hangup(),
      kSlowStartMs);
  FilterProcess client(TQ_TARNQUILL, base,
                       Options(base, {"--mode", "c", "--ip", "127.0.0.1", "--port",
                                      std::to_string(controller.Port()), "--secret-file",
                                      base / "cluster.secret", "--httpd", "0"}));
  ASSERT_TRUE(client.WaitForLine(kReady, kSlowStartMs));
  client.Send("1 INTF 3");
  EXPECT_EQ(client.NextAnswer(kSlowStartMs), "1 INTF 3");
  client.Send("2 FILE Queue/1.msg");
  EXPECT_EQ(client.NextAnswer(kSlowStartMs).substr(0, 10), "2 REJECTED");
  client.CloseInput();
  EXPECT_EQ(client.WaitForExit(), 0);
  EXPECT_EQ(controller.Finish(), "");
  EXPECT_EQ(
      MissingInOrder(
          client.Output(),
          {"* Filter: Client mode enabled.", "* Settings: Reading",
           "* ServerInfo: Found Server Name: controller.example",
           "* Client: Received local domains list from controller.",
           "* Client: mail.example.test peer.example ",
           std::string("* [2] Controller communication error: Unable to connect to ") +
               "Tarnquill controller: no answer within 30000 ms",
           "* [2] Postponing message", "2 REJECTED \"Tarnquill controller communication error\"",
           "* Filter: Standard input closed, saving everything...", "* Filter: Quitting"}),
      "");
  EXPECT_FALSE(client.HasLine("* Filter: Done saving everything"));
  EXPECT_FALSE(base.Exists("data/tarnquill.settings"));
  EXPECT_FALSE(base.Exists("data/tarnquill.sqlite"));
}

// The dated copies of the database in data/.
std::vector<std::string> DatabaseCopies(const BaseDirectory& base) {
  static const std::regex kCopy(R"(tarnquill\.sqlite\.\d{8}-\d{6})");
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(base / "data")) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, kCopy)) copies.push_back(name);
  }
  return copies;
}

TEST(Run, SqliteBackupCopiesAnExistingDatabase) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  const ProcessOptions options = Options(base, {"--sqlite-backup"});
  {
    // First start: no database yet, so no copy.
    FilterProcess filter(TQ_TARNQUILL, base, options);
    filter.CloseInput();
    EXPECT_EQ(filter.WaitForExit(), 0);
    EXPECT_FALSE(filter.HasLine("* Database: Creating sqlite db backup..."));
    EXPECT_TRUE(DatabaseCopies(base).empty());
  }
  // A copy older than "keepdbdays" goes.
  base.Write("data/tarnquill.sqlite.20000101-000000", "old");
  FilterProcess filter(TQ_TARNQUILL, base, options);
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_EQ(MissingInOrder(filter.Output(), {"* Database: Opening sqlite3 db",
                                             "* Database: Creating sqlite db backup...",
                                             "* Filter: External Filter mode."}),
            "");
  const std::vector<std::string> copies = DatabaseCopies(base);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], "tarnquill.sqlite.20000101-000000");
  EXPECT_EQ(SchemaOf(base / ("data/" + copies[0])), kSchema);
}

// What the database file is replaced by before the start.
enum class Broken { kFolder, kNotADatabase };

struct DatabaseCase {
  const char* name;
  std::vector<std::string> arguments;
  Broken broken;
  int code;
  const char* error;        // the second line of the error message; none when the start goes on
  bool dated_copy = false;  // a dated copy that begins as a database does lies beside it
};

const DatabaseCase kDatabaseCases[] = {
    {"folder, filter mode", {}, Broken::kFolder, 13, "unable to open database @"},
    {"folder, router test", {"--mode", "r"}, Broken::kFolder, 13, "unable to open database @"},
    {"not a database, filter mode",
     {},
     Broken::kNotADatabase,
     13,
     "sqlite3_command::prepare(",
     true},
    // Outside the filter mode a schema that cannot be made is left alone.
    {"not a database, router test", {"--mode", "r"}, Broken::kNotADatabase, 0, nullptr},
};

TEST(Run, DatabaseThatCannotBeUsed) {
  SideBySide all;
  for (const DatabaseCase& c : kDatabaseCases) {
    const BaseDirectory& base = all.NewBase();
    if (c.broken == Broken::kFolder) {
      base.Write("data/tarnquill.sqlite/.keep", "");
    } else {
      base.Write("data/tarnquill.sqlite", std::string(200, 'x'));
    }
    if (c.dated_copy) {
      base.Write("data/tarnquill.sqlite.20240101-000000",
                 std::string("SQLite format 3", sizeof "SQLite format 3") + std::string(200, 'x'));
    }
    all.Start(Options(base, c.arguments));
  }
  for (std::size_t i = 0; i < all.runs.size(); ++i) {
    const DatabaseCase& c = kDatabaseCases[i];
    FilterProcess& filter = *all.runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter.WaitForExit(), c.code);
    const std::vector<std::string> out = filter.Output();
    const auto error = std::find(out.begin(), out.end(),
                                 "* Database: Error, unable to open/create the sqlite3 database.");
    if (c.error == nullptr) {
      EXPECT_EQ(error, out.end());
      EXPECT_TRUE(filter.HasLine("* Filter: Router test mode. EOF to exit."));
      continue;
    }
    ASSERT_NE(error, out.end());
    ASSERT_LT(error + 2, out.end());
    std::string expected = std::string("* Database: ") + c.error;
    if (expected.back() == '@') {
      expected.pop_back();
      expected += *all.bases[i] / "data/tarnquill.sqlite";
    }
    EXPECT_EQ(error[1].substr(0, expected.size()), expected);
    EXPECT_EQ(error[2], "* Database: Unable to continue.");
    // The file is named, with the dated copy to restore when there is one.
    EXPECT_TRUE(
        filter.HasLine("* Database: The database file " +
                       *all.bases[i] / "data/tarnquill.sqlite cannot be used; " +
                       (c.dated_copy ? "a good dated copy exists: " +
                                           *all.bases[i] / "data/tarnquill.sqlite.20240101-000000 "
                                                           "(restore it in place of the file)"
                                     : std::string("no good dated copy was found"))))
        << testing::PrintToString(out);
    EXPECT_FALSE(filter.HasLine("* Filter: External Filter mode."));
  }
}

struct ModeCase {
  const char* name;
  std::vector<std::string> arguments;  // "@" stands for the base directory
  const char* input;
  int code;
  std::vector<std::string> lines;
};

const ModeCase kModes[] = {
    {"purge declined", {"--mode", "p"}, "n\n", 2, {"* Filter: Purge mode."}},
    {"purge", {"--mode", "p"}, "y\n", 0, {"* Filter: Purge mode."}},
    {"learn",
     {"--mode", "l", "-g", "@/Good"},
     "",
     0,
     {"* Filter: Learn mode.", "* Training: 0001 Learning from @/Good/1"}},
    {"unlearn",
     {"--mode", "u", "-s", "@/Good/1"},
     "",
     0,
     {"* Filter: Unlearn mode.", "* Training: 0000 Learning from @/Good/1"}},
    // Every step of a run is followed, to its very end, when the interval is 0: what it does and
    // on which file.
    {"learn, every step followed",
     {"--mode", "l", "-g", "@/Good", "--progress-seconds", "0"},
     "",
     0,
     {"* Filter: Learn mode.", "* Training: Progress: listing the files to learn, 0 found",
      "* Training: Progress: 0 messages learned, file 1 of 1, reading @/Good/1",
      // One line, split to fit: NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "* Training: Progress: 1 messages learned, file 1 of 1, adding the words of @/Good/1 to "
      "the Good set",
      "* Training: 0001 Learning from @/Good/1",
      "* Training: Progress: 1 messages learned, file 1 of 1, saving the token sets",
      "* Training: Learned 1 file (0 as spam, 1 as good), 1 message"}},
    {"learn nothing",
     {"--mode", "l", "-g", "@/Good/1", "-i", "@/Good/1"},
     "",
     0,
     {"* Filter: Learn mode.",
      "* Training: Learned nothing; skipped 1: 1 left out as ignored or already taken"}},
};

TEST(Run, OtherModes) {
  SideBySide all;
  for (const ModeCase& c : kModes) {
    const BaseDirectory& base = all.NewBase();
    base.Write("Good/1", "Subject: hello\n\nhi\n");
    ProcessOptions options = Options(base);
    // Taken away again: these modes must not make one.
    std::filesystem::remove(base / "data/https-certificate.pem");
    for (std::string argument : c.arguments) {
      if (argument[0] == '@') argument = base.Path() + argument.substr(1);
      options.arguments.push_back(argument);
    }
    all.Start(options, c.input);
  }
  for (std::size_t i = 0; i < all.runs.size(); ++i) {
    SCOPED_TRACE(kModes[i].name);
    EXPECT_EQ(all.runs[i]->WaitForExit(), kModes[i].code);
    std::vector<std::string> lines = kModes[i].lines;
    for (std::string& line : lines) {
      const std::size_t at = line.find("@/");
      if (at != std::string::npos) line.replace(at, 1, all.bases[i]->Path());
    }
    EXPECT_EQ(MissingInOrder(all.runs[i]->Output(), lines), "");
    // Every mode opened the data it works on.
    EXPECT_TRUE(all.bases[i]->Exists("data/tarnquill.sqlite"));
    EXPECT_TRUE(all.bases[i]->Exists("Drop/Good"));
    // Only the Web server needs the installation's certificate; these modes never make it.
    EXPECT_FALSE(all.bases[i]->Exists("data/https-certificate.pem"));
  }
}

// The lines of the router test's reports, in order.
std::vector<std::string> Reports(const std::vector<std::string>& out) {
  std::vector<std::string> reports;
  for (const std::string& line : out) {
    if (line.rfind("* Router report: ", 0) == 0 || line.rfind("* De-Aliased: ", 0) == 0 ||
        line.rfind("* Address is ", 0) == 0) {
      reports.push_back(line);
    }
  }
  return reports;
}

TEST(Run, RouterTestReportsEachAddress) {
  // The mail-server base directory of the integration tests: router table, aliases, forwarders,
  // groups and lists.
  BaseDirectory base(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/cgp");
  // One scanned account instead of every local domain.
  base.Write("data/tarnquill.settings",
             "{ filter_scanalllocaldomains = NO; filter_scan = (\"john@mail.example.com\"); }");
  FilterProcess filter(TQ_TARNQUILL, base, Options(base, {"--mode", "r"}));
  // The last line has no line end and keeps its last character.
  filter.Write(
      "john\nJo@Mail.Example.com\r\nWebmaster\nstaff\nsales\nping\naway\nsomeone@elsewhere.org");
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_EQ(MissingInOrder(filter.Output(), {"* Found account john@mail.example.com",
                                             "* Filter: Router test mode. EOF to exit.",
                                             "* Trying to route john@mail.example.com"}),
            "");
  const std::vector<std::string> expected = {
      "* Router report: john@mail.example.com",
      "* De-Aliased: john@mail.example.com",
      "* Address is local",
      "* Address is scanned",
      // An account alias.
      "* Router report: jo@mail.example.com",
      "* De-Aliased: john@mail.example.com",
      "* Address is local",
      "* Address is scanned",
      // An address entry of the router table.
      "* Router report: john@mail.example.com",
      "* De-Aliased: john@mail.example.com",
      "* Address is local",
      "* Address is scanned",
      "* Router report: staff@mail.example.com",
      "* De-Aliased: staff@mail.example.com",
      "* Address is local",
      "* Address is a group",
      "* Router report: sales@mail.example.com",
      "* De-Aliased: sales@mail.example.com",
      "* Address is local",
      "* Address is a list",
      // A forwarder loop stops on a forwarder.
      "* Router report: ping@mail.example.com",
      "* De-Aliased: pong@mail.example.com",
      "* Address is local",
      "* Address is a forwarder",
      "* Router report: away@mail.example.com",
      "* De-Aliased: dave@mail.example.com",
      "* Address is local",
      "* Router report: someone@elsewhere.org",
      "* De-Aliased: someone@elsewhere.org",
  };
  EXPECT_EQ(Reports(filter.Output()), expected);
}

TEST(Run, RouterTestOnTheFixtureBase) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, Options(base, {"--mode", "r"}));
  filter.Send("postmaster@mail.example.test");
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_TRUE(filter.HasLine("* Found account postmaster@mail.example.test"));
  EXPECT_EQ(Reports(filter.Output()),
            (std::vector<std::string>{"* Router report: postmaster@mail.example.test",
                                      "* De-Aliased: postmaster@mail.example.test",
                                      "* Address is local", "* Address is scanned"}));
}

}  // namespace
