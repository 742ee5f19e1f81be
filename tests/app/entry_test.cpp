// The tarnquill program as the mail server runs it: a child process on pipes in a copy of the
// fixture base directory, driven with request lines, end of input and signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/filter_process.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

constexpr char kReady[] = "* Ready to receive INTF command.";

// A base directory with its own temporary folder, so each test sees only its own pid file.
ProcessOptions WithTemporaryFolder(const BaseDirectory& base) {
  base.Write("tmp/.keep", "");
  base.AddHttpsIdentity();
  return ProcessOptions{{}, {{"TMPDIR", base / "tmp/"}}};
}

// The signals a process catches, as its status shows them (bit n - 1 for signal n).
unsigned long long CaughtSignals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  return 0;
}

std::string PidFile(const FilterProcess& filter) {
  return "tmp/tarnquill." + std::to_string(filter.Pid()) + ".lck";
}

TEST(Entry, ServesRequestsUntilTheInputEnds) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, WithTemporaryFolder(base));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  EXPECT_TRUE(base.Exists(PidFile(filter)));

  // The pid lock file is the process's own: nobody else may read or replace it.
  EXPECT_EQ(std::filesystem::status(base / PidFile(filter)).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  filter.Send("1 INTF 3");
  EXPECT_EQ(filter.NextAnswer(), "1 INTF 3");
  filter.Send("2 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer().substr(0, 12), "2 ADDHEADER ");
  filter.Send("3 QUIT");
  EXPECT_EQ(filter.NextAnswer(),
            "3 OK \"Filter is shut down and waiting for standard output to be closed\"");
  filter.Send("4 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer(),
            "4 REJECTED \"QUIT command received, filter is shut down. Please restart the "
            "filter.\"");
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);

  const std::vector<std::string> out = filter.Output();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[0], "* Dorvalune's Tarnquill Spam Filter v2.14.2e");
  EXPECT_EQ(out[1], "* Binary built for: Linux x64");
  EXPECT_EQ(out[2], "* ");
  EXPECT_TRUE(filter.HasLine("* [2] Adding Header(s) to message"));
  EXPECT_TRUE(filter.HasLine("* Filter: QUIT requested, saving database."));
  // QUIT already stopped the Web server; the end of input runs the filter mode's closing steps,
  // then the shutdown.
  EXPECT_TRUE(filter.HasLine("* Httpd: finished"));
  const std::vector<std::string> closing = {"* Filter: Standard input closed, saving everything...",
                                            "* Filter: Done saving everything",
                                            "* Filter: Quitting", "* Filter: Shutdown."};
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(std::vector<std::string>(out.end() - closing.size(), out.end()), closing);
  EXPECT_FALSE(base.Exists(PidFile(filter)));
}

// The lines of the README's text block that follows the marker line (an HTML comment).
std::vector<std::string> ReadmeBlock(const std::string& marker) {
  std::ifstream readme(std::string(TQ_SOURCE_DIR) + "/README.md");
  std::vector<std::string> lines;
  std::string line;
  bool found = false, inside = false;
  while (std::getline(readme, line)) {
    if (!found) {
      found = line == marker;
    } else if (!inside) {
      inside = line == "```text";
    } else if (line == "```") {
      break;
    } else {
      lines.push_back(line);
    }
  }
  return lines;
}

// Whether text matches pattern, where each "..." of the pattern stands for any text.
bool MatchesWithGaps(const std::string& text, const std::string& pattern) {
  std::size_t at = 0, from = 0;
  for (std::size_t gap; (gap = pattern.find("...", from)) != std::string::npos; from = gap + 3) {
    const std::string piece = pattern.substr(from, gap - from);
    const std::size_t found =
        from == 0 ? (text.compare(0, piece.size(), piece) == 0 ? 0 : std::string::npos)
                  : text.find(piece, at);
    if (found == std::string::npos) return false;
    at = found + piece.size();
  }
  const std::string last = pattern.substr(from);
  if (from == 0) return text == last;
  return text.size() >= at + last.size() &&
         text.compare(text.size() - last.size(), last.size(), last) == 0;
}

