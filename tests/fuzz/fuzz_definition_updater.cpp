// Feeds arbitrary bytes to the checks of the update service's answers: as a revision answer, and
// as a definition file whose rules are then sifted for patterns the regular-expression library
// refuses and merged with themselves as the installed rules (the sifting runs even when the digest
// does not match, so that mutated rules reach it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "update/definition_updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;  // larger files add compile time, not new paths
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t revision = ParseRevisionAnswer(text);
  if (revision != 0 && (text.size() <= 7 || text.compare(0, 7, "REGEXID") != 0)) __builtin_trap();

  DefinitionFile file;
  const DefinitionFileError error = ReadDefinitionFile(text, file);
  if (error == DefinitionFileError::kNone && file.version == 0) __builtin_trap();
  if (error == DefinitionFileError::kNone || error == DefinitionFileError::kMd5) {
    std::vector<RefusedRule> refused;
    const cgp::DataSet kept = DropInvalidRules(file.rules, refused);
    if (kept->array.size() + refused.size() != file.rules->array.size()) __builtin_trap();
    // Every kept rule compiles: sifting again refuses nothing.
    std::vector<RefusedRule> again;
    DropInvalidRules(kept, again);
    if (!again.empty()) __builtin_trap();
    CarryDisabledRules(file.rules, kept);
  }
  return 0;
}
