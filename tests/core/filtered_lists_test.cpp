// The filtered lists against a copy of the mail-server fixture (tests/fixtures/cgp: main domain
// mail.example.com; local domains example.org, mail.example.com, shared.example, shop.test) and
// the fake CLI server; and the conversion of the old filter keys, which needs the same domains.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cgp/cli.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "cgp/stored_secret.h"
#include "core/settings.h"
#include "kel/log.h"
#include "support/fake_cli.h"
#include "support/filter_process.h"

namespace {

using cgp::Address;
using cgp::DataSet;
using testsupport::CLIScript;
using testsupport::FakeCLI;

constexpr char kFile[] = "data/tarnquill.settings";
constexpr char kUser[] = "filter";
constexpr char kPassword[] = "s3cret";

// The server's files are read from the current directory, as the mail server starts the filter
// in its base directory.
class FilteredListsTest : public testing::Test {
 protected:
  // Copies the mail-server fixture into a fresh base directory and changes into it before loading
  // the router and domains, because those loads read the server's files from the current
  // directory.
  FilteredListsTest() : base_(std::string(TQ_SOURCE_DIR) + "/tests/fixtures/cgp") {
    base_.AddHttpsIdentity();
    DebugLog = false;
    // getcwd with a null buffer allocates the path, so it is released with free; if it fails, "/"
    // is the directory restored later.
    char* old = ::getcwd(nullptr, 0);
    oldDirectory_ = old != nullptr ? old : "/";
    std::free(old);
    EXPECT_EQ(::chdir(base_.Path().c_str()), 0);
    cgp::LoadRouter();
    cgp::LoadDomains();
  }
  // Puts back a default CLI connection so the next test does not start pointed at this test's fake
  // server, then returns to the directory the test started in.
  ~FilteredListsTest() override {
    SetCLIConnection(CLIConnection{});
    EXPECT_EQ(::chdir(oldDirectory_.c_str()), 0);
  }

  // Opens (or reloads) the settings written as file; then rebuilds the lists. Returns the log.
  std::string Rebuild(const std::string& file) {
    // The file is written before any load, so Open and Load both read the new text.
    base_.Write(kFile, file);
    testing::internal::CaptureStdout();
    // A line equal to its module's last one is only counted: this test's lines must show.
    static int serial = 0;
    kel::logline("ServerInfo") << "next rebuild " << ++serial;
    // The serial line's output is thrown away; only what the load and rebuild print is captured
    // and returned.
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    // The first call opens the base directory; later calls reload the same settings object, which
    // rereads the file just written.
    EXPECT_TRUE(opened_ ? settings_.Load() : settings_.Open(base_.Path()));
    opened_ = true;
    settings_.RebuildFilteredLists();
    return testing::internal::GetCapturedStdout();
  }

  // The settings that point the CLI at a server on port.
  static std::string CLISettings(int port) {
    // The password is stored in its encoded form, as the settings file holds it; the fake server's
    // session checks it against kUser and kPassword.
    return "cliport = " + std::to_string(port) + "; cgaccount = " + kUser + "; cgpassword = " +
           DataSet::ToString(cgp::StoredSecretCodec::Passwords().Encode(kPassword), false) + ";";
  }

