// Feeds arbitrary bytes to the package unpacker as an archive file (plain tar or gzip) and
// checks that nothing appears outside the destination, even through a link planted in it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kel/exception.h"
#include "kel/unarchiver.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger archives add nothing but time
  static const testsupport::TempFolder folder("tq-fuzz-unarchiver");  // removed at exit
  static const fs::path root = folder.Root() / "run";
  fs::remove_all(root);
  fs::create_directories(root / "outside");
  fs::create_directories(root / "out");
  fs::create_symlink(root / "outside", root / "out" / "link");
  std::ofstream(root / "archive", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  ptr<kel::Unarchiver> handle;
  kel::Unarchiver::Create(handle, (root / "archive").string());
  try {
    kel::Unarchiver::Extract(handle, (root / "out").string());
  } catch (const kel::UnarchiverException&) {
  }
  kel::Unarchiver::Destroy(handle);

  bool escaped = !fs::is_empty(root / "outside") || !fs::is_symlink(root / "out" / "link");
  for (const auto& entry : fs::directory_iterator(root))
    escaped = escaped || (entry.path().filename() != "outside" &&
                          entry.path().filename() != "out" && entry.path().filename() != "archive");
  fs::remove_all(root);
  if (escaped) std::abort();
  return 0;
}
