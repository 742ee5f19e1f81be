// The rule-definition updater against a fake update service on 127.0.0.1 over HTTPS (certificate
// made at test time and trusted through SSL_CERT_FILE): the revision request and its checks, the
// definition file and its checks, the usage report, the rules the administrator switched off,
// the schedule through the updater's clock, and every log line.
#include "update/definition_updater.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bigint/md5.h"
#include "cgp/domain_helpers.h"
#include "core/regex_rules.h"
#include "core/update_service.h"
#include "kel/log.h"
#include "kel/strings.h"
#include "stats/counters.h"
#include "stats/statistics.h"
#include "store/lists_fixture.h"
#include "support/http_server.h"
#include "support/settings_values.h"
#include "support/tls_certs.h"

namespace {

using cgp::DataSet;
using testsupport::HttpRequest;
using testsupport::HttpServer;

// Starting value of the fake clock, in seconds. Tests move now_ forward from here and check every
// schedule time against now_, never against this value.
constexpr std::int64_t kStart = 1700000000;

// One rule for DefinitionText. An empty disabled leaves the key out of the element; any other text
// is written as the element's "disabled" value.
struct Rule {
  Rule(std::string name, std::string regex, std::string disabled = "")
      : name(std::move(name)), regex(std::move(regex)), disabled(std::move(disabled)) {}
  std::string name;
  std::string regex;
  std::string disabled;  // "" leaves the key out
};

// A definition file as the service writes it; upper_md5 writes the digest in capitals.
std::string DefinitionText(const std::string& version, const std::vector<Rule>& rules,
                           bool upper_md5 = false) {
  // Builds a dictionary with an optional version, a "serverregex" array of rule elements and an
  // "md5" entry, then prints it in the one-line form. The digest is built from each rule's name
  // and then its regex, in array order.
  const DataSet file(DataSet::DICTIONARY);
  // An empty version leaves the key out, which the "a file without version" case relies on.
  if (!version.empty()) file->dictionary["version"] = DataSet(version);
  const DataSet array(DataSet::ARRAY);
  MD5 md5;
  for (const Rule& rule : rules) {
    const DataSet element(DataSet::DICTIONARY);
    element->dictionary["name"] = DataSet(rule.name);
    element->dictionary["regex"] = DataSet(rule.regex);
    // Value and nocase are the same for every rule and stay out of the digest.
    element->dictionary["value"] = DataSet("0.5");
    element->dictionary["nocase"] = DataSet("YES");
    // The disabled flag is not fed into the digest either, so switching a rule off does not change
    // the md5.
    if (!rule.disabled.empty()) element->dictionary["disabled"] = DataSet(rule.disabled);
    array->array.push_back(element);
    md5.UpdateString(rule.name);
    md5.UpdateString(rule.regex);
  }
  file->dictionary["serverregex"] = array;
  std::string digest = MD5ToHex(md5.Finalize());
  // With upper_md5 the same digest is written in capitals; the "an md5 in capitals" case expects
  // the updater to reject it as an md5 error.
  file->dictionary["md5"] = DataSet(upper_md5 ? kel::ToUpperCopy(digest) : digest);
  return DataSet::ToString(file, false);
}

// Decompresses one zlib stream in 1 KB chunks until inflate stops returning Z_OK. A truncated or
// corrupt stream fails the test through the final check, but the bytes produced so far are still
// returned.
std::string Inflate(const std::string& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  // zlib's next_in is non-const although inflate only reads the input, hence the const_cast.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  int result = Z_OK;
  while (result == Z_OK) {
    unsigned char chunk[1024];
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    result = inflate(&z, Z_NO_FLUSH);
    // Appends only the bytes this round produced: the chunk size minus the space inflate left
    // unused.
    out.append(reinterpret_cast<char*>(chunk), sizeof chunk - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(result, Z_STREAM_END);
  return out;
}

// The fields of a multipart form body, by name, as the HTTP client writes them.
std::map<std::string, std::string> FormFields(const HttpRequest& request) {
  // With no boundary in Content-type, as for a GET, the map stays empty. Each part is read by its
  // own Content-Length, so deflated values that contain CRLF are cut correctly.
  std::map<std::string, std::string> fields;
  const std::string type = request.Header("Content-type");
  const std::size_t at = type.find("boundary=");
  if (at == std::string::npos) return fields;
  // at + 9 skips "boundary=". For boundary "XY" the delimiter searched for is "--XY\r\n".
  const std::string start = "--" + type.substr(at + 9) + "\r\n";
  const std::string& body = request.body;
  std::size_t position = 0;
  // The closing delimiter "--XY--" has no CRLF right after the boundary, so the loop ends there.
  while (body.compare(position, start.size(), start) == 0) {
    const std::size_t head_end = body.find("\r\n\r\n", position);
    const std::string head = body.substr(position, head_end - position);
    // The offsets skip the header prefixes: 6 for `name="` and 16 for "Content-Length: ". Both
    // headers must be present in each part.
    const std::size_t name = head.find("name=\"") + 6;
    const std::size_t length = head.find("Content-Length: ") + 16;
    const std::size_t size = std::stoul(head.substr(length));
    fields[head.substr(name, head.find('"', name) - name)] = body.substr(head_end + 4, size);
    // Moves past the value and the CRLF that ends it, onto the next delimiter.
    position = head_end + 4 + size + 2;
  }
  return fields;
}

// The names of a rules array, with "-" after a disabled rule's name.
std::string RuleNames(const DataSet& rules) {
  std::vector<std::string> names;
  // A missing or non-array value gives "". Rules installed as {DVLN1 disabled YES, DVLN2} give
  // "DVLN1-,DVLN2".
  if (rules.IsNull() || rules->type != DataSet::ARRAY) return "";
  for (const DataSet& rule : rules->array) {
    std::string name = rule->dictionary["name"]->text;
    const auto disabled = rule->dictionary.find("disabled");
    // GetBool decides, so "disabled = NO" leaves the name without a dash.
    if (disabled != rule->dictionary.end() && disabled->second->GetBool()) name += "-";
    names.push_back(name);
  }
  return kel::Join(",", names);
}

// Each test gets a settings store from ListsTest, a fake HTTPS service and a clock read from now_.
// The service's answers are set through Script.
class DefinitionUpdaterTest : public liststest::ListsTest {
 protected:
  void SetUp() override {
    ListsTest::SetUp();
    // Routes by target prefix: revision requests get revision_, file requests get file_ after the
    // file hook runs, and anything else gets a 404.
    service_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request, kel::sock::Socket& client) {
          std::string answer;
          std::function<void()> during;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            if (request.target.rfind("/products/tarnquill/REGEXID?", 0) == 0) {
              answer = revision_;
            } else if (request.target.rfind("/products/tarnquill/REGEX?", 0) == 0) {
              answer = file_;
              during = duringFile_;
            } else {
              answer = HttpServer::Answer(404, "");
            }
          }
          // The hook runs before the answer is sent, while the updater's file request is still
          // waiting. That is how "counted meanwhile" records matches between the report snapshot
          // and its reset.
          if (during) during();
          client.Send(answer, false, false);
        },
        &certs_);
    domain_ = GetMainDomainName();
    // Every request must carry this query: the domain URL-encoded, plus RequestDigest of the raw
    // domain, as the DefinitionRequests test pins down.
    query_ = "?domain=" + UrlEncode(domain_) + "&md5=" + RequestDigest(domain_);
    // Points the update host at the fake service and turns both reports off, so the file request
    // is a plain GET. Installed revision 5 with the single rule OLD is the baseline the cases
    // compare against.
    Set({{kUpdateHostKey, "localhost:" + std::to_string(service_->Port())},
         {"reportserverregexusage", "NO"},
         {"reportuserregexusage", "NO"},
         {"serverregexversion", "5"},
         {"serverregex", "({name = OLD; regex = old; value = 1;})"}});
    // Clears counters left by earlier tests, so usage reports start from known totals.
    SStatistics::Instance().ResetAll();
    // The updater reads its time from now_, so schedules can be checked exactly and moved forward
    // without waiting.
    SetDefinitionUpdaterClock([this] { return now_.load(); });
  }
  void TearDown() override {
    // The real clock is restored before the service goes away.
    SetDefinitionUpdaterClock({});
    service_.reset();
    ListsTest::TearDown();
  }