  testsupport::BaseDirectory base_;
  std::string oldDirectory_;
  Settings settings_;
  // Chooses between Open on the first Rebuild and Load on the later ones.
  bool opened_ = false;
};

// The "Adding" lines of a log, without the routing lines that debug logging adds.
std::vector<std::string> AddingLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    // A last line without a trailing newline is still taken; rfind with position 0 below is a
    // prefix test.
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (line.rfind("* ServerInfo: Adding", 0) == 0) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// Entries in foreign domains (foreign.test, elsewhere.test and their addresses) are dropped from
// both lists, so no Adding line names them.
TEST_F(FilteredListsTest, ScannedAndLearnListsHoldOnlyLocalEntries) {
  const std::string log = Rebuild(
      "{ filter_scanalllocaldomains = NO;"
      " filter_scan = (example.org, foreign.test, \"Jo@example.com\", \"x@foreign.test\","
      " \"helpdesk@example.org\");"
      " learn_accept = (www.example.org, elsewhere.test, \"fwd@mail.example.com\","
      " \"y@elsewhere.test\");"
      " learn_db = selected; learn_pl = nobody; learn_gl = selected; learn_fw = selected;"
      " learn_st = YES; log_debug = YES; }");
  const std::string adding = "* ServerInfo: Adding ";
  EXPECT_EQ(AddingLines(log), (std::vector<std::string>{
                                  adding + "\"Jo@example.com\" to filtered accounts",
                                  adding + "\"example.org\" to filtered domains",
                                  adding + "\"helpdesk@example.org\" to filtered accounts",
                                  adding + "\"fwd@mail.example.com\" to accept-learn accounts",
                                  adding + "\"www.example.org\" to accept-learn domains",
                              }));
  EXPECT_EQ(settings_.GetFilteredDomains(), (std::set<std::string>{"example.org"}));
  // Accounts are kept as the server resolves them.
  EXPECT_TRUE(settings_.IsFilteredAccount(Address{"john", "mail.example.com"}));
  EXPECT_TRUE(settings_.IsFilteredAccount(Address{"support", "example.org"}));
  // The address as written is not kept, only its resolved form, so the original spelling no longer
  // matches.
  EXPECT_FALSE(settings_.IsFilteredAccount(Address{"jo", "example.com"}));
  EXPECT_FALSE(settings_.IsFilteredAccount(Address{"dave", "example.org"}));
  // An address counts as filtered if its domain is a filtered domain or it is a filtered account:
  // dave only by his domain, john only as an account.
  EXPECT_TRUE(settings_.IsFilteredAddress(Address{"dave", "example.org"}));
  EXPECT_TRUE(settings_.IsFilteredAddress(Address{"john", "mail.example.com"}));
  EXPECT_FALSE(settings_.IsFilteredAddress(Address{"fred", "mail.example.com"}));
  EXPECT_FALSE(settings_.IsFilteredAddress(Address{"x", "foreign.test"}));

  struct RightsCase {
    Address address;
    bool accepted;
  } const cases[] = {
      {{"john", "mail.example.com"}, true},  // "fwd" resolves to john
      {{"anyone", "example.org"}, true},     // through the domain alias www.example.org
      {{"y", "elsewhere.test"}, false},      // not local: never accepted
      {{"fred", "mail.example.com"}, false},
  };
  // learn_pl = nobody turns personal lists off for every case; the other three rights follow the
  // accept-learn lists, which hold only local entries.
  for (const RightsCase& c : cases) {
    const LearnRights rights = settings_.GetLearnRights(c.address);
    EXPECT_EQ(rights.token_database, c.accepted) << c.address.user;
    EXPECT_FALSE(rights.personal_lists) << c.address.user;
    EXPECT_EQ(rights.global_lists, c.accepted) << c.address.user;
    EXPECT_EQ(rights.global_sent_to, c.accepted) << c.address.user;
    EXPECT_EQ(settings_.IsLearnFwSelected(c.address), c.accepted) << c.address.user;
  }

  // With debug logging off nothing is added to the log; "all" grants everybody.
  Rebuild("{ filter_scanalllocaldomains = NO; filter_scan = (example.org); }");
  // This rebuild leaves every learn key at its default, so the foreign address checked next gets
  // the token database and personal lists but not the global lists or forward learning.
  EXPECT_TRUE(AddingLines(Rebuild("{ filter_scanalllocaldomains = NO; }")).empty());
  const LearnRights rights = settings_.GetLearnRights(Address{"y", "elsewhere.test"});
  EXPECT_TRUE(rights.token_database);
  EXPECT_TRUE(rights.personal_lists);
  EXPECT_FALSE(rights.global_lists);
  EXPECT_FALSE(settings_.IsLearnFwSelected(Address{"y", "elsewhere.test"}));
}

// With no settings, every local domain of the fixture is scanned and no single account is listed.
TEST_F(FilteredListsTest, AllLocalDomainsAreScannedByDefault) {
  Rebuild("{}");
  EXPECT_EQ(
      settings_.GetFilteredDomains(),
      (std::set<std::string>{"example.org", "mail.example.com", "shared.example", "shop.test"}));
  EXPECT_FALSE(settings_.IsFilteredAccount(Address{"john", "mail.example.com"}));
  EXPECT_TRUE(settings_.IsFilteredAddress(Address{"john", "mail.example.com"}));
}

TEST_F(FilteredListsTest, NonMailAccountsAreAskedOfTheServer) {
  const std::string ask = "getAccountEffectiveSettings ";
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, cgp::CLI::kAPOP)
                     .Data(ask + "john@mail.example.com", "{AccessModes = (POP);}")
                     .Data(ask + "dave@example.org", "{AccessModes = (POP, IMAP);}")
                     .Fail(ask + "ghost@example.org", 512, "Unknown account")
                     .Data(ask + "mike@shop.test", "{AccessModes = (Mail, POP);}")
                     .Data(ask + "postmaster@mail.example.com", "{}")
                     .Quit());
  const std::string log =
      Rebuild("{ " + CLISettings(server.Port()) +
              " filter_scan = (\"john@mail.example.com\");"
              " filter_nonmail = (\"Jo@example.com\", \"dave@example.org\", \"ghost@example.org\","
              " \"mike@shop.test\", nobody, \"root@mail.example.com\", \"z@foreign.test\");"
              " log_debug = YES; }");
  // An empty string from Finish is required after the scripted exchange.
  EXPECT_EQ(server.Finish(), "");
  EXPECT_TRUE(settings_.IsNonMailAccount(Address{"dave", "example.org"}));
  // john has only POP access but is also scanned, so he is not put on the non-mail list.
  EXPECT_FALSE(settings_.IsNonMailAccount(Address{"john", "mail.example.com"}));  // scanned
  // A failed query leaves the account off the list without breaking the rebuild.
  EXPECT_FALSE(settings_.IsNonMailAccount(Address{"ghost", "example.org"}));
  // Access that includes Mail, or no AccessModes at all as for postmaster, means a mail account.
  EXPECT_FALSE(settings_.IsNonMailAccount(Address{"mike", "shop.test"}));
  EXPECT_FALSE(settings_.IsNonMailAccount(Address{"postmaster", "mail.example.com"}));
  const std::vector<std::string> adding = AddingLines(log);
  // dave is added exactly once, even though the list is built from several entries and debug
  // logging is on.
  EXPECT_EQ(std::count(adding.begin(), adding.end(),
                       "* ServerInfo: Adding \"dave@example.org\" to non-mail ignored accounts"),
            1);
  EXPECT_EQ(log.find("CLI not available"), std::string::npos);
}

