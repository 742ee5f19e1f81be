// Sets settings keys the way the program changes them: an edit committed in one step
// (Settings::Commit). A value written "(a, b)" is stored as an array. SetSettings keeps them in
// memory by default (CommitMode::kStore: not written, not applied); SetAndApply applies them as a
// page does, and rebuilds the filtered lists.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cgp/dataset.h"
#include "core/commit_mode.h"
#include "core/settings.h"

namespace testsupport {

// True when the commit took every value (false: a check across fields refused, or the file
// could not be written).
inline bool SetSettings(Settings& settings,
                        const std::vector<std::pair<std::string, std::string>>& values,
                        CommitMode mode = CommitMode::kStore) {
  SettingsEdit edit = settings.Edit();
  for (const auto& [key, value] : values) {
    if (value.starts_with("(")) {
      edit.SetValue(key, cgp::DataSet::FromString(value));
    } else {
      edit.SetString(key, value);
    }
  }
  return settings.Commit(edit, mode);
}

inline bool SetSetting(Settings& settings, const std::string& key, const std::string& value,
                       CommitMode mode = CommitMode::kStore) {
  return SetSettings(settings, {{key, value}}, mode);
}

// A value that is no text (an array, a dictionary) as it is.
inline bool SetSettingValue(Settings& settings, const std::string& key, const cgp::DataSet& value,
                            CommitMode mode = CommitMode::kStore) {
  SettingsEdit edit = settings.Edit();
  edit.SetValue(key, value);
  return settings.Commit(edit, mode);
}

inline void SetAndApply(Settings& settings,
                        const std::vector<std::pair<std::string, std::string>>& values) {
  ASSERT_TRUE(SetSettings(settings, values, CommitMode::kApply));
  settings.RebuildFilteredLists();
}

}  // namespace testsupport
