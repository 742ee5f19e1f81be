// The checks of the settings' value rules (ValueRule, core/settings_schema.h): what a value of a
// key with a rule must be before it is stored, whatever brings it (a page, the settings file, the
// controller, the set-up wizard). Never throws.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/settings_schema.h"

// Largest count accepted: it still fits the settings' int.
inline constexpr long long kMaxCount = 999999999;
// Highest TCP port a port setting may name.
inline constexpr long long kHighestPort = 65535;
// Longest whole number read (kMaxCount has as many digits), learning prefix and mailbox name. A
// decimal number (a score, a weight) has no length of its own: its value is what is bounded.
inline constexpr std::size_t kMaxNumberDigits = 9;
inline constexpr std::size_t kMaxNamePrefix = 64;
inline constexpr std::size_t kMaxMailboxName = 255;
// Largest weight of the good frequency against the spam frequency of a token. At 99 a token as
// frequent in good mail as in spam already has the ratio 1 / (1 + 99), the 0.01 floor of every
// token score: a larger weight would only push tokens more frequent in spam to that floor. The
// page offers up to 3.
inline constexpr float kMaxWeight = 99.0f;

// Whether value is one that rule accepts.
bool IsAcceptedValue(std::string_view value, ValueRule rule);
// The values a number's rule allows, as a refusal names them ("whole numbers from 1 to 65535");
// empty for a rule that is no number's.
std::string AllowedValues(ValueRule rule);