// The README's example, typed into the program as it runs in the shipped fixture: the message is
// scanned and answered as the README shows.
TEST(Entry, TheReadmeExampleIsScanned) {
  const std::vector<std::string> requests = ReadmeBlock("<!-- requests -->");
  const std::vector<std::string> answers = ReadmeBlock("<!-- answers -->");
  ASSERT_EQ(requests.size(), 3u);
  ASSERT_EQ(answers.size(), requests.size());
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, WithTemporaryFolder(base));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    filter.Send(requests[i]);
    const std::string answer = filter.NextAnswer();
    EXPECT_TRUE(MatchesWithGaps(answer, answers[i])) << answer << "\nREADME: " << answers[i];
  }
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  EXPECT_FALSE(filter.HasLine("* [2] Relayed message, no scan"));
}

TEST(Entry, ASettingsChangeTakesEffectAtTheNextMessage) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, WithTemporaryFolder(base));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  EXPECT_TRUE(filter.HasLine("* Settings: Reading"));
  filter.Send("1 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer().substr(0, 12), "1 ADDHEADER ");
  EXPECT_TRUE(filter.HasLine("* [1] Adding Header(s) to message"));

  // What the setup wizard does to switch filtering off.
  base.Write("data/tarnquill.settings", "{ w_bypassall = YES; }");
  filter.Send("2 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer(), "2 OK");
  EXPECT_TRUE(filter.HasLine("* Filter: Settings file changed, reloading"));
  EXPECT_TRUE(filter.HasLine(
      "* [2] Filter: Tarnquill filtering is currently disabled by settings, check the Initial "
      "Setup page."));
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
  // The final save keeps what the administrator set.
  EXPECT_NE(base.Read("data/tarnquill.settings").find("w_bypassall"), std::string::npos);
}

// The start looks for changed files once, with the INTF answer, which sets up the watch over
// them: a settings file written between that answer and the first message is read at the first.
TEST(Entry, ASettingsChangeBeforeTheFirstMessageTakesEffectThere) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, WithTemporaryFolder(base));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  filter.Send("1 INTF 3");
  EXPECT_EQ(filter.NextAnswer(), "1 INTF 3");
  EXPECT_FALSE(filter.HasLine("* Filter: Settings file changed, reloading"));
  base.Write("data/tarnquill.settings", "{ w_bypassall = YES; }");
  filter.Send("2 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer(), "2 OK");
  EXPECT_TRUE(filter.HasLine("* Filter: Settings file changed, reloading"));
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
}

