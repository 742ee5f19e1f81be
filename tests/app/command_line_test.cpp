// The command line: every rejected line and the help as the program writes them (the real
// program, run once per row, all rows at once), and the values an accepted line stores.
#include "core/command_line.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line_parser.h"
#include "cgp/core_values.h"
#include "support/filter_process.h"

namespace {

using testsupport::BaseDirectory;
using testsupport::FilterProcess;
using testsupport::ProcessOptions;

// A rejected command line: the arguments and the reason written on standard error. "@" in an
// argument or the reason stands for the base directory.
struct Rejected {
  std::vector<std::string> arguments;
  const char* reason;
};

const Rejected kRejected[] = {
    {{"--mode", "c", "--ip", "10.0.0.1"}, "ip and secret must be specified in client mode"},
    {{"--mode", "c", "--secret", "s"}, "ip and secret must be specified in client mode"},
    {{"--mode", "l"}, "no learning source specified"},
    {{"--mode", "u", "-i", "@/Queue"}, "no learning source specified"},
    // Every missing path at once, good paths first, each as given but absolute (case kept).
    {{"--mode", "l", "-s", "@/NoSpam", "-s", "@/Queue", "-g", "@/Gone/"},
     "path not found [@/Gone]\npath not found [@/NoSpam]"},
    // A file that is there but never learned (an extension) is named for what it is, a missing
    // one as missing.
    {{"--mode", "l", "-s", "@/Queue/1.msg", "-g", "@/Queue/2.eml"},
     "path not found [@/Queue/2.eml]\n"
     "not a training file [@/Queue/1.msg]: only files without an extension, *.mbox files and "
     ".mslc/data files are learned"},
    // A bad mode is named as typed.
    {{"--mode", "E"}, "the argument ('E') for option '--mode' is invalid"},
    {{"--mode", "ee"}, "the argument ('ee') for option '--mode' is invalid"},
    {{"--mode", ""}, "the argument for option '--mode' is invalid"},
    // An argument that is no option's value is refused, not passed over.
    {{"stray"}, "unrecognised argument 'stray'"},
    {{"--mode", "l", "-s", "@/Queue", "@/Accounts"}, "unrecognised argument '@/Accounts'"},
    {{"--mode", "r", "--httpd", "9000"}, "parameters only valid in external filter mode"},
    {{"--mode", "p", "--httpd", "0"}, "parameters only valid in external filter mode"},
    {{"-s", "@/Queue"}, "parameters only valid in learning mode"},
    {{"--mode", "r", "--ignore", "@/Queue"}, "parameters only valid in learning mode"},
    {{"--ip", "10.0.0.1"}, "parameters only valid in client mode"},
    {{"--mode", "r", "--nowait"}, "parameters only valid in client mode"},
    {{"--mode", "r", "--json"}, "parameters only valid in explain mode"},
    {{"--sender", "a@b.example"}, "parameters only valid in explain mode"},
    {{"Queue/1.msg"}, "unrecognised argument 'Queue/1.msg'"},
    {{"--mode", "e", "--mode", "e"}, "option should only be specified once"},
    {{"--secret", "a", "--secret=b"}, "option should only be specified once"},
    {{"--sqlite-backup", "--sqlite-backup"}, "option should only be specified once"},
    {{"--bogus"}, "unrecognised option '--bogus'"},
    {{"--port"}, "the required argument for option '--port' is missing"},
    {{"--port", "70000"}, "the argument ('70000') for option '--port' is invalid"},
    {{"--secret", "a", "--secret-file", "@/secret"},
     "secret and secret-file cannot be used together"},
    {{"--mode", "c", "--ip", "10.0.0.1", "--secret-file", "@/missing"},
     "unable to read secret file [@/missing]"},
    {{"--mode", "c", "--ip", "10.0.0.1", "--secret-file", "@/empty"},
     "unable to read secret file [@/empty]"},
    {{"--mode", "l", "-s", "@/Queue", "--progress-seconds", "-1"},
     "progress-seconds must not be negative"},
};

std::string WithBase(std::string text, const BaseDirectory& base) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, base.Path());
    at += base.Path().size();
  }
  return text;
}

TEST(CommandLine, RejectedLinesEndWithTheirReason) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("secret", "s3cret\n");
  base.Write("empty", "");
  // Every row is its own process; they run side by side.
  std::vector<std::unique_ptr<FilterProcess>> runs;
  for (const Rejected& row : kRejected) {
    ProcessOptions options;
    for (const std::string& argument : row.arguments) {
      options.arguments.push_back(WithBase(argument, base));
    }
    runs.push_back(std::make_unique<FilterProcess>(TQ_TARNQUILL, base, options));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Rejected& row = kRejected[i];
    SCOPED_TRACE(row.reason);
    EXPECT_EQ(runs[i]->WaitForExit(), 1);
    EXPECT_EQ(runs[i]->Errors(), "\n" + WithBase(row.reason, base) + "\n\n" + (base / "tarnquill") +
                                     " --help for usage information\n");
    // Nothing was taken or made before the line was refused.
    EXPECT_FALSE(runs[i]->HasLine("* Settings: Reading"));
  }
  EXPECT_FALSE(base.Exists("data"));
}

