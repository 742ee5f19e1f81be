// The checks of the settings' value rules.
#include "core/value_rules.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

namespace {

bool DigitsOnly(std::string_view value) {
  return value.size() <= kMaxNumberDigits &&
         value.find_first_not_of("0123456789") == std::string_view::npos;
}

long long NumberOf(std::string_view value) { return std::stoll(std::string(value)); }

// A decimal number as the choice lists write it ("0.35", "1", ".5", "2.50") and as tools write
// a number they computed ("0.30000000000000004"): digits with at most one point, no sign, no
// exponent, no blank; a text that is not one (a comma, a per cent sign, nothing at all) would
// read as 0 or as another number than the one meant. The value is the one the settings keep, a
// single-precision number rounded from the text, and it lies within [0, most].
bool IsDecimalUpTo(std::string_view value, float most) {
  const std::size_t dot = value.find('.');
  const std::string_view whole = value.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? "" : value.substr(dot + 1);
  const auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (whole.size() + part.size() == 0 || !digits(whole) || !digits(part)) return false;
  double read = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), read);
  // Only a number past double's range fails here; it is past every bound.
  if (error != std::errc() || end != value.data() + value.size()) return false;
  return static_cast<float>(read) <= most;
}

// A line break is kept only as a header folds one: LF, or CR LF, with a blank or a tab after
// it. A NUL or any other CR or LF would end the header line and could start a header of its own.
bool IsHeaderText(std::string_view value) {
  for (std::size_t at = 0; at < value.size(); ++at) {
    const char c = value[at];
    if (c == '\0') return false;
    if (c == '\r' && (at + 1 == value.size() || value[at + 1] != '\n')) return false;
    if (c == '\n' && (at + 1 == value.size() || (value[at + 1] != ' ' && value[at + 1] != '\t')))
      return false;
  }
  return true;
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
      return digits && NumberOf(value) <= kHighestPort;
    case ValueRule::kPort:
      return digits && NumberOf(value) >= 1 && NumberOf(value) <= kHighestPort;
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
      return IsDecimalUpTo(value, 1.0f);
    case ValueRule::kWeight:
      return IsDecimalUpTo(value, kMaxWeight);
    case ValueRule::kHeaderText:
      return IsHeaderText(value);
    case ValueRule::kFlags:
    case ValueRule::kLineCount:
      return DigitsOnly(value);
  }
  return false;
}

std::string AllowedValues(ValueRule rule) {
  // The bounds IsAcceptedValue holds each rule to.
  const auto whole = [](long long from, long long to) {
    return "whole numbers from " + std::to_string(from) + " to " + std::to_string(to);
  };
  switch (rule) {
    case ValueRule::kCount:
      return whole(0, kMaxCount);
    case ValueRule::kPortOrZero:
      return whole(0, kHighestPort);
    case ValueRule::kPort:
      return whole(1, kHighestPort);
    case ValueRule::kMethods:
      return whole(1, 3);
    case ValueRule::kFraction:
      return "numbers from 0 to 1, such as 0.35";
    case ValueRule::kWeight:
      return "numbers from 0 to " + std::to_string(static_cast<int>(kMaxWeight)) + ", such as 1.25";
    case ValueRule::kFlags:
    case ValueRule::kLineCount:
      return "whole numbers from 0 up";
    default:
      return {};
  }
}
