// The scan's crash guard (Scanner::GuardedFilterMessage, scan/scanner.h). Before each scan
// the record file "data/processing" gets the try count and the message's path; a scan that
// returns clears it. When the filter dies in a scan, the record is still there when the server
// hands the same message over after the restart, so a message that killed the filter twice
// passes unscanned on its third arrival instead of blocking the queue.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cgp/core_values.h"
#include "core/command_line.h"
#include "core/tarnquill.h"
#include "kel/exception.h"
#include "kel/log.h"
#include "scan/scanner.h"

namespace {

constexpr char kRecordFile[] = "data/processing";
// A message recorded this many times already is not scanned again.
constexpr int kMaxTries = 2;
constexpr char kControllerErrorText[] = "Tarnquill controller communication error";

// The record file, opened on first use and kept open; only the main thread uses it. A file that
// cannot be opened leaves the guard without protection, never without scanning.
class ScanRecord {
 public:
  // Opens the file below base (again when base changed, as tests do).
  void Open(const std::string& base) {
    const std::string path = base + kRecordFile;
    if (path == path_ && file_.is_open()) return;
    file_.close();
    path_ = path;
    // Made when missing, then opened for reading and writing.
    { std::ofstream create(path_, std::ios::app); }
    file_.open(path_, std::ios::in | std::ios::out | std::ios::binary);
  }

  // The try count and path of the record; 0 and "" when there is none.
  void Read(int& count, std::string& path) {
    count = 0;
    path.clear();
    if (!file_.is_open()) return;
    file_.clear();
    file_.seekg(0);
    std::string line;
    if (!std::getline(file_, line)) return;
    const std::size_t blank = line.find(' ');
    const std::string number = line.substr(0, blank);
    char* end = nullptr;
    const long value = std::strtol(number.c_str(), &end, 10);
    if (end == number.c_str()) return;
    count = static_cast<int>(std::min<long>(std::max<long>(value, 0), kMaxTries + 1));
    if (blank != std::string::npos) path = line.substr(blank + 1);
  }

  // Writes count, a blank and the path over the start of the file.
  void Write(int count, const std::string& path) {
    WriteAtStart(std::to_string(count) + " " + path + "\n");
  }
  // A line end over the first character: no readable record is left.
  void Clear() { WriteAtStart("\n"); }

 private:
  void WriteAtStart(const std::string& text) {
    if (!file_.is_open()) return;
    file_.clear();
    file_.seekp(0);
    file_ << text;
    file_.flush();
  }

  std::string path_;
  std::fstream file_;
};

ScanRecord& Record() {
  static ScanRecord record;
  return record;
}

}  // namespace

cgp::ExtFilter::Result Scanner::GuardedFilterMessage(int seq, const std::string& path) {
  const auto useq = static_cast<unsigned int>(seq);
  ScanRecord& record = Record();
  record.Open(app_.State().GetBaseDirectory());
  int count = 0;
  std::string recorded;
  record.Read(count, recorded);
  const bool same = recorded == path;
  if (same && count >= kMaxTries) {
    kel::logline(useq) << "Attempt to scan this message already done twice, skipping message as "
                          "it would likely crash the filter again";
    return Result(cgp::ExtFilter::kAccept);
  }
  record.Write(same ? count + 1 : 1, path);

  try {
    Result result = FilterMessage(seq, path);
    record.Clear();
    return result;
  } catch (const ControllerException& e) {
    kel::logline(useq) << "Controller communication error: " << e.what();
    if (ClientMode && CommandLine().nowait) return Result(cgp::ExtFilter::kAccept);
    Result result(cgp::ExtFilter::kPostpone);
    result.lines.push_back(kControllerErrorText);
    return result;
  } catch (const kel::Exception& e) {
    kel::logline(useq) << "Exception caught: " << e.what() << "\nMessage scanning skipped";
  } catch (...) {
    kel::logline(useq)
        << "Unhandled exception caught, message skipped as it would likely crash the filter";
  }
  return Result(cgp::ExtFilter::kAccept);
}
