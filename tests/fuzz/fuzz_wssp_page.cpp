// Feeds arbitrary bytes to the page-template loader as one template file and renders what
// loads with a fixed set of variables (every kind of value) and an include handler. Checks that
// the same template, loaded twice and rendered twice, gives the same bytes each time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "httpd/wssp.h"
#include "quiet_output.h"
#include "support/temp_folder.h"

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
  if (size > 1 << 12) return 0;                                 // larger pages add nothing but time
  static const testsupport::TempFolder folder("tq-fuzz-wssp");  // removed at exit
  static const std::string path = folder / "page.wssp";
  static const cgp::DataSet variables = [] {
    SilenceStandardOutput();  // the parser's error lines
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
  // The same template renders to the same bytes, rendered twice and loaded twice.
  WSSPNode* page = WSSPPage::Load(path);
  WSSPNode* again = WSSPPage::Load(path);
  if ((page == nullptr) != (again == nullptr)) {
    std::fprintf(stderr, "the same template loads once and fails once\n");
    std::abort();
  }
  if (page != nullptr) {
    std::ostringstream first, second, third;
    WSSPPage::Render(page, first, variables);
    WSSPPage::Render(page, second, variables);
    WSSPPage::Render(again, third, variables);
    if (first.str() != second.str() || first.str() != third.str()) {
      std::fprintf(stderr, "the same template renders to other bytes\n");
      std::abort();
    }
  }
  delete page;
  delete again;
  return 0;
}