  // Sets the answers to the next revision and file requests, and an optional hook that runs inside
  // the file request. It takes mutex_ because the service thread reads these fields.
  void Script(std::string revision, std::string file = "",
              std::function<void()> during_file = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    revision_ = std::move(revision);
    file_ = std::move(file);
    duringFile_ = std::move(during_file);
  }

  // Runs call and returns what it logged (after lines that keep a repeat of an earlier line
  // from being counted instead of shown).
  template <class Call>
  std::string Log(Call call) {
    // serial is static, so each call's priming lines differ from the previous call's too. The
    // three prefixes cover the plain, "Downloader" and "HTTPS" sources the expected logs use, and
    // the first capture is thrown away.
    static int serial = 0;
    testing::internal::CaptureStdout();
    ++serial;
    kel::logline() << "test " << serial;
    kel::logline("Downloader") << "test " << serial;
    kel::logline("HTTPS") << "test " << serial;
    testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
  }

  // Rule names currently in the live settings, with "-" after switched-off rules.
  std::string Installed() { return RuleNames(app_.GetSettings().GetValue("serverregex")); }

  // certs_ is declared before trust_ because members are built in declaration order, and trust_
  // needs certs_.caFile.
  const testsupport::TlsCerts& certs_ = testsupport::SharedTlsCerts();
  testsupport::ScopedTrustedCA trust_{certs_.caFile};
  // Created in SetUp after ListsTest is ready and destroyed in TearDown before it.
  std::unique_ptr<HttpServer> service_;
  // Guards revision_, file_ and duringFile_, which the test thread writes and the service thread
  // reads.
  std::mutex mutex_;
  std::string revision_;
  std::string file_;
  std::function<void()> duringFile_;
  std::string domain_;
  std::string query_;
  // Atomic because the updater reads it through the clock while tests and step callbacks move it
  // forward.
  std::atomic<std::int64_t> now_{kStart};
};

