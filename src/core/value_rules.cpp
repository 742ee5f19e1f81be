// The checks of the settings' value rules.
#include "core/value_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

bool DigitsOnly(std::string_view value) {
  return value.size() <= kMaxNumberDigits &&
         value.find_first_not_of("0123456789") == std::string_view::npos;
}

long long NumberOf(std::string_view value) { return std::stoll(std::string(value)); }

// A decimal fraction as the choice lists write it ("0.35", "1", ".5"), from 0 to 1.
bool IsFraction(std::string_view value) {
  const std::size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? "" : value.substr(dot + 1);
  if (whole.size() + part.size() == 0 || whole.size() > kMaxNumberDigits ||
      part.size() > kMaxNumberDigits || !DigitsOnly(whole) || !DigitsOnly(part))
    return false;
  const double number = std::strtod(std::string(value).c_str(), nullptr);
  return number >= 0.0 && number <= 1.0;
}

}  // namespace

bool IsAcceptedValue(std::string_view value, ValueRule rule) {
  const bool digits = !value.empty() && DigitsOnly(value);
  switch (rule) {
    case ValueRule::kAnyValue:
      return true;
    case ValueRule::kCount:
      return digits && NumberOf(value) <= kMaxCount;
    case ValueRule::kPortOrZero:
      return digits && NumberOf(value) <= 65535;
    case ValueRule::kPort:
      return digits && NumberOf(value) >= 1 && NumberOf(value) <= 65535;
    case ValueRule::kMethods:
      return value == "1" || value == "2" || value == "3";
    case ValueRule::kNamePrefix:
      return !value.empty() && value.size() <= kMaxNamePrefix &&
             std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
             });
    case ValueRule::kMailbox:
      return value.size() <= kMaxMailboxName && std::all_of(value.begin(), value.end(), [](char c) {
               const auto byte = static_cast<unsigned char>(c);
               return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') ||
                      std::string_view(" -_./+").find(c) != std::string_view::npos;
             });
    case ValueRule::kIndex:
      return digits;
    case ValueRule::kFraction:
      return IsFraction(value);
    case ValueRule::kFlags:
    case ValueRule::kLineCount:
      return DigitsOnly(value);
  }
  return false;
}
