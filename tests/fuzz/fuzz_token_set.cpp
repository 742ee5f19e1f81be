// Feeds arbitrary bytes to the token set loader as a ".db72" file, both as a set's own file and
// as a file merged into a loaded set; a file it accepts must write back and read again to the
// same tokens and message count.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"
#include "tokens/token_set.h"

namespace {

// A folder of this process's own, on a memory file system when there is one (saves sync),
// removed when the process ends.
const std::string& Folder() {
  static const testsupport::TempFolder folder("tq-fuzz-token-set",
                                              testsupport::TempFolder::MemoryParent());
  static const std::string path = folder.Path() + "/";
  return path;
}

void Write(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // thousands of records say no more than a few
  const std::string& dir = Folder();
  Write(dir + "f.db72", data, size);

  TokenSet set;
  set.Open(dir, "f");
  if (!set.LoadFailed() && !set.IsReadOnly()) {
    const std::size_t tokens = set.GetTokenCount();
    const std::uint32_t messages = set.GetMessageCount();
    set.AddToken("fuzz", 1);
    set.AddToken("fuzz", -1);
    std::filesystem::remove(dir + "f.db72");
    if (!set.Save()) std::abort();
    TokenSet again;
    again.Open(dir, "f");
    if (again.LoadFailed() || again.GetTokenCount() != tokens ||
        again.GetMessageCount() != messages) {
      std::abort();
    }
  }

  // The same bytes merged into a small loaded set, as an import of the Web pages does.
  std::filesystem::remove(dir + "g.db72");
  TokenSet base;
  base.Open(dir, "g");
  base.AddToken("kept", 2);
  base.ImportFile(dir + "f.db72", true);
  if (!base.LoadFailed() && !base.IsReadOnly() && base.GetCount("kept") != 2) std::abort();
  // Dropped unsaved: a save per input would pile up dated copies and slow every later run.
  base.SetName("", "");
  return 0;
}