// Logged when the revision request fails outright: an "error" answer, a non-200 status or a
// transport error.
const char kVersionError[] =
    "* ERROR: Unable to fetch the current regex definition version number. Will try again in one "
    "hour.\n";
// Logged when the revision answer arrives but carries no usable revision number: no digits, a
// non-digit or 0.
const char kUnavailable[] =
    "* Current regex definition file unavailable or remote server error. Will try again in one "
    "hour.\n";
// Logged when the file request itself fails, for example with a 500 status.
const char kFileError[] =
    "* ERROR: Unable to fetch the current regex definition file. Will try again in one hour.\n";

// "(),(),...": count empty arrays, a few bytes each.
std::string ManyValues(std::size_t count) {
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) text += "(),";
  return text;
}

TEST_F(DefinitionUpdaterTest, OneAttemptChecksEveryAnswer) {
  const std::string found =
      "* Downloader: Found a new regex definition file (server 7, local 5).\n";
  const std::string file7 = DefinitionText("7", {{"DVLN1", "cheap"}, {"DVLN2", "pills"}});
  struct Case {
    const char* what;
    std::string revision;  // the answer to the revision request
    std::string file;      // the answer to the file request
    std::string log;
    const char* version;   // "serverregexversion" afterwards
    const char* rules;     // the installed rules afterwards
    bool revision_seen;    // "hasserverregex" became YES
    std::size_t requests;  // requests the service received
    std::int64_t next;     // the next check, after now
  };
  // Failures schedule the next check 3600 s ahead, successes 21600 s. A revision equal to the
  // installed 5 succeeds with one request and no log line. Any other positive revision, even a
  // lower one like 3, fetches and installs the file.
  const Case cases[] = {
      {"exactly REGEXID", HttpServer::Answer(200, "REGEXID"), "", kUnavailable, "5", "OLD", false,
       1, 3600},
      {"no number after REGEXID", HttpServer::Answer(200, "REGEXIDx7"), "", kUnavailable, "5",
       "OLD", false, 1, 3600},
      {"revision 0", HttpServer::Answer(200, "REGEXID0"), "", kUnavailable, "5", "OLD", false, 1,
       3600},
      {"an error answer", HttpServer::Answer(200, "error: maintenance"), "", kVersionError, "5",
       "OLD", false, 1, 3600},
      {"not found", HttpServer::Answer(404, "REGEXID7"), "", kVersionError, "5", "OLD", false, 1,
       3600},
      {"an answer past its bound", HttpServer::Answer(200, "REGEXID7" + std::string(5000, ' ')), "",
       "* HTTPS: Unable to open https://localhost:" + std::to_string(service_->Port()) +
           "/products/tarnquill/REGEXID" + query_ +
           ", fetch failed: The answer is larger than 4096 bytes\n" + kVersionError,
       "5", "OLD", false, 1, 3600},
      {"the installed revision", HttpServer::Answer(200, "REGEXID5"), "", "", "5", "OLD", true, 1,
       21600},
      {"a new revision", HttpServer::Answer(200, "REGEXID7\r\n"), HttpServer::Answer(200, file7),
       found + "* Downloader: Downloaded and installed regex definition file revision 7.\n", "7",
       "DVLN1,DVLN2", true, 2, 21600},
      {"a lower revision", HttpServer::Answer(200, "REGEXID3"),
       HttpServer::Answer(200, DefinitionText("3", {{"DVLN1", "cheap"}})),
       "* Downloader: Found a new regex definition file (server 3, local 5).\n"
       "* Downloader: Downloaded and installed regex definition file revision 3.\n",
       "3", "DVLN1", true, 2, 21600},
      {"an md5 in capitals", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(200, DefinitionText("7", {{"DVLN1", "cheap"}}, true)),
       found + "* Regex definition file md5 error. Will try again in one hour.\n", "5", "OLD", true,
       2, 3600},
      {"a file request that fails", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(500, file7), found + kFileError, "5", "OLD", true, 2, 3600},
      {"a file that does not parse", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(200, "{version = 7; serverregex = ("),
       found + "* Regex definition file parse error. Will try again in one hour.\n", "5", "OLD",
       true, 2, 3600},
      // Small in bytes, but past the bound of values a file may hold once parsed.
      {"a file of too many values", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(
           200, "{version = 7; serverregex = (" + ManyValues(kMaxDefinitionFileNodes) + "());}"),
       found + "* Regex definition file too large (more than " +
           std::to_string(kMaxDefinitionFileNodes) + " values). Will try again in one hour.\n",
       "5", "OLD", true, 2, 3600},
      {"a file without version", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(200, DefinitionText("", {{"DVLN1", "cheap"}})),
       found + "* Regex definition file version parse error. Will try again in one hour.\n", "5",
       "OLD", true, 2, 3600},
      {"a file of version 0", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(200, DefinitionText("0", {{"DVLN1", "cheap"}})),
       found + "* Regex definition file version parse error. Will try again in one hour.\n", "5",
       "OLD", true, 2, 3600},
      // A pattern the regular-expression library refuses is left out; the rest installs.
      {"a file with a bad pattern", HttpServer::Answer(200, "REGEXID7"),
       HttpServer::Answer(
           200, DefinitionText(
                    "7", {{"DVLN1", "cheap"}, {"DVLN2", "pills ([a-z]"}, {"DVLN3", "viagra"}})),
       found + "* Downloader: Regex error, the downloaded regex named 'DVLN2' is invalid and was "
               "skipped. Error at position 12\n"
               "* Downloader: Downloaded and installed regex definition file revision 7.\n",
       "7", "DVLN1,DVLN3", true, 2, 21600},
  };
  Settings& settings = app_.GetSettings();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores revision 5, rule OLD and "hasserverregex" NO, so each case starts from the same
    // installed state.
    Set({{"serverregexversion", "5"},
         {"hasserverregex", "NO"},
         {"serverregex", "({name = OLD; regex = old; value = 1;})"}});
    // The service keeps every request it has received, so each case counts only those after this
    // mark.
    const std::size_t before = service_->Requests().size();
    Script(c.revision, c.file);
    // Moves 100000 s forward, past any next check the previous case scheduled. Each attempt gets
    // its own time, so lastAttempt == now_ proves this attempt wrote it.
    now_ += 100000;
    EXPECT_EQ(Log([&] { app_.GetDefinitionUpdater().UpdateDefinitions(); }), c.log);
    EXPECT_EQ(settings.GetString("serverregexversion"), c.version);
    EXPECT_EQ(Installed(), c.rules);
    EXPECT_EQ(settings.GetBool("hasserverregex"), c.revision_seen);
    EXPECT_EQ(app_.GetDefinitionUpdater().GetNextDefinitionCheck(), now_ + c.next);
    // The pages' record: the attempt, and its failure with the text that was logged.
    const DefinitionUpdateStatus status = app_.GetDefinitionUpdater().LastDefinitionUpdate();
    EXPECT_EQ(status.lastAttempt, now_);
    // Cases whose next check equals kDefinitionCheckInterval are treated as successes; all others
    // as failures.
    if (c.next == kDefinitionCheckInterval) {
      EXPECT_EQ(status.lastSuccess, now_);
    } else {
      EXPECT_EQ(status.lastFailure, now_);
      // A failure must not also stamp lastSuccess with this attempt's time.
      EXPECT_NE(status.lastSuccess, now_);
      // The stored failure is the last logged line without "* " and its newline. In "an answer
      // past its bound" that is the kVersionError line, not the HTTPS line before it.
      EXPECT_EQ("* " + status.failure + "\n", c.log.substr(c.log.rfind("* "))) << status.failure;
    }
    const std::vector<HttpRequest> requests = service_->Requests();
    // ASSERT stops the case before indexing past the requests received.
    ASSERT_EQ(requests.size() - before, c.requests);
    EXPECT_TRUE(requests[before].tls);
    EXPECT_EQ(requests[before].method, "GET");
    EXPECT_EQ(requests[before].target, "/products/tarnquill/REGEXID" + query_);
    if (c.requests == 2) {
      // With both reports off the file is fetched with a GET.
      EXPECT_EQ(requests[before + 1].method, "GET");
      EXPECT_EQ(requests[before + 1].target, "/products/tarnquill/REGEX" + query_);
    }
  }
}

