// Sets settings keys and applies them the way a page does: saved with the keep-time flag, then
// loaded, and the filtered lists rebuilt. A value written "(a, b)" is stored as an array.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cgp/dataset.h"
#include "core/settings.h"

namespace testsupport {

inline void SetAndApply(Settings& settings,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    if (value.starts_with("(")) {
      settings.SetValue(key, cgp::DataSet::FromString(value));
    } else {
      settings.SetString(key, value);
    }
  }
  ASSERT_TRUE(settings.Save(true));
  ASSERT_TRUE(settings.Load());
  settings.RebuildFilteredLists();
}

}  // namespace testsupport