TEST(CommandLine, HelpListsTheOptionsAndEndsTheRun) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess filter(TQ_TARNQUILL, base, ProcessOptions{{"--mode", "l", "--help"}, {}});
  EXPECT_EQ(filter.WaitForExit(), 1);
  EXPECT_EQ(filter.Errors(), "");
  std::string out;
  for (const std::string& line : filter.Output()) out += line + "\n";
  for (const char* text :
       {"\nTarnquill v2.14.2e: A spam filter solution for Communigate Pro\n\nUsage:\n"
        "  -h [ --help ]          Help. Shows this screen.\n",
        "\n  --version              Shows the program's name and version.\n",
        "\n  --mode arg (=e)        Filter mode. Valid options as follow:\n"
        "                         e: External filter mode.\n",
        "\n  --httpd arg            Alternate listen port",
        "\n  -b [ --base ] arg      Path to Shared Domains",
        "\n  --secret arg           Shared secret for Tarnquill clients",
        "\n  --secret-file arg      File whose first line is the shared secret",
        "\n  --sqlite-backup        Create a backup of the SQLite database",
        "\nLearning mode parameters:\n  -s [ --spam ] arg      File(s) or directory(ies) "
        "containing "
        "spam",
        // The files taken, as the walk takes them.
        "Only files whose names have no \n                         extension, .mbox files and "
        ".mslc/data files will be \n                         processed; others (such as *.eml) "
        "are skipped and \n                         counted in the log.",
        "\n  -g [ --good ] arg      Directory(ies) containing good messages.",
        "\n  -i [ --ignore ] arg    Directory(ies) which should be ignored",
        "\nClient mode parameters:\n  --ip arg               Controller IP address.\n"
        "  --port arg (=8011)     In client mode, controller port to connect to.",
        "\n  --nowait               If controller is not available, let the messages pass "}) {
    EXPECT_NE(out.find(text), std::string::npos) << text << "\nin:\n" << out;
  }
  // Purge mode and the deprecated option are accepted but not shown.
  EXPECT_EQ(out.find("p: "), std::string::npos);
  EXPECT_EQ(out.find("no-sqlite-backup"), std::string::npos);
  EXPECT_FALSE(filter.HasLine("* Settings: Reading"));
}

// The version: one line, the program's name and version (no banner, no shutdown line, so that
// `tarnquill --version | head -1` reads it), then the run ends well, before anything is read or
// made. With the help the help wins; a line refused for another word still says why.
TEST(CommandLine, VersionIsOneLineAndEndsWithZero) {
  struct VersionCase {
    std::vector<std::string> arguments;
    int exit_code;
    std::vector<std::string> output;
    const char* error;  // a part of standard error
  };
  const VersionCase cases[] = {
      {{"--version"}, 0, {"tarnquill v2.14.2e"}, ""},
      {{"--version", "--mode", "l", "-s", "/nonexistent"}, 0, {"tarnquill v2.14.2e"}, ""},
      {{"--version", "--bogus"}, 1, {}, "unrecognised option '--bogus'"},
  };
  for (const VersionCase& c : cases) {
    BaseDirectory base(TQ_BASE_FIXTURE);
    FilterProcess filter(TQ_TARNQUILL, base, ProcessOptions{c.arguments, {}});
    EXPECT_EQ(filter.WaitForExit(), c.exit_code) << c.arguments.back();
    EXPECT_EQ(filter.Output(), c.output) << c.arguments.back();
    EXPECT_NE(filter.Errors().find(c.error), std::string::npos) << filter.Errors();
    EXPECT_FALSE(base.Exists("data"));
  }
  BaseDirectory base(TQ_BASE_FIXTURE);
  FilterProcess both(TQ_TARNQUILL, base, ProcessOptions{{"--version", "--help"}, {}});
  EXPECT_EQ(both.WaitForExit(), 1);
  EXPECT_TRUE(both.HasLine("Usage:")) << testing::PrintToString(both.Output());
}

// The values an accepted line stores, as one line of text.
std::string Describe() {
  const CommandLineValues& v = CommandLine();
  std::ostringstream out;
  out << "mode=" << v.mode << " client=" << ClientMode << " nowait=" << v.nowait
      << " port=" << v.controller_port << " httpd=" << v.httpd_port
      << " backup=" << v.sqlite_backup;
  if (!v.controller_address.empty()) out << " ip=" << v.controller_address;
  if (!v.secret.empty()) out << " secret=" << v.secret;
  if (!SharedBasePath().empty()) out << " base=" << SharedBasePath();
  for (const auto& [name, paths] :
       {std::pair{"spam", &v.spam_paths}, {"good", &v.good_paths}, {"ignore", &v.ignore_paths}}) {
    for (const std::string& path : *paths) out << " " << name << "=" << path;
  }
  return out.str();
}