TEST_F(FilteredListsTest, AnUnavailableCLIKeepsWhatWasFound) {
  const std::string ask = "getAccountEffectiveSettings ";
  // The connection is reset when mike is asked, after dave's answer has already arrived.
  FakeCLI server(CLIScript()
                     .Session(kUser, kPassword, cgp::CLI::kAPOP)
                     .Data(ask + "dave@example.org", "{AccessModes = (POP);}")
                     .Reset(ask + "mike@shop.test"));
  const std::string log = Rebuild("{ " + CLISettings(server.Port()) +
                                  " filter_scanalllocaldomains = NO; filter_scan = (shop.test);"
                                  " filter_nonmail = (\"dave@example.org\", \"mike@shop.test\");"
                                  " learn_accept = (example.org); learn_db = selected; }");
  EXPECT_EQ(server.Finish(), "");
  // Without log_debug the one warning is the whole log.
  EXPECT_EQ(log,
            "* ServerInfo: CLI not available, non-mail ignored accounts list is not considered\n");
  EXPECT_TRUE(settings_.IsNonMailAccount(Address{"dave", "example.org"}));
  EXPECT_EQ(settings_.GetFilteredDomains(), (std::set<std::string>{"shop.test"}));
  // The accept-learn list still holds example.org although the CLI failed.
  EXPECT_TRUE(settings_.GetLearnRights(Address{"x", "example.org"}).token_database);
  EXPECT_FALSE(settings_.GetLearnRights(Address{"x", "shop.test"}).token_database);

  // No server at all: the same line, nothing else lost.
  int closed_port = 0;
  {
    // The fake server is destroyed at the end of this block, so its port then has no listener.
    FakeCLI gone{CLIScript{}};
    closed_port = gone.Port();
  }
  EXPECT_EQ(Rebuild("{ " + CLISettings(closed_port) +
                    " filter_scanalllocaldomains = NO; filter_scan = (shop.test);"
                    " filter_nonmail = (\"dave@example.org\"); }"),
            "* ServerInfo: CLI not available, non-mail ignored accounts list is not considered\n");
  // The lists are made anew on each rebuild: dave, found last time, is gone once nothing answers.
  EXPECT_FALSE(settings_.IsNonMailAccount(Address{"dave", "example.org"}));
  EXPECT_EQ(settings_.GetFilteredDomains(), (std::set<std::string>{"shop.test"}));
}

