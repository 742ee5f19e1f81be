// The page "advanced": the scanner's scoring parameters (header checks, token weights and
// heuristics, source-trust subtractions, attachment, date and header-pattern rules, the
// outbound-spam monitor). Its view is the generic renderer; the apply refuses the form when a
// number field holds no count (naming the fields, storing nothing), else stores every key of
// kAdvancedKeys from the form, starts the outbound monitor afresh and saves with reapplication.
// Nothing throws to the caller; a settings file that cannot be written answers "NotSaved".
#pragma once
#include <cstddef>

#include "httpd/tarnquill_httpd.h"

// How a posted field becomes the stored value (the server's four setters).
enum class AdvancedField { kCheckbox, kText, kChoice, kList };

struct AdvancedKey {
  const char* key;  // setting and form field
  AdvancedField kind;
  const char* list;  // the strings file's choice list of a kChoice key, else null
};

// Every key the page stores, in the order in which they are written.
inline constexpr std::size_t kAdvancedKeyCount = 74;
extern const AdvancedKey kAdvancedKeys[kAdvancedKeyCount];

TarnquillHttpd::Redirect ApplyAdvanced(TarnquillHttpd& server, const std::string& path,
                                       TarnquillHttpd::Variables& variables,
                                       TarnquillHttpd::TQUserData& data);