TEST_F(DefinitionUpdaterTest, InstalledRulesAreSavedAndKeepTheAdministratorsSwitchedOffRules) {
  // DVLN1 and DVLN9 are switched off by the administrator. DVLN2 says NO explicitly, and DVLN3 has
  // no key.
  Set({{"serverregex",
        "({name = DVLN1; regex = a; disabled = YES;}, {name = DVLN2; regex = b; disabled = NO;},"
        " {name = DVLN3; regex = c;}, {name = DVLN9; regex = z; disabled = YES;})"}});
  // DVLN9 was renamed by the service: its new name starts switched on.
  Script(
      HttpServer::Answer(200, "REGEXID8"),
      HttpServer::Answer(
          200,
          DefinitionText(
              "8", {{"DVLN1", "a1"}, {"DVLN2", "b1"}, {"DVLN3", "c1", "YES"}, {"DVLN10", "z1"}})));
  Log([&] { app_.GetDefinitionUpdater().UpdateDefinitions(); });
  // DVLN1 keeps its switch-off by name. DVLN3 arrives switched off from the service and stays so.
  // DVLN10 is a new name and starts switched on.
  EXPECT_EQ(Installed(), "DVLN1-,DVLN2,DVLN3-,DVLN10");

  // Saved with the keep-time flag: the next settings check applies the new rules.
  const DataSet file = DataSet::FromFile(base_ / "data/tarnquill.settings");
  EXPECT_EQ(file->dictionary["serverregexversion"]->text, "8");
  EXPECT_EQ(RuleNames(file->dictionary["serverregex"]), "DVLN1-,DVLN2,DVLN3-,DVLN10");
  Settings& settings = app_.GetSettings();
  // Load rereads the saved file, so the matches below come from what was written.
  ASSERT_TRUE(settings.Load());
  const auto rules = settings.RegexRules();
  // DVLN10 and DVLN2 match, DVLN1 is switched off, DVLN9 is gone.
  for (const auto& [line, expected] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"z1", {"DVLN10"}}, {"a1", {}}, {"b1", {"DVLN2"}}, {"z", {}}}) {
    // met and score are fresh for each line, so one line's matches never carry into the next.
    RegexMatches met;
    double score = 0;
    rules->Match(line, met, score);
    EXPECT_EQ(met.matched, expected) << line;
  }
}

