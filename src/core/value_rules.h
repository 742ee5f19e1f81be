// The checks of the settings' value rules (ValueRule, core/settings_schema.h): what a value of a
// key with a rule must be before it is stored, whatever brings it (a page, the settings file, the
// controller, the set-up wizard). Never throws.
#pragma once
#include <cstddef>
#include <string_view>

#include "core/settings_schema.h"

// Largest count accepted: it still fits the settings' int.
inline constexpr long long kMaxCount = 999999999;
// Longest number text read (kMaxCount has as many digits), learning prefix and mailbox name.
inline constexpr std::size_t kMaxNumberDigits = 9;
inline constexpr std::size_t kMaxNamePrefix = 64;
inline constexpr std::size_t kMaxMailboxName = 255;

// Whether value is one that rule accepts.
bool IsAcceptedValue(std::string_view value, ValueRule rule);
