// Feeds arbitrary bytes to the inline-image extraction as a message file: the part headers, the
// multipart levels and the base64 bodies are the message sender's. Every image written must stay
// inside the work folder, under the count and size bounds, and the folder is emptied each time.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/quiet_output.h"
#include "scan/ocr.h"
#include "support/temp_folder.h"

namespace {

// A base folder of this process's own, removed when the process ends.
const std::string& Base() {
  static const testsupport::TempFolder folder("tq-fuzz-ocr");
  static const std::string base = folder.Path() + "/";
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;  // larger messages add nothing but time
  SilenceStandardOutput();
  std::vector<std::string> images;
  {
    OcrWorkspace workspace(Base(), "/bin/false", 1);
    if (!workspace.IsReady()) std::abort();
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    MimePartInfo headers;
    ExtractInlineImages(workspace, in, images, headers, false);
    if (images.size() > kMaxOcrImages) std::abort();
    for (const std::string& image : images) {
      if (image.compare(0, workspace.Folder().size(), workspace.Folder()) != 0 ||
          image.find('/', workspace.Folder().size()) != std::string::npos)
        std::abort();
      std::error_code ec;
      if (std::filesystem::file_size(image, ec) > kMaxOcrImageBytes + kMaxOcrLineBytes)
        std::abort();
    }
  }
  std::error_code ec;
  if (!std::filesystem::is_empty(Base() + kOcrFolder, ec) || ec) std::abort();
  return 0;
}