TEST_F(DefinitionUpdaterTest, ASettingsFileThatCannotBeWrittenKeepsTheInstalledRules) {
  Script(HttpServer::Answer(200, "REGEXID7"),
         HttpServer::Answer(200, DefinitionText("7", {{"DVLN1", "cheap"}})));
  // The data folder becomes a plain file: no write below it can succeed, whoever runs the test.
  std::filesystem::rename(base_ / "data", base_ / "data.moved");
  base_.Write("data", "not a folder");
  const std::string log = Log([&] { app_.GetDefinitionUpdater().UpdateDefinitions(); });
  EXPECT_NE(log.find("* Unable to save the regex definition file. Will try again in one hour.\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Downloaded and installed"), std::string::npos);
  // The revision and rules stay as they were: nothing is installed unless it was saved.
  EXPECT_EQ(app_.GetSettings().GetString("serverregexversion"), "5");
  EXPECT_EQ(Installed(), "OLD");
  EXPECT_EQ(app_.GetDefinitionUpdater().GetNextDefinitionCheck(), now_ + 3600);
  // The EXPECTs above do not stop the test, so the folder is always put back for TearDown.
  std::filesystem::remove(base_ / "data");
  std::filesystem::rename(base_ / "data.moved", base_ / "data");
}

TEST_F(DefinitionUpdaterTest, AnInvalidHostSettingIsLoggedAndRetried) {
  // A host value with a path is refused before any connection is made.
  Set({{kUpdateHostKey, "mirror.example/evil"}});
  EXPECT_EQ(Log([&] { app_.GetDefinitionUpdater().UpdateDefinitions(); }),
            "* Downloader: ERROR: Invalid update host \"mirror.example/evil\". Will try again in "
            "one hour.\n");
  EXPECT_EQ(app_.GetDefinitionUpdater().GetNextDefinitionCheck(), now_ + 3600);
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_EQ(app_.GetDefinitionUpdater().LastDefinitionUpdate().lastFailure, now_);
  // The stored failure leaves out the "* Downloader: " prefix that the log line carries.
  EXPECT_EQ(app_.GetDefinitionUpdater().LastDefinitionUpdate().failure,
            "ERROR: Invalid update host \"mirror.example/evil\". Will try again in one hour.");
}

// ---- the usage report ----

void SetReportCounters(const std::map<std::string, std::string>& usage) {
  // Writes scanned 10, spam 4 and the given per-rule counts into the totals, under the statistics
  // mutex.
  kel::MutexLock lock(StatisticsMutex());
  const DataSet totals = SStatistics::Instance().Counters(SStatistics::kTotals);
  counters::WriteNumber(totals, "scannedcount_report", 10);
  counters::WriteNumber(totals, "spamcount_report", 4);
  const DataSet dictionary(DataSet::DICTIONARY);
  for (const auto& [name, count] : usage) dictionary->dictionary[name] = DataSet(count);
  counters::Write(totals, "regexusage_report", dictionary);
}

