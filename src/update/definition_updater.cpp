// The rule-definition updater: the thread body, one attempt, the checks of the service's answers
// and the usage report.
#include "update/definition_updater.h"

#include <zlib.h>

#include <boost/regex.hpp>
#include <limits>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>

#include "bigint/md5.h"
#include "cgp/domain_helpers.h"
#include "core/fetch_url.h"
#include "core/process_state.h"
#include "core/regex_rules.h"
#include "core/settings.h"
#include "core/update_service.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "stats/counters.h"
#include "stats/statistics.h"

namespace {

using cgp::DataSet;

// Paths of the two requests made of the update service: the revision number is asked first, and
// the definition file only when that revision differs from the installed one.
constexpr char kRevisionPath[] = "/products/tarnquill/REGEXID";
constexpr char kDefinitionFilePath[] = "/products/tarnquill/REGEX";
// The text a revision answer must begin with; the decimal revision follows it directly, as
// ParseRevisionAnswer reads it.
constexpr char kRevisionPrefix[] = "REGEXID";
// zlib's output is taken in pieces of this size.
constexpr std::size_t kDeflateChunk = 256;

// Guards updater_clock and updater_sleep, which SetDefinitionUpdaterClock can replace while the
// updater thread runs; Now and Sleep copy them under the lock and call the copies outside it, so a
// long sleep never holds the mutex.
std::mutex clock_mutex;
kel::Clock updater_clock;
DefinitionUpdaterSleep updater_sleep;

// The current time by the clock set through SetDefinitionUpdaterClock, taken from a copy made
// under the lock.
std::int64_t Now() {
  kel::Clock now;
  {
    std::lock_guard<std::mutex> lock(clock_mutex);
    now = updater_clock;
  }
  return kel::ClockNow(now);
}

// Uses the installed sleep function when one is set, otherwise the thread itself sleeps for the
// duration.
void Sleep(std::chrono::milliseconds duration) {
  DefinitionUpdaterSleep sleep;
  {
    std::lock_guard<std::mutex> lock(clock_mutex);
    sleep = updater_sleep;
  }
  if (sleep) {
    sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// The decimal number at the start of text (digits only, no sign or blank); 0 when there is none
// or it does not fit 64 bits.
std::uint64_t LeadingNumber(const std::string& text, std::size_t start = 0) {
  // Digits are read from start until the first non-digit, so "12ab" gives 12, and "", "ab" or a
  // start past the end give 0.
  std::uint64_t value = 0;
  for (std::size_t i = start; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Stops before value * 10 + digit would pass the 64-bit maximum 18446744073709551615: with
    // value 1844674407370955161 and digit 6, (max - 6) / 10 is 1844674407370955160, which value
    // exceeds, so the whole number reads as 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The entry of a dictionary value; null when missing or when value is no dictionary.
const DataSet* Entry(const DataSet& value, const char* key) {
  if (value.IsNull() || value->type != DataSet::DICTIONARY) return nullptr;
  const auto found = value->dictionary.find(key);
  // A null entry counts as missing, so every pointer returned can be dereferenced without a
  // further test.
  return found == value->dictionary.end() || found->second.IsNull() ? nullptr : &found->second;
}

std::string EntryText(const DataSet& value, const char* key) {
  const DataSet* entry = Entry(value, key);
  // A missing entry gives an empty string, so callers can compare or parse the result without a
  // null test.
  return entry != nullptr ? (*entry)->text : std::string();
}

bool IsArray(const DataSet& value) { return !value.IsNull() && value->type == DataSet::ARRAY; }

// A GET (parts null) or POST of the update service into text, at most limit bytes.
int Download(const Settings& settings, const std::string& url, const kel::Downloader::Parts* parts,
             std::size_t limit, std::string& text) {
  // Going past the limit throws kel::ProtocolException, which the stream passes on (its
  // exceptions include badbit), so a service that sends without end fails the request instead
  // of filling memory.
  std::stringbuf buffer;
  CappedSink sink(buffer, limit);
  std::ostream body(&sink);
  body.exceptions(std::ios::badbit);
  const int status =
      parts != nullptr ? PostUrl(settings, url, *parts, body) : FetchUrl(settings, url, body);
  // The body is copied out only when no exception was thrown; callers look at the status before
  // the text.
  text = buffer.str();
  return status;
}

// A usage dictionary (rule name -> count) in the multi-line data syntax, compressed.
std::string CompressedValue(const DataSet& value) {
  return DeflateText(DataSet::ToString(value, true));
}

// The administrator's rule fields the usage report carries.
struct UserRuleFields {
  std::string regex;
  std::string value;
  std::string nocase;
};

// Logs why an attempt failed and keeps the text for the pages; false, the attempt's result.
bool Failed(std::string& failure, std::string text) {
  kel::logline() << text;
  failure = std::move(text);
  return false;
}

// Steps of one attempt after the service's URLs are known; true when the installed revision is
// current afterwards, else false with the failure logged and in failure.
bool FetchAndInstall(Settings& settings, SStatistics& statistics, const std::string& revision_url,
                     const std::string& file_url, std::string& failure) {
  std::string answer;
  int status = 0;
  try {
    status = Download(settings, revision_url, nullptr, kMaxRevisionAnswerSize, answer);
  } catch (const kel::SocketException&) {
    status = 0;
  }
  // A status of 0 also stands for a socket failure. An answer starting with "error" fails even
  // with status 200 (rfind at position 0 tests only the prefix).
  if (status != 200 || answer.rfind("error", 0) == 0) {
    return Failed(failure,
                  "ERROR: Unable to fetch the current regex definition version number. Will "
                  "try again in one hour.");
  }
  // 0 covers a missing prefix as well as a number that is absent or too large, so both end in the
  // same failure.
  const std::uint64_t served = ParseRevisionAnswer(answer);
  if (served == 0) {
    return Failed(failure,
                  "Current regex definition file unavailable or remote server error. Will "
                  "try again in one hour.");
  }
  // In memory until the definitions' commit below, or another save, writes it; applied with them.
  if (!settings.GetBool("hasserverregex")) {
    SettingsEdit served_edit = settings.Edit();
    served_edit.SetString("hasserverregex", "YES");
    settings.Commit(served_edit, CommitMode::kStore);
  }
  // A stored version that is not a number reads as 0. Any served revision that differs, lower ones
  // included, leads to a download, because only equality is tested.
  const std::uint64_t local =
      LeadingNumber(settings.Read<DefinitionUpdaterOptions>().serverregexversion);
  // Equal revisions: there is nothing to fetch, and the attempt counts as a success.
  if (served == local) return true;
  kel::logline("Downloader") << "Found a new regex definition file (server " << served << ", local "
                             << local << ").";

  std::string text;
  kel::Downloader::Parts parts;
  // Filled by BuildRegexUsageReport with the counts it put into parts, so that only those are
  // subtracted after the service accepts them.
  RegexUsageSnapshot taken;
  try {
    // With either usage report enabled, the file is requested by a POST that carries the report;
    // otherwise by a plain GET.
    if (BuildRegexUsageReport(settings, statistics, parts, &taken)) {
      status = Download(settings, file_url, &parts, kMaxDefinitionFileSize, text);
      // Only a report the service took is taken off the counters; a failed one is sent again
      // with the next.
      if (status == 200) SubtractReportedUsage(statistics, taken);
    } else {
      status = Download(settings, file_url, nullptr, kMaxDefinitionFileSize, text);
    }
  } catch (const kel::SocketException&) {
    status = 0;
  }
  if (status != 200) {
    return Failed(failure,
                  "ERROR: Unable to fetch the current regex definition file. Will try again "
                  "in one hour.");
  }

  DefinitionFile file;
  // Each error returns before the settings are edited, so a bad file leaves the installed rules
  // and version as they were.
  switch (ReadDefinitionFile(text, file)) {
    case DefinitionFileError::kParse:
      return Failed(failure, "Regex definition file parse error. Will try again in one hour.");
    case DefinitionFileError::kTooLarge:
      return Failed(failure, "Regex definition file too large (more than " +
                                 std::to_string(kMaxDefinitionFileNodes) +
                                 " values). Will try again in one hour.");
    case DefinitionFileError::kVersion:
      return Failed(failure,
                    "Regex definition file version parse error. Will try again in one hour.");
    case DefinitionFileError::kMd5:
      return Failed(failure, "Regex definition file md5 error. Will try again in one hour.");
    case DefinitionFileError::kNone:
      break;
  }
  // A rule whose pattern cannot be compiled would be left out at every apply; it is left out
  // here, once, with a line, and the rest of the file is installed.
  std::vector<RefusedRule> refused;
  const DataSet rules = DropInvalidRules(file.rules, refused);
  for (const RefusedRule& rule : refused) {
    kel::logline("Downloader") << "Regex error, the downloaded regex named '" << rule.name
                               << "' is invalid and was skipped. Error at position "
                               << rule.position;
  }

  {
    SettingsEdit edit = settings.Edit();
    // Taken before the edit changes the value, so that a failed commit writes back the same marker
    // used for a default value instead of a copy of the rules.
    const bool was_default = edit.IsDefault("serverregex");
    // The installed rules and version are copied out before the edit replaces them, so the
    // rollback below still has them.
    const DefinitionUpdaterOptions read = edit.Read<DefinitionUpdaterOptions>();
    const DataSet& installed = read.serverregex;
    const std::string& installed_version = read.serverregexversion;
    // Rules disabled in the installed set stay disabled in the new set, matched by name.
    CarryDisabledRules(installed, rules);
    edit.SetValue("serverregex", rules);
    edit.SetString("serverregexversion", std::to_string(file.version));
    // kReload makes the new rules take effect; the rollback only stores, because the rules in use
    // were never replaced.
    if (!settings.Commit(edit, CommitMode::kReload)) {
      // The rules in use stay the installed ones, and the next attempt downloads again.
      SettingsEdit back = settings.Edit();
      if (was_default) {
        back.SetString("serverregex", "-1");
      } else {
        back.SetValue("serverregex", installed);
      }
      back.SetString("serverregexversion", installed_version);
      // The rollback's own result is not checked; the attempt is reported as failed in either
      // case.
      settings.Commit(back, CommitMode::kStore);
      return Failed(failure,
                    "Unable to save the regex definition file. Will try again in one hour.");
    }
  }
  kel::logline("Downloader") << "Downloaded and installed regex definition file revision "
                             << file.version << ".";
  return true;
}

}  // namespace

// Returns a copy taken under the lock, so callers never see a half-written status.
DefinitionUpdateStatus DefinitionUpdater::LastDefinitionUpdate() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  return status_;
}

// A success does not clear an earlier failure: lastFailure and failure keep the last failed
// attempt, and comparing lastSuccess with lastFailure shows which one came later.
void DefinitionUpdater::NoteDefinitionUpdate(std::int64_t when, const std::string& failure) {
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_.lastAttempt = when;
  if (failure.empty()) {
    status_.lastSuccess = when;
  } else {
    status_.lastFailure = when;
    status_.failure = failure;
  }
}

// Both values are replaced together under the mutex that Now and Sleep use to read them.
void SetDefinitionUpdaterClock(kel::Clock now, DefinitionUpdaterSleep sleep) {
  std::lock_guard<std::mutex> lock(clock_mutex);
  updater_clock = std::move(now);
  updater_sleep = std::move(sleep);
}

// The domain is URL-encoded and followed by its digest, both passed as query parameters.
std::string RevisionRequestPath(const std::string& domain) {
  return std::string(kRevisionPath) + "?domain=" + UrlEncode(domain) +
         "&md5=" + RequestDigest(domain);
}

std::string DefinitionFileRequestPath(const std::string& domain) {
  return std::string(kDefinitionFilePath) + "?domain=" + UrlEncode(domain) +
         "&md5=" + RequestDigest(domain);
}

std::uint64_t ParseRevisionAnswer(const std::string& answer) {
  // sizeof counts the terminating zero, hence the - 1. The size test requires at least one byte
  // after the prefix.
  const std::size_t prefix = sizeof kRevisionPrefix - 1;
  if (answer.size() <= prefix || answer.compare(0, prefix, kRevisionPrefix) != 0) return 0;
  // Example: "REGEXID123" gives 123, while "REGEXID", "REGEXIDabc" and "VERSION5" all give 0.
  return LeadingNumber(answer, prefix);
}

DefinitionFileError ReadDefinitionFile(const std::string& text, DefinitionFile& file) {
  bool too_large = false;
  // The node bound is checked before parsing is judged, so an oversized file is reported as too
  // large even when it is also malformed.
  const DataSet value = DataSet::FromStringBounded(text, kMaxDefinitionFileNodes, too_large);
  if (too_large) return DefinitionFileError::kTooLarge;
  if (value.IsNull() || value->type == DataSet::EMPTY) return DefinitionFileError::kParse;
  file.version = LeadingNumber(EntryText(value, "version"));
  if (file.version == 0) return DefinitionFileError::kVersion;
  const DataSet* rules = Entry(value, "serverregex");
  // A missing rules entry, or one that is not an array, becomes an empty array, which must still
  // match the file's digest.
  file.rules = rules != nullptr && IsArray(*rules) ? *rules : DataSet(DataSet::ARRAY);
  MD5 md5;
  // The digest covers the name and regex of each rule, in file order, and no other field of a
  // rule.
  for (const DataSet& rule : file.rules->array) {
    md5.UpdateString(EntryText(rule, "name"));
    md5.UpdateString(EntryText(rule, "regex"));
  }
  // Exact comparison: the service writes the digest in lower case.
  if (MD5ToHex(md5.Finalize()) != EntryText(value, "md5")) return DefinitionFileError::kMd5;
  return DefinitionFileError::kNone;
}

DataSet DropInvalidRules(const DataSet& rules, std::vector<RefusedRule>& refused) {
  DataSet kept(DataSet::ARRAY);
  if (!IsArray(rules)) return kept;
  for (const DataSet& rule : rules->array) {
    const std::string pattern = EntryText(rule, "regex");
    // A rule with an empty or missing regex is kept without being compiled.
    if (!pattern.empty()) {
      const DataSet* nocase = Entry(rule, "nocase");
      try {
        // Compiled as the settings apply compiles it; the score and flags do not matter here.
        RegexRule(EntryText(rule, "name"), pattern, 0, nocase != nullptr && (*nocase)->GetBool(),
                  true, true);
      } catch (const boost::regex_error& e) {
        // position is where the regex library found the error, reported in the log line written by
        // the caller.
        refused.push_back({EntryText(rule, "name"), e.position()});
        continue;
      }
    }
    kept->array.push_back(rule);
  }
  return kept;
}

// The new rules are changed in place through their handles, even though they are taken as const
// references.
void CarryDisabledRules(const DataSet& installed, const DataSet& rules) {
  if (!IsArray(installed) || !IsArray(rules)) return;
  std::set<std::string> disabled;
  for (const DataSet& rule : installed->array) {
    const DataSet* flag = Entry(rule, "disabled");
    // A name disabled once in the installed set disables every new rule with that name.
    if (flag != nullptr && (*flag)->GetBool()) disabled.insert(EntryText(rule, "name"));
  }
  for (const DataSet& rule : rules->array) {
    if (rule.IsNull() || rule->type != DataSet::DICTIONARY) continue;
    if (disabled.count(EntryText(rule, "name")) != 0) rule->dictionary["disabled"] = DataSet("YES");
  }
}

// Returns false with parts untouched when neither report is enabled, and the caller then fetches
// the file by a plain GET.
bool BuildRegexUsageReport(const Settings& settings, SStatistics& statistics,
                           kel::Downloader::Parts& parts, RegexUsageSnapshot* taken) {
  bool report_server = false;
  bool report_user = false;
  std::set<std::string> server_rules;
  std::map<std::string, UserRuleFields> user_rules;
  {
    const DefinitionUpdaterOptions read = settings.Read<DefinitionUpdaterOptions>();
    report_server = read.reportserverregexusage;
    report_user = read.reportuserregexusage;
    if (!report_server && !report_user) return false;
    const DataSet& server = read.serverregex;
    if (IsArray(server)) {
      for (const DataSet& rule : server->array) server_rules.insert(EntryText(rule, "name"));
    }
    const DataSet& user = read.userregex;
    if (IsArray(user)) {
      for (const DataSet& rule : user->array) {
        // emplace keeps the first rule when two user rules share a name.
        user_rules.emplace(EntryText(rule, "name"),
                           UserRuleFields{EntryText(rule, "regex"), EntryText(rule, "value"),
                                          EntryText(rule, "nocase")});
      }
    }
  }

  // Copied under the statistics lock, after the settings lock is released (the settings lock
  // comes first, never under this one).
  RegexUsageSnapshot snapshot;
  {
    kel::MutexLock lock(StatisticsMutex());
    const DataSet totals = statistics.Counters(SStatistics::kTotals);
    // All counters are copied in one locked section, so the scanned, spam and usage counts belong
    // to the same moment.
    snapshot.scanned = counters::Read(totals, "scannedcount_report");
    snapshot.spam = counters::Read(totals, "spamcount_report");
    const DataSet* usage = counters::Find(totals, "regexusage_report");
    if (usage != nullptr && counters::IsDictionary(*usage)) {
      for (const auto& entry : (*usage)->dictionary)
        snapshot.usage[entry.first] = counters::Read(*usage, entry.first);
    }
  }

  if (report_server) {
    // The server report is sent even when it is empty. It holds only counted rules whose names the
    // installed server set contains.
    const DataSet counts(DataSet::DICTIONARY);
    for (const auto& [name, count] : snapshot.usage) {
      if (count != 0 && server_rules.count(name) != 0)
        counts->dictionary[name] = DataSet(static_cast<unsigned long long>(count));
    }
    parts.push_back({"serverregex", {CompressedValue(counts)}});
  }
  // The user report is skipped when no usage was counted; otherwise it carries each counted user
  // rule's fields with its count.
  if (report_user && !snapshot.usage.empty()) {
    const DataSet rules(DataSet::DICTIONARY);
    for (const auto& [name, count] : snapshot.usage) {
      const auto rule = user_rules.find(name);
      if (count == 0 || rule == user_rules.end()) continue;
      const DataSet fields(DataSet::DICTIONARY);
      fields->dictionary["regex"] = DataSet(rule->second.regex);
      fields->dictionary["value"] = DataSet(rule->second.value);
      fields->dictionary["nocase"] = DataSet(rule->second.nocase);
      fields->dictionary["count"] = DataSet(static_cast<unsigned long long>(count));
      rules->dictionary[name] = fields;
    }
    parts.push_back({"userregex", {CompressedValue(rules)}});
  }
  // The scanned and spam counts go with every report, whichever lists are enabled.
  parts.push_back({"scannedcount", {std::to_string(snapshot.scanned)}});
  parts.push_back({"spamcount", {std::to_string(snapshot.spam)}});
  // Handed back so that SubtractReportedUsage can take exactly these counts off once the service
  // has accepted them.
  if (taken != nullptr) *taken = std::move(snapshot);
  return true;
}

void SubtractReportedUsage(SStatistics& statistics, const RegexUsageSnapshot& taken) {
  // Counts only fall, never below zero: whatever was counted after the snapshot is kept. Example:
  // 7 reported and 10 now leave 3; a counter reset to 4 in the meantime leaves 0.
  const auto remaining = [](std::uint64_t now, std::uint64_t reported) {
    return now > reported ? now - reported : 0;
  };
  kel::MutexLock lock(StatisticsMutex());
  const DataSet totals = statistics.Counters(SStatistics::kTotals);
  counters::WriteNumber(totals, "scannedcount_report",
                        remaining(counters::Read(totals, "scannedcount_report"), taken.scanned));
  counters::WriteNumber(totals, "spamcount_report",
                        remaining(counters::Read(totals, "spamcount_report"), taken.spam));
  const DataSet& usage = counters::Dictionary(totals, "regexusage_report");
  for (const auto& [name, count] : taken.usage) {
    const std::uint64_t left = remaining(counters::Read(usage, name), count);
    // A usage entry that drops to zero is erased rather than kept, so the usage dictionary holds
    // only rules that still have counts to report.
    if (left == 0) {
      usage->dictionary.erase(name);
    } else {
      counters::WriteNumber(usage, name, left);
    }
  }
}

// Compresses the whole text as one zlib stream, level 6 with the default window and memory
// settings.
std::string DeflateText(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw kel::Exception("Unable to start compression");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  std::string out;
  unsigned char chunk[kDeflateChunk];
  int result = Z_OK;
  // With Z_FINISH, deflate answers Z_OK while the chunk filled before the input was done and
  // Z_STREAM_END once finished; any other result leaves the loop and leads to the throw below.
  while (result == Z_OK) {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    result = deflate(&z, Z_FINISH);
    out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - z.avail_out);
  }
  // Called before the result check, so the zlib state is freed on success and on failure alike.
  deflateEnd(&z);
  if (result != Z_STREAM_END) throw kel::Exception("Unable to compress");
  return out;
}

// Time 0 lies in the past, so the thread's next schedule check runs an attempt if updating is
// enabled.
void DefinitionUpdater::ScheduleDefinitionCheck() { SetNextDefinitionCheck(0); }

void DefinitionUpdater::UpdateDefinitions() {
  Settings& settings = settings_;
  bool success = false;
  std::string failure;
  const std::string domain = GetMainDomainName();
  std::string revision_url;
  std::string file_url;
  try {
    const auto service = settings.Read<UpdateServiceOptions>();
    revision_url = UpdateServiceUrl(service, RevisionRequestPath(domain));
    file_url = UpdateServiceUrl(service, DefinitionFileRequestPath(domain));
  } catch (const kel::InvalidUrlException& e) {
    failure = "ERROR: " + e.Message() + ". Will try again in one hour.";
    kel::logline("Downloader") << failure;
  }
  if (!revision_url.empty())
    success = FetchAndInstall(settings, statistics_, revision_url, file_url, failure);
  const std::int64_t now = Now();
  NoteDefinitionUpdate(now, success ? std::string() : failure);
  // A success waits the full check interval before the next attempt; a failure waits only the
  // retry interval.
  SetNextDefinitionCheck(now + (success ? kDefinitionCheckInterval : kDefinitionRetryInterval));
}

namespace {

// An attempt that ended in an exception: logged, noted for the pages, tried again in an hour.
void AttemptFailed(DefinitionUpdater& updater, const std::string& text) {
  kel::logline("Downloader") << text;
  const std::int64_t now = Now();
  updater.NoteDefinitionUpdate(now, text);
  updater.SetNextDefinitionCheck(now + kDefinitionRetryInterval);
}

}  // namespace

void DefinitionUpdater::RunDefinitionUpdater() {
  kel::logline("Downloader") << "Starting definition updater in 15 seconds.";
  int steps = 0;
  // The thread wakes every kDefinitionUpdaterStep so a stop is seen soon, but looks at the
  // schedule only every kStepsPerDefinitionCheck steps.
  while (!state_.IsStopping()) {
    Sleep(kDefinitionUpdaterStep);
    if (state_.IsStopping()) break;
    if (++steps < kStepsPerDefinitionCheck) continue;
    steps = 0;
    // One failed attempt must not end the thread (and with it the process): it is logged and
    // tried again an hour later.
    try {
      // The update option is read again at each check, so switching it off stops later attempts
      // without restarting the thread.
      if (Now() > GetNextDefinitionCheck() &&
          settings_.Read<DefinitionUpdaterOptions>().updateserverregex)
        UpdateDefinitions();
    } catch (const std::exception& e) {
      AttemptFailed(*this, std::string("ERROR: Regex definition update failed (") + e.what() +
                               "). Will try again in one hour.");
    } catch (...) {
      AttemptFailed(*this, "ERROR: Regex definition update failed. Will try again in one hour.");
    }
  }
}