TEST_F(FilteredListsTest, OldIgnoredDomainsBecomeTheScannedOnes) {
  // The old key is turned into explicit scanning: the local domains not ignored (example.org,
  // mail.example.com) followed by the existing account, with example.org not repeated.
  Rebuild(
      "{ filter_ignore = (shop.test, shared.example);"
      " filter_scan = (example.org, \"joe@example.org\"); }");
  EXPECT_EQ(settings_.GetString("filter_scanalllocaldomains"), "NO");
  std::vector<std::string> scan;
  for (const DataSet& entry : settings_.GetValue("filter_scan")->array) scan.push_back(entry->text);
  EXPECT_EQ(scan, (std::vector<std::string>{"example.org", "mail.example.com", "joe@example.org"}));
  // The old key is reset to its default once converted.
  EXPECT_TRUE(settings_.IsDefault("filter_ignore"));
  EXPECT_EQ(settings_.GetFilteredDomains(),
            (std::set<std::string>{"example.org", "mail.example.com"}));

  // Already choosing its domains: only the old key goes.
  Rebuild("{ filter_ignore = (shop.test); filter_scanalllocaldomains = NO; filter_scan = (a.b); }");
  EXPECT_EQ(settings_.GetValue("filter_scan")->array.size(), 1u);
  EXPECT_TRUE(settings_.IsDefault("filter_ignore"));
}

// At start-up the filter has not read the server's domains yet when it loads its settings; the
// conversion reads them itself instead of making an empty list that would scan nothing.
TEST(FilteredListsProgram, OldIgnoredDomainsAreConvertedAtStartUp) {
  testsupport::BaseDirectory base(TQ_BASE_FIXTURE);
  base.AddHttpsIdentity();
  base.Write(kFile, "{ filter_ignore = (other.test); filter_scan = (\"joe@mail.example.test\"); }");
  // Runs the real filter on its own base directory; closing its input lets it finish its start-up
  // and exit with status 0.
  testsupport::FilterProcess filter(TQ_TARNQUILL, base);
  filter.CloseInput();
  ASSERT_EQ(filter.WaitForExit(), 0);
  // The file is read back as the program left it; a non-dictionary result prints the raw text.
  const DataSet file = DataSet::FromFile(base / kFile);
  ASSERT_EQ(file->type, DataSet::DICTIONARY) << base.Read(kFile);
  EXPECT_EQ(file->dictionary.count("filter_ignore"), 0u);
  EXPECT_EQ(file->dictionary["filter_scanalllocaldomains"]->text, "NO");
  std::vector<std::string> scan;
  for (const DataSet& entry : file->dictionary["filter_scan"]->array) scan.push_back(entry->text);
  // The scan list starts with mail.example.test, read from the fixture's domains, not an empty
  // list.
  EXPECT_EQ(scan, (std::vector<std::string>{"mail.example.test", "joe@mail.example.test"}));
}

}  // namespace
