// Message submission into the mail server's "Submitted" folder.
#include "cgp/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "kel/clock.h"
#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/path.h"
#include "kel/strings.h"

namespace cgp {

namespace {

// Names are paths relative to the server's base folder, resolved with kel::ResolvePath before
// opening; kIdDomain ends every Message-ID.
constexpr const char* kFilePrefix = "Submitted/dizaruzivoradov_";
constexpr const char* kIdDomain = "@dizaruzivoradov";

// Shared by file names and Message-IDs; guarded by PipeMutex.
std::uint32_t g_counter = 0;

// Adds a random step to the shared counter, wrapping modulo 2^32; the caller must hold PipeMutex.
std::uint32_t NextCounter() {
  // The step is not secret: it only spreads names made in the same second.
  g_counter += static_cast<std::uint32_t>(std::rand());
  return g_counter;
}

// Seconds since the epoch, cut to 32 bits.
std::uint32_t NowSeconds() { return static_cast<std::uint32_t>(kel::SystemTime()); }

// A CR, LF or NUL would let message data start a new header or envelope line.
bool IsSafeValue(const std::string& value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Retries after EINTR and after short writes; any other error returns false with errno set by
// write.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// For example, 5 gives "05" and 12 gives "12".
std::string TwoDigits(unsigned value) {
  return value < 10 ? "0" + std::to_string(value) : std::to_string(value);
}

}  // namespace

kel::MutexInterface& PipeMutex() {
  static kel::MutexInterface mutex;
  return mutex;
}

namespace Pipe {

// On a name clash, whether seen by the test or by O_EXCL, a new counter is drawn and the loop
// tries again; returns the name of the created empty file, or "" on any other failure.
std::string NewMessageFile() {
  kel::MutexLock lock(PipeMutex());
  for (;;) {
    const std::uint32_t now = NowSeconds();
    const std::uint32_t counter = NextCounter();
    std::string name = kFilePrefix + kel::ToString<unsigned int>(now) + "_" +
                       kel::ToString<unsigned int>(counter) + ".tmp";
    if (kel::FileExists(name)) continue;
    // Exclusive creation: another process writing into the same folder cannot be handed
    // the same name between the test above and this creation.
    int fd = ::open(kel::ResolvePath(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno == EEXIST) continue;
    kel::logline("Submit") << "Unable to create the message file " << name;
    return std::string();
  }
}

// The lock covers only the counter step; the result has the form "<seconds.counter" followed by
// kIdDomain and ">".
std::string NewMessageID() {
  const std::uint32_t now = NowSeconds();
  std::uint32_t counter;
  {
    kel::MutexLock lock(PipeMutex());
    counter = NextCounter();
  }
  return "<" + kel::ToString<unsigned int>(now) + "." + kel::ToString<unsigned int>(counter) +
         kIdDomain + ">";
}

// Appends ".sub" to the whole name: "x.tmp" becomes "x.tmp.sub".
bool Commit(const std::string& name) { return kel::RenameFile(name, name + ".sub"); }

bool Submit(const std::string& from, const std::set<std::string>& recipients,
            const std::string& text) {
  std::ostringstream content;
  // Envelope sets failbit on a refused address, so the check below returns before any file is
  // created.
  content << Envelope(&from, &recipients);
  if (!content) return false;
  content << text;

  const std::string name = NewMessageFile();
  if (name.empty()) return false;

  // Opens the file NewMessageFile just created, without O_CREAT; O_NOFOLLOW refuses a symbolic
  // link found at that name.
  int fd = ::open(kel::ResolvePath(name).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  // fsync runs before the rename in Commit, so the data is on disk before the file is handed over.
  bool written = fd >= 0 && WriteAll(fd, content.str()) && ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  // A file that was not written whole must never reach the server.
  if (!written) {
    kel::logline("Submit") << "Unable to write the message file " << name;
    kel::RemoveFile(name);
    return false;
  }
  if (!Commit(name)) {
    kel::logline("Submit") << "Unable to hand over the message file " << name;
    kel::RemoveFile(name);
    return false;
  }
  return true;
}

// Every address is checked before anything is written, so a refused envelope leaves out with only
// failbit set.
std::ostream& Envelope::operator()(std::ostream& out) const {
  bool safe = IsSafeValue(*from_);
  for (const auto& r : *recipients_) safe = safe && IsSafeValue(r);
  if (!safe) {
    kel::logline("Submit") << "Refusing an address with a line break";
    out.setstate(std::ios::failbit);
    return out;
  }
  out << "Return-Path: " << *from_ << '\n';
  for (const auto& r : *recipients_) out << "Envelope-To: " << r << '\n';
  return out;
}

std::string DateValue() {
  const kel::DateTime now = kel::DateTime::Now(true);
  const std::int64_t zone = now.Zone();
  // The zone is taken as seconds: -18000 gives "-0500", and 19800 gives 5 hours and 30 minutes,
  // "+0530".
  const std::uint64_t magnitude = static_cast<std::uint64_t>(zone < 0 ? -zone : zone);
  return now.Format("w, DD MMM YYYY hh:mm:ss") + " " + (zone < 0 ? "-" : "+") +
         TwoDigits(static_cast<unsigned>(magnitude / 3600 % 24)) +
         TwoDigits(static_cast<unsigned>(magnitude / 60 % 60));
}

std::ostream& Headers::operator()(std::ostream& out) const {
  if (!IsSafeValue(*id_) || !IsSafeValue(*from_) || !IsSafeValue(*to_) || !IsSafeValue(*subject_)) {
    kel::logline("Submit") << "Refusing a header value with a line break";
    out.setstate(std::ios::failbit);
    return out;
  }
  // All four values are checked before writing; after the Date line two more line feeds follow
  // before the body.
  out << "Message-ID: " << *id_ << '\n'
      << "From: " << *from_ << '\n'
      << "To: " << *to_ << '\n'
      << "Subject: " << *subject_ << '\n'
      << "Date: " << DateValue() << '\n'
      << '\n'
      << '\n';
  return out;
}

}  // namespace Pipe
}  // namespace cgp