// "scannedcount_report, spamcount_report, name=count..." of the totals.
std::string ReportCounters() {
  // Prints the scanned and spam totals, then the usage entries sorted by name. With
  // SetReportCounters(usage) this gives "10,4,DVLN1=3,DVLN2=0,GONE=4,MINE=2". The usage entry must
  // already exist.
  kel::MutexLock lock(StatisticsMutex());
  const DataSet totals = SStatistics::Instance().Counters(SStatistics::kTotals);
  std::string text = std::to_string(counters::Read(totals, "scannedcount_report")) + "," +
                     std::to_string(counters::Read(totals, "spamcount_report"));
  std::map<std::string, std::string> sorted;
  const DataSet* usage = counters::Find(totals, "regexusage_report");
  for (const auto& entry : (*usage)->dictionary) sorted[entry.first] = entry.second->text;
  for (const auto& [name, count] : sorted) text += "," + name + "=" + count;
  return text;
}

TEST_F(DefinitionUpdaterTest, TheUsageReportTravelsWithTheFileRequest) {
  // A plain HTTP server with one queued answer, used as the redirect target. The test ends by
  // checking it received nothing.
  testsupport::HttpServer plain(std::vector<std::string>{HttpServer::Answer(200, "")});
  const std::string file = HttpServer::Answer(200, DefinitionText("7", {{"DVLN1", "cheap"}}));
  const std::map<std::string, std::string> usage = {
      {"DVLN1", "3"}, {"DVLN2", "0"}, {"MINE", "2"}, {"GONE", "4"}};
  struct Case {
    const char* what;
    const char* report_server;
    const char* report_user;
    std::map<std::string, std::string> usage;
    std::string answer;       // the service's answer to the file request
    bool counted_during;      // a message matching DVLN1 is counted while the request runs
    const char* method;       // of the file request
    std::string server_part;  // the "serverregex" part inflated; "-" when missing
    std::string user_part;    // the "userregex" part inflated; "-" when missing
    const char* counters;     // afterwards
  };
  // A successful POST resets the totals to "0,0", while GET, a refused answer and a redirect keep
  // them. In "counted meanwhile", scanned goes from 10 to 11 during the request and DVLN1 from 3
  // to 4. Subtracting the reported 10 and 3 leaves "1,0,DVLN1=1".
  const Case cases[] = {
      {"both reports off", "NO", "NO", usage, file, false, "GET", "-", "-",
       "10,4,DVLN1=3,DVLN2=0,GONE=4,MINE=2"},
      {"server rules only", "YES", "NO", usage, file, false, "POST", "{DVLN1 = 3;}", "-", "0,0"},
      {"both", "YES", "YES", usage, file, false, "POST", "{DVLN1 = 3;}",
       "{MINE = {count = 2;nocase = YES;regex = \"m[iy]ne\";value = 0.25;};}", "0,0"},
      {"nothing matched since the last report",
       "YES",
       "YES",
       {},
       file,
       false,
       "POST",
       "{}",
       "-",
       "0,0"},
      // Messages counted while the report travels are kept for the next one.
      {"counted meanwhile", "YES", "YES", usage, file, true, "POST", "{DVLN1 = 3;}",
       "{MINE = {count = 2;nocase = YES;regex = \"m[iy]ne\";value = 0.25;};}", "1,0,DVLN1=1"},
      // A report the service did not take is sent again with the next one.
      {"refused", "YES", "NO", usage, HttpServer::Answer(500, "busy"), false, "POST",
       "{DVLN1 = 3;}", "-", "10,4,DVLN1=3,DVLN2=0,GONE=4,MINE=2"},
      // Never in the clear: a redirect to "http://" is refused before anything is sent there.
      {"redirected to http", "YES", "YES", usage,
       "HTTP/1.1 302 Found\r\nLocation: " + plain.Url("/report") + "\r\nContent-Length: 0\r\n\r\n",
       false, "POST", "{DVLN1 = 3;}",
       "{MINE = {count = 2;nocase = YES;regex = \"m[iy]ne\";value = 0.25;};}",
       "10,4,DVLN1=3,DVLN2=0,GONE=4,MINE=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two installed server rules and one user rule, with the report switches taken from the case.
    Set({{"serverregexversion", "5"},
         {"serverregex", "({name = DVLN1; regex = cheap;}, {name = DVLN2; regex = pills;})"},
         {"userregex", "({name = MINE; regex = \"m[iy]ne\"; value = 0.25; nocase = YES;})"},
         {"reportserverregexusage", c.report_server},
         {"reportuserregexusage", c.report_user}});
    SetReportCounters(c.usage);
    // The hook runs inside the file request, after the report has been taken and before the answer
    // arrives.
    Script(HttpServer::Answer(200, "REGEXID7"), c.answer, [&c] {
      if (!c.counted_during) return;
      SStatistics::Instance().RecordRegexMatches({"DVLN1"});
      kel::MutexLock lock(StatisticsMutex());
      const DataSet totals = SStatistics::Instance().Counters(SStatistics::kTotals);
      counters::WriteNumber(totals, "scannedcount_report", 11);
    });
    const std::size_t before = service_->Requests().size();
    const std::string log = Log([&] { app_.GetDefinitionUpdater().UpdateDefinitions(); });
    const std::vector<HttpRequest> requests = service_->Requests();
    // One revision request and one file request; the file request is the last.
    ASSERT_EQ(requests.size(), before + 2);
    const HttpRequest& request = requests.back();
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, "/products/tarnquill/REGEX" + query_);
    const std::map<std::string, std::string> fields = FormFields(request);
    // A POST carries the scanned and spam totals as plain fields next to the deflated parts.
    if (std::string(c.method) == "POST") {
      EXPECT_EQ(fields.at("scannedcount"), "10");
      EXPECT_EQ(fields.at("spamcount"), "4");
    }
    const auto part = [&](const char* name) {
      const auto found = fields.find(name);
      if (found == fields.end()) return std::string("-");
      // Compared in the one-line form: the multi-line printer's layout is not the point here.
      // Sent in the multi-line form; compared in the one-line form.
      const DataSet value = DataSet::FromString(Inflate(found->second));
      // The sent text must equal the multi-line printer's output for the parsed value.
      EXPECT_EQ(Inflate(found->second), DataSet::ToString(value, true));
      return DataSet::ToString(value, false);
    };
    EXPECT_EQ(part("serverregex"), c.server_part);
    EXPECT_EQ(part("userregex"), c.user_part);
    // A GET has no form, so FormFields finds no boundary and returns nothing. A POST has the two
    // totals plus one field for each part sent.
    EXPECT_EQ(fields.size(), std::string(c.method) == "POST"
                                 ? 2u + (c.server_part != "-") + (c.user_part != "-")
                                 : 0u);
    EXPECT_EQ(ReportCounters(), c.counters);
    if (c.answer == file) {
      EXPECT_EQ(app_.GetSettings().GetString("serverregexversion"), "7");
    } else {
      // When the answer is not the file, the failure must show up as the file-request error.
      EXPECT_NE(log.find(kFileError), std::string::npos) << log;
    }
  }
  EXPECT_TRUE(plain.Requests().empty());
}

