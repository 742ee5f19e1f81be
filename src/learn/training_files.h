// The training paths: which files and folders given for learning hold messages to learn, and
// the walk that hands every training file below a path to a callback. The command line uses the
// test-only form to check that a path names something usable before any lock is taken.
// Never throws for a missing or unreadable path: it simply yields nothing.
#pragma once
#include <functional>
#include <set>
#include <string>

// A training file found: its path, and where a folder's listing found it, the open folder and
// the file's name in it (-1 and "" for a path given by itself), so that the file can be opened
// without the walk down its path once more.
struct TrainingFile {
  const std::string& path;
  int folder = -1;
  const char* name = "";
};
// Called with each training file found.
using TrainingFileCallback = std::function<void(const TrainingFile& file)>;

// Why the walk left a path out.
enum class TrainingSkip {
  kFileName,  // a file whose name is no training file's (an extension such as ".eml")
  kIgnored,   // a file or folder named by the ignore set
};
// Called with each path the walk leaves out, and why.
using TrainingSkipCallback = std::function<void(const std::string& path, TrainingSkip why)>;

// Which files are learned, as the command line says when it refuses a file given by name.
inline constexpr char kTrainingFileKinds[] =
    "only files without an extension, *.mbox files and .mslc/data files are learned";

// A file is a training file when its path has no "." at all, ends in ".mbox", holds
// ".mslc/data", or its last "." belongs to a folder name; files ending in ".web" or ".roaming"
// never are. Case is ignored and a backslash counts as "/".
bool IsTrainingFileName(const std::string& path);

// The form of a path that the ignore set holds: lower-cased, every backslash made "/".
std::string NormalizedTrainingPath(std::string path);
// Replaces every element of the set by its normalised form; duplicates collapse.
void NormalizePathSet(std::set<std::string>& paths);

// With test_only: true when the path is a training file or an existing folder (not walked).
// Otherwise a training file is handed to the callback unless its normalised path is in ignore
// (false is answered for any file); a folder whose normalised path is not in ignore is walked to
// any depth, entries beginning with "." left out (true is answered for a folder, walked or
// ignored). Nothing there: false. The paths handed out keep the spelling of the file system's
// entries (backslashes become "/"): the ignore set alone is compared without case. skipped, when
// given, hears of every file and folder the walk leaves out (not in the test-only form).
bool CollectTrainingFiles(const std::string& path, const std::set<std::string>& ignore,
                          const TrainingFileCallback& callback, bool test_only,
                          const TrainingSkipCallback& skipped = {});
