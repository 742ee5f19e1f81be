// Case-insensitive path resolution (see path.h).
#include "kel/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

#include "kel/strings.h"

namespace kel {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first entry of the directory, in byte order, that equals the name ignoring case; empty
// when there is none or the directory cannot be listed.
std::string FindEntry(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return {};
  std::string best;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    // The same case table that lower-cased the text in the first place.
    if (!EqualsNoCase(entry, name)) continue;
    if (best.empty() || entry < best) best = entry;
  }
  ::closedir(d);
  return best;
}

}  // namespace

std::string ResolvePath(const std::string& path) {
  struct stat st;
  bool spelled = false;
  return ResolvePath(path, st, spelled);
}

std::string ResolvePath(const std::string& path, struct stat& st, bool& spelled) {
  std::string text = path;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  // The common case: the path is already spelled as on disk.
  spelled = false;
  if (text.empty()) return text;
  if (::lstat(text.c_str(), &st) == 0) {
    spelled = true;
    return text;
  }

  std::string out;
  std::size_t pos = 0;
  if (text[0] == '/') {
    out = "/";
    pos = 1;
  }
  bool missing = false;  // once a level is missing, nothing below it can exist
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + pos, end - pos);
    const bool slash = end < text.size();
    pos = end + 1;
    if (part.empty()) {
      // Repeated separators mean nothing to the OS; keep the text as given.
      if (slash) out += '/';
      continue;
    }
    std::string candidate = out + std::string(part);
    if (!missing && part != "." && part != ".." && !Exists(candidate)) {
      std::string found = FindEntry(out, part);
      if (found.empty()) {
        missing = true;
      } else {
        candidate = out + found;
      }
    }
    out = std::move(candidate);
    if (slash) out += '/';
  }
  return out;
}

}  // namespace kel