TEST(DefinitionRequests, TheDomainIsEncodedAndTheDigestTakesItAsItIs) {
  // The domain holds "&", "=" and a space; they are sent as %26, %3D and %20. The digest is taken
  // over the raw, unencoded domain.
  const std::string domain = "a&md5=0 b.example";
  EXPECT_EQ(
      RevisionRequestPath(domain),
      "/products/tarnquill/REGEXID?domain=a%26md5%3D0%20b.example&md5=" + RequestDigest(domain));
  EXPECT_EQ(
      DefinitionFileRequestPath(domain),
      "/products/tarnquill/REGEX?domain=a%26md5%3D0%20b.example&md5=" + RequestDigest(domain));
}

TEST(DeflateText, IsOneZlibStreamAsZlibWritesItAtLevelSix) {
  // Covers empty text, a short report, a long run of repeats and binary bytes. The explicit length
  // 9 keeps the leading NUL in the last string.
  const std::string texts[] = {"", "{DVLN1 = 3;}", std::string(5000, 'x') + "tail",
                               std::string("\0\xff binary", 9)};
  for (const std::string& text : texts) {
    const std::string compressed = DeflateText(text);
    // compressBound gives compress2 room for the worst case; the buffer is then cut to the size
    // written.
    std::string expected(compressBound(static_cast<uLong>(text.size())), '\0');
    uLongf size = static_cast<uLongf>(expected.size());
    ASSERT_EQ(
        compress2(reinterpret_cast<Bytef*>(expected.data()), &size,
                  reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()), 6),
        Z_OK);
    expected.resize(size);
    // Compared byte for byte with zlib's own level-6 output, then checked to round-trip.
    EXPECT_EQ(compressed, expected);
    EXPECT_EQ(Inflate(compressed), text);
  }
}

// ---- the thread body and its schedule ----

