// Feeds arbitrary bytes to the in-place subject tagging as a queued message file, and checks
// what the edit promises: the file keeps its size, an untagged file is left byte for byte as it
// was, and a tagged one holds the prefix.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "scan/subject_tagging.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;  // the edit reads the headers only; longer files add nothing
  const std::string before(reinterpret_cast<const char*>(data), size);
  std::stringstream file(before, std::ios::in | std::ios::out | std::ios::binary);
  const SubjectTag tag = TagSubjectInPlace(file, "[SPAM]");
  const std::string after = file.str();
  if (after.size() != before.size()) std::abort();
  if (tag != SubjectTag::kTagged && after != before) std::abort();
  if (tag == SubjectTag::kTagged && after.find("[SPAM] ") == std::string::npos) std::abort();
  return 0;
}