struct Accepted {
  std::vector<std::string> arguments;
  const char* values;  // "@" stands for the base directory
  const char* output;  // written on standard output
};

const Accepted kAccepted[] = {
    {{}, "mode=0 client=0 nowait=0 port=8011 httpd=8001 backup=0", ""},
    {{"--mode", "e", "--port", "9000"},
     "mode=0 client=0 nowait=0 port=9000 httpd=8001 backup=0",
     ""},
    {{"--mode=p", "--secret", "s"},
     "mode=3 client=0 nowait=0 port=8011 httpd=8001 backup=0 secret=s",
     ""},
    {{"--mode", "r", "--port=1"}, "mode=4 client=0 nowait=0 port=1 httpd=8001 backup=0", ""},
    {{"--mode", "x", "--json", "a.eml", "--recipient", "b@c.example", "d.eml"},
     "mode=5 client=0 nowait=0 port=8011 httpd=8001 backup=0",
     ""},
    {{"--httpd", "0", "--sqlite"}, "mode=0 client=0 nowait=0 port=8011 httpd=0 backup=1", ""},
    {{"--no-sqlite-backup"},
     "mode=0 client=0 nowait=0 port=8011 httpd=8001 backup=0",
     "* Warning: no-sqlite-backup command-line option is now deprecated as it is the default "
     "setting.\n"},
    {{"--mode", "c", "--ip", "10.0.0.1", "--secret", "s", "--nowait", "--port", "8100"},
     "mode=0 client=1 nowait=1 port=8100 httpd=8001 backup=0 ip=10.0.0.1 secret=s",
     ""},
    // The secret's file gives its first line, without the line end.
    {{"--mode", "c", "--ip", "10.0.0.1", "--secret-file", "@/secret"},
     "mode=0 client=1 nowait=0 port=8011 httpd=8001 backup=0 ip=10.0.0.1 secret=s3cret",
     ""},
    {{"-b", "@/Shared\\Domains/"},
     "mode=0 client=0 nowait=0 port=8011 httpd=8001 backup=0 base=@/Shared/Domains",
     ""},
    // Paths made absolute, case kept, one trailing "/" gone, empty ones skipped.
    {{"--mode", "u", "-s", "@/Queue/", "-s", "", "-g", "@/Accounts", "-i", "@/Accounts/Post.MBOX"},
     "mode=2 client=0 nowait=0 port=8011 httpd=8001 backup=0 spam=@/Queue good=@/Accounts "
     "ignore=@/Accounts/Post.MBOX",
     ""},
};

// The explain mode is known before the command line is parsed, so that its log goes to
// standard error from the first line on; nothing else counts as asking for it.
TEST(CommandLine, ExplainModeIsKnownBeforeTheParse) {
  const std::vector<std::vector<std::string>> kLines = {
      {"--mode", "x", "a.eml"}, {"--mode=x"}, {"--secret", "s", "--mode", "x", "--json", "a.eml"}};
  const std::vector<std::vector<std::string>> kOthers = {
      {}, {"--mode", "e"}, {"--mode", "xx"}, {"x"}, {"--mode", "x", "--mode", "x"}};
  const auto asks = [](std::vector<std::string> words) {
    words.insert(words.begin(), "tarnquill");
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    return RequestsExplainMode(static_cast<int>(argv.size()), argv.data());
  };
  for (const auto& line : kLines) EXPECT_TRUE(asks(line)) << testing::PrintToString(line);
  for (const auto& line : kOthers) EXPECT_FALSE(asks(line)) << testing::PrintToString(line);
}

TEST(CommandLine, AcceptedLinesStoreTheirValues) {
  BaseDirectory base(TQ_BASE_FIXTURE);
  base.Write("secret", "s3cret\r\nsecond line\n");
  base.Write("Accounts/Post.MBOX", "");
  for (const Accepted& row : kAccepted) {
    std::vector<std::string> arguments{"tarnquill"};
    for (const std::string& argument : row.arguments) arguments.push_back(WithBase(argument, base));
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    SCOPED_TRACE(row.values);

    CommandLine() = CommandLineValues();
    ClientMode = false;
    SetSharedBasePath("");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int exit_code = -1;
    EXPECT_TRUE(ParseCommandLine(static_cast<int>(argv.size()), argv.data(), exit_code));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.output);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Describe(), WithBase(row.values, base));
  }
  CommandLine() = CommandLineValues();
  ClientMode = false;
  SetSharedBasePath("");
}

}  // namespace