TEST_F(DefinitionUpdaterTest, TheThreadTriesWhenDueEveryFifteenSeconds) {
  // An answer of "error" makes the first attempt fail with kVersionError.
  Script(HttpServer::Answer(200, "error"));
  int steps = 0;
  // When set, the next clock read throws once, to show a failing attempt does not end the thread.
  std::atomic<bool> clock_fails{false};
  std::vector<std::string> failures;
  const auto requests = [this] { return service_->Requests().size(); };
  // Records a failed check with its step number; all are reported together after the thread
  // returns.
  const auto expect = [&](bool condition, const char* what) {
    if (!condition) failures.push_back(std::to_string(steps) + ": " + what);
  };
  SetDefinitionUpdaterClock(
      [&]() -> std::int64_t {
        // exchange(false) clears the flag, so only one read throws.
        if (clock_fails.exchange(false)) throw std::runtime_error("clock stopped");
        return now_.load();
      },
      [&](std::chrono::milliseconds step) {
        expect(step == std::chrono::milliseconds(250), "a step of 250 ms");
        switch (++steps) {
          case 59:
            expect(requests() == 0, "nothing before 15 seconds");
            break;
          case 61:
            // The first attempt failed: the next one is an hour later.
            expect(requests() == 1, "the first attempt at 15 seconds");
            expect(app_.GetDefinitionUpdater().GetNextDefinitionCheck() == now_ + 3600,
                   "retry after an hour");
            // Lands exactly on the next check time. Step 121 shows that is not yet due; one second
            // more is.
            now_ += 3600;  // due only once the time is past the next check
            // REGEXID5 equals the installed revision, so the next attempt succeeds with a single
            // request.
            Script(HttpServer::Answer(200, "REGEXID5"));
            break;
          case 121:
            expect(requests() == 1, "not due at the hour itself");
            now_ += 1;
            break;
          case 181:
            expect(requests() == 2, "the second attempt");
            expect(app_.GetDefinitionUpdater().GetNextDefinitionCheck() == now_ + 21600,
                   "next check after 6 hours");
            // Past the 21600 s check, but with updates switched off no attempt may start.
            now_ += 21601;
            testsupport::SetSetting(app_.GetSettings(), "updateserverregex", "NO");
            break;
          case 241:
            expect(requests() == 2, "no attempt while switched off");
            testsupport::SetSetting(app_.GetSettings(), "updateserverregex", "YES");
            break;
          case 301:
            expect(requests() == 3, "an attempt once switched on again");
            // The upgrade page asks for an attempt at the next tick; this one fails inside
            // (after the rules were installed), which must not end the thread.
            app_.GetDefinitionUpdater().ScheduleDefinitionCheck();
            // This round makes two requests, and its file hook makes the next clock read throw
            // after revision 9 was installed. The log shows the install line and then the failure
            // line.
            Script(HttpServer::Answer(200, "REGEXID9"),
                   HttpServer::Answer(200, DefinitionText("9", {{"DVLN1", "cheap"}})),
                   [&] { clock_fails = true; });
            break;
          case 361:
            // Two more requests than at step 301: one revision and one file request from the
            // forced attempt.
            expect(requests() == 5, "an attempt at the tick after the request");
            expect(app_.GetDefinitionUpdater().GetNextDefinitionCheck() == now_ + 3600,
                   "an hour after a failure");
            // Quitting ends the loop. Step 361 being the last shows the flag is read after every
            // step.
            app_.State().SetQuitting();
            break;
          default:
            break;
        }
      });
  const std::string log = Log([&] { app_.GetDefinitionUpdater().RunDefinitionUpdater(); });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(steps, 361);  // the flag is looked at after every step
  // Only the first attempt and the forced attempt log anything: the two attempts at revision 5 log
  // nothing.
  EXPECT_EQ(log,
            "* Downloader: Starting definition updater in 15 seconds.\n" +
                std::string(kVersionError) +
                "* Downloader: Found a new regex definition file (server 9, local 5).\n"
                "* Downloader: Downloaded and installed regex definition file revision 9.\n"
                "* Downloader: ERROR: Regex definition update failed (clock stopped). Will try "
                "again in one hour.\n");
}

TEST_F(DefinitionUpdaterTest, TheThreadEndsInUpgradeModeToo) {
  int steps = 0;
  // Upgrade mode is set at step 10, well before the 60-step start delay ends.
  SetDefinitionUpdaterClock(nullptr, [&](std::chrono::milliseconds) {
    if (++steps == 10) app_.State().SetUpgradeMode();
  });
  Log([&] { app_.GetDefinitionUpdater().RunDefinitionUpdater(); });
  EXPECT_EQ(steps, 10);
  // The thread ended before its first attempt, so the service received no request.
  EXPECT_TRUE(service_->Requests().empty());
}

}  // namespace
