// Feeds arbitrary bytes to the page-template loader as one template file and renders what
// loads with a fixed set of variables (every kind of value) and an include handler.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "httpd/wssp.h"

namespace {

WSSPNode* IncludedPage(const std::string&) {
  static WSSPNode* page = [] {
    WSSPNode* block = WSSPNode::AppendToBlock(nullptr, WSSPNode::NewText("[inc]"));
    return block;
  }();
  return page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 12) return 0;  // larger pages add nothing but time
  // Removed at exit.
  static const struct TemplateFile {
    std::string path =
        (std::filesystem::temp_directory_path() / ("tq-fuzz-wssp-" + std::to_string(getpid())))
            .string();
    ~TemplateFile() { ::unlink(path.c_str()); }
  } file;
  const std::string& path = file.path;
  static const cgp::DataSet variables = [] {
    // The parser's error lines would flood the fuzzer's own output.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    WSSPPage::MarkMenuDefaults = true;
    WSSPPage::SetIncludeHandler(&IncludedPage);
    // One-element arrays keep nested loops linear.
    cgp::DataSet made = cgp::DataSet::FromString(
        "{name = \"<W>\"; rows = ({name = a; n = 1;}); list = (low); d = {k = v; low = Low;};"
        " yes = YES; no = NO; t = 86399; session = {id = 1;}; blob = [QUJD];}");
    made->dictionary["session"].SetDefaults(cgp::DataSet::FromString("{x = 2;}"));
    return made;
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  WSSPNode* page = WSSPPage::Load(path);
  if (page != nullptr) {
    std::ostringstream out;
    WSSPPage::Render(page, out, variables);
    delete page;
  }
  return 0;
}
