// Feeds arbitrary bytes to the in-place subject tagging as a queued message file, and checks
// what the edit promises: the file keeps its size, an untagged file is left byte for byte as it
// was, and a tagged one holds the prefix; a prefix holding line breaks and a NUL never starts a
// header line of its own.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "scan/subject_tagging.h"

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;  // the edit reads the headers only; longer files add nothing
  const std::string before(reinterpret_cast<const char*>(data), size);
  std::stringstream file(before, std::ios::in | std::ios::out | std::ios::binary);
  const SubjectTag tag = TagSubjectInPlace(file, "[SPAM]");
  const std::string after = file.str();
  if (after.size() != before.size()) std::abort();
  if (tag != SubjectTag::kTagged && after != before) std::abort();
  if (tag == SubjectTag::kTagged && after.find("[SPAM] ") == std::string::npos) std::abort();

  std::stringstream hostile(before, std::ios::in | std::ios::out | std::ios::binary);
  TagSubjectInPlace(hostile, std::string("[S]\r\nBcc: x\n\0", 13));
  const std::string edited = hostile.str();
  if (edited.size() != before.size()) std::abort();
  if (Count(edited, "\nBcc:") != Count(before, "\nBcc:")) std::abort();
  return 0;
}
