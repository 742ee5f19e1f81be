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
// folder and name: where the listing found it (-1 and "" for a path given by itself).
bool Collect(const std::string& path, kel::DirIterator::Kind kind, int folder, const char* name,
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
      callback(TrainingFile{path, folder, name});
    return false;
  }
  // The real spelling is kept for opening; only the comparison with the ignore set folds case.
  std::string folder_path = path;
  kel::NormalizePath(folder_path, false);
  if (kind != Kind::kFolder && !kel::IsDirectory(folder_path)) return false;
  if (test_only) return true;
  if (ignore.count(NormalizedTrainingPath(folder_path)) != 0) {
    skip(folder_path, TrainingSkip::kIgnored);
    return true;
  }
  kel::DirIterator listing(folder_path);
  while (listing.Next()) {
    const std::string entry_name = listing.Name();
    // A backslash in a name is a separator to the resolution of paths: such an entry is looked
    // at through its path, as the command line's paths are.
    const bool plain = entry_name.find('\\') == std::string::npos;
    const Kind entry = plain ? listing.EntryKind() : Kind::kUnknown;
    Collect(folder_path + "/" + entry_name, entry, plain ? listing.FolderDescriptor() : -1,
            plain ? entry_name.c_str() : "", ignore, callback, false, skipped);
  }
  return true;
}

}  // namespace

bool CollectTrainingFiles(const std::string& path, const std::set<std::string>& ignore,
                          const TrainingFileCallback& callback, bool test_only,
                          const TrainingSkipCallback& skipped) {
  return Collect(path, kel::DirIterator::Kind::kUnknown, -1, "", ignore, callback, test_only,
                 skipped);
}
