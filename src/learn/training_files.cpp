// Finding the message files of the training paths.
#include "learn/training_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "kel/files.h"
#include "kel/path.h"
#include "kel/strings.h"

using kel::EndsWith;

namespace {

// kel::FileExists(path) && !kel::IsDirectory(path) with one resolution and one status read
// instead of two of each: it runs for every training file.
bool IsFileToLearn(const std::string& path) {
  const std::string real = kel::ResolvePath(path);
  struct stat st;
  // A file that stat cannot describe but that is there still exists (and is no folder).
  if (::stat(real.c_str(), &st) != 0) return ::access(real.c_str(), F_OK) == 0;
  return !S_ISDIR(st.st_mode);
}

}  // namespace

bool IsTrainingFileName(const std::string& text) {
  // Names are compared as the file system of the mail server sees them: without case.
  std::string path = text;
  kel::NormalizePath(path, true);
  if (EndsWith(path, ".web") || EndsWith(path, ".roaming")) return false;
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos) return true;
  if (EndsWith(path, ".mbox") || path.find(".mslc/data") != std::string::npos) return true;
  const std::size_t slash = path.rfind('/');
  return slash != std::string::npos && slash > dot;
}

std::string NormalizedTrainingPath(std::string path) {
  kel::NormalizePath(path, true);
  return path;
}

void NormalizePathSet(std::set<std::string>& paths) {
  std::set<std::string> normalized;
  for (const std::string& path : paths) normalized.insert(NormalizedTrainingPath(path));
  paths = std::move(normalized);
}

namespace {

// The walk below path; kind is what its folder's listing said it is (unknown for a path from
// the command line), which spares a look at every entry: a walk over thousands of messages
// would otherwise resolve and describe each file once more just to learn that it is one.
bool Collect(const std::string& path, kel::DirIterator::Kind kind,
             const std::set<std::string>& ignore, const TrainingFileCallback& callback,
             bool test_only, const TrainingSkipCallback& skipped) {
  const auto skip = [&](const std::string& what, TrainingSkip why) {
    if (!test_only && skipped) skipped(what, why);
  };
  using Kind = kel::DirIterator::Kind;
  if (kind == Kind::kFile || (kind == Kind::kUnknown && IsFileToLearn(path))) {
    if (!IsTrainingFileName(path)) {
      skip(path, TrainingSkip::kFileName);
      return false;
    }
    if (test_only) return true;
    if (ignore.count(NormalizedTrainingPath(path)) != 0)
      skip(path, TrainingSkip::kIgnored);
    else if (callback)
      callback(path);
    return false;
  }
  // The real spelling is kept for opening; only the comparison with the ignore set folds case.
  std::string folder = path;
  kel::NormalizePath(folder, false);
  if (kind != Kind::kFolder && !kel::IsDirectory(folder)) return false;
  if (test_only) return true;
  if (ignore.count(NormalizedTrainingPath(folder)) != 0) {
    skip(folder, TrainingSkip::kIgnored);
    return true;
  }
  kel::DirIterator listing(folder);
  while (listing.Next()) {
    std::string name = listing.Name();
    // A backslash in a name is a separator to the resolution of paths: such an entry is looked
    // at through its path, as the command line's paths are.
    const Kind entry = name.find('\\') == std::string::npos ? listing.EntryKind() : Kind::kUnknown;
    Collect(folder + "/" + name, entry, ignore, callback, false, skipped);
  }
  return true;
}

}  // namespace

bool CollectTrainingFiles(const std::string& path, const std::set<std::string>& ignore,
                          const TrainingFileCallback& callback, bool test_only,
                          const TrainingSkipCallback& skipped) {
  return Collect(path, kel::DirIterator::Kind::kUnknown, ignore, callback, test_only, skipped);
}