// The router tables are looked for before every message too: a table the server writes between
// two messages is read at the second, and messages before it find nothing to reload.
TEST(Entry, ARouterTableWrittenBetweenMessagesIsReadAtTheNext) {
  const auto fixture = [](const std::string& name) {
    std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/cgp/Settings/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string kReloaded = "* ServerInfo: CGPro router information changed, reloading";
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, WithTemporaryFolder(base));
  ASSERT_TRUE(filter.WaitForLine(kReady));
  for (const char* request : {"1 FILE Queue/1.msg", "2 FILE Queue/1.msg"}) {
    filter.Send(request);
    EXPECT_EQ(filter.NextAnswer().substr(0, 12), std::string(request, 2) + "ADDHEADER ");
  }
  EXPECT_FALSE(filter.HasLine(kReloaded));

  base.Write("Settings/Router.settings", fixture("Router.settings"));
  base.Write("Settings/Router.data", fixture("Router.data"));
  filter.Send("3 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer().substr(0, 12), "3 ADDHEADER ");
  EXPECT_TRUE(filter.HasLine(kReloaded));
  filter.CloseInput();
  EXPECT_EQ(filter.WaitForExit(), 0);
}

// How the process ends: one row per way out, with the exit code and what it wrote.
struct EndCase {
  const char* name;
  int signal;           // sent once the request loop is ready
  const char* request;  // or this request line; with neither the input is closed
  bool no_temporary;    // the temporary folder does not exist: no pid file can be made
  int code;
  std::vector<std::string> lines;  // lines of standard output, in this order
  const char* errors;              // standard error
};

const EndCase kEnds[] = {
    {"end of input", 0, nullptr, false, 0, {"* Filter: Quitting", "* Filter: Shutdown."}, ""},
    {"SIGTERM",
     SIGTERM,
     nullptr,
     false,
     3,
     {"* Caught Termination signal.", "* Will try to do a proper shutdown."},
     "* Caught Termination signal.\n"},
    {"SIGINT",
     SIGINT,
     nullptr,
     false,
     3,
     {"* Caught Termination signal.", "* Will try to do a proper shutdown."},
     "* Caught Termination signal.\n"},
    {"SIGHUP",
     SIGHUP,
     nullptr,
     false,
     3,
     {"* Caught Termination signal.", "* Will try to do a proper shutdown."},
     "* Caught Termination signal.\n"},
    // A crash signal whoever sent it, like SIGSEGV.
    {"SIGBUS",
     SIGBUS,
     nullptr,
     false,
     3,
     {"* Caught unexpected Bus Error signal.", "* Will try to do a proper shutdown."},
     "* Caught unexpected Bus Error signal.\n"},
    {"unhandled exception",
     0,
     "1 CRASH",
     false,
     70,
     {"* Caught unexpected exception.", "* Filter: Shutdown."},
     "* Caught unexpected exception.\n"},
    {"no pid file",
     0,
     nullptr,
     true,
     69,
     {"* Filter: Unable to continue, quitting...", "* Can't write pid file", "* Filter: Shutdown."},
     ""},
};

TEST(Entry, ExitCodes) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.name);
    BaseDirectory base(TQ_BASE_FIXTURE);
    ProcessOptions options = WithTemporaryFolder(base);
    if (c.no_temporary) options.environment = {{"TMPDIR", base / "missing/"}};
    FilterProcess filter(TQ_TARNQUILL, base, options);
    if (!c.no_temporary) {
      ASSERT_TRUE(filter.WaitForLine(kReady));
    }
    if (c.signal != 0) {
      filter.Signal(c.signal);
    } else if (c.request != nullptr) {
      filter.Send(c.request);
    } else {
      filter.CloseInput();
    }
    EXPECT_EQ(filter.WaitForExit(), c.code);

    const std::vector<std::string> out = filter.Output();
    auto at = out.begin();
    for (const std::string& line : c.lines) {
      at = std::find(at, out.end(), line);
      EXPECT_NE(at, out.end()) << "missing or out of order: " << line;
    }
    EXPECT_EQ(filter.Errors(), c.errors);
    if (c.no_temporary) {
      EXPECT_TRUE(filter.HasLine("* Filter: CRITICAL: Unable to write pid file " +
                                 (base / "missing/") + "tarnquill." + std::to_string(filter.Pid()) +
                                 ".lck"));
    } else {
      EXPECT_FALSE(base.Exists(PidFile(filter)));
    }
  }
}

// Once a scan has mapped the crash record, whose guard catches SIGBUS for the record's pages, a
// SIGBUS that another process sends is still a crash: the guard hands it to the crash handler
// and the filter shuts down as for any crash. It neither ends the read of the requests as if the
// input had closed, nor loses the handler.
TEST(Entry, BusErrorSentAfterAScanIsACrash) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, WithTemporaryFolder(base));
  filter.Send("1 FILE Queue/1.msg");
  EXPECT_EQ(filter.NextAnswer().substr(0, 12), "1 ADDHEADER ");
  EXPECT_NE(CaughtSignals(filter.Pid()) & (1ULL << (SIGBUS - 1)), 0u);
  ASSERT_TRUE(filter.Signal(SIGBUS));
  EXPECT_EQ(filter.WaitForExit(), 3);
  EXPECT_EQ(filter.Errors(), "* Caught unexpected Bus Error signal.\n");
  EXPECT_TRUE(filter.HasLine("* Will try to do a proper shutdown."));
  EXPECT_FALSE(filter.HasLine("* Filter: Standard input closed, saving everything..."));
}

}  // namespace
