// The versions of the settings that forms are drawn from: one name per version, names of another
// run unknown, and the bounds of their number and age.
#include "httpd/form_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/settings_values.h"
#include "httpd/template_cache.h"
#include "support/temp_folder.h"

namespace {

// Builds variables whose only entry is the name under kVersionField, which is where ShownValues
// looks for it.
kel::HTTP::Variables Naming(const std::string& version) {
  kel::HTTP::Variables variables;
  variables[FormSettings::kVersionField].push_back(version);
  return variables;
}

class FormVersions : public testing::Test {
 protected:
  FormVersions() : cache_(folder_.Path() + "/"), form_(cache_) {
    // The form's clock reads now_, so tests age the kept versions by adding to now_ rather than by
    // sleeping.
    form_.SetClock([this] { return now_; });
  }
  FormSettings::Shown Look(const std::string& version,
                           std::shared_ptr<const SettingsValues>* found = nullptr) {
    std::shared_ptr<const SettingsValues> values;
    const FormSettings::Shown shown = form_.ShownValues(Naming(version), values);
    if (found != nullptr) *found = values;
    return shown;
  }

  testsupport::TempFolder folder_;
  TemplateCache cache_;
  FormSettings form_;
  kel::SteadyClock::time_point now_{};
};

TEST_F(FormVersions, OneNamePerVersionAndNoneOfAnotherRun) {
  const auto first = std::make_shared<const SettingsValues>();
  const auto second = std::make_shared<const SettingsValues>();
  // Both values hold default settings, yet they get different names: a kept version is known by
  // its pointer, and keeping the same one again returns its name.
  const std::string name = form_.KeepShown(first);
  EXPECT_EQ(form_.KeepShown(first), name);
  EXPECT_NE(form_.KeepShown(second), name);
  std::shared_ptr<const SettingsValues> found;
  EXPECT_EQ(Look(name, &found), FormSettings::Shown::kFound);
  EXPECT_EQ(found, first);

  // A second FormSettings over the same cache knows none of the first one's names: such a name is
  // kGone, not kNone, and no values come back.
  FormSettings other(cache_);
  std::shared_ptr<const SettingsValues> values;
  EXPECT_EQ(other.ShownValues(Naming(name), values), FormSettings::Shown::kGone);
  EXPECT_EQ(values, nullptr);
  // No version field or an empty name is kNone; a name never given out is kGone.
  EXPECT_EQ(form_.ShownValues({}, values), FormSettings::Shown::kNone);
  EXPECT_EQ(Look(""), FormSettings::Shown::kNone);
  EXPECT_EQ(Look(name + "0"), FormSettings::Shown::kGone);
}

TEST_F(FormVersions, KeepsTheLastDrawnWithinTheirNumberAndAge) {
  const auto oldest = std::make_shared<const SettingsValues>();
  const auto drawnAgain = std::make_shared<const SettingsValues>();
  const std::string oldestName = form_.KeepShown(oldest);
  now_ += std::chrono::seconds(1);
  const std::string againName = form_.KeepShown(drawnAgain);
  // This adds kMaxShownVersions - 2 more, so exactly kMaxShownVersions are held and none has been
  // dropped yet.
  for (std::size_t i = 2; i < kMaxShownVersions; ++i) {
    now_ += std::chrono::seconds(1);
    form_.KeepShown(std::make_shared<const SettingsValues>());
  }
  // Drawn again: the most recent now.
  now_ += std::chrono::seconds(1);
  EXPECT_EQ(form_.KeepShown(drawnAgain), againName);
  EXPECT_EQ(Look(oldestName), FormSettings::Shown::kFound);
  now_ += std::chrono::seconds(1);
  // One version past the bound drops the least recently drawn, which is oldest; againName was
  // drawn again, so it stays.
  form_.KeepShown(std::make_shared<const SettingsValues>());
  EXPECT_EQ(Look(oldestName), FormSettings::Shown::kGone);
  EXPECT_EQ(Look(againName), FormSettings::Shown::kFound);

  // More than kShownVersionLife after it was last drawn, againName is gone by age alone.
  now_ += kShownVersionLife + std::chrono::seconds(1);
  EXPECT_EQ(Look(againName), FormSettings::Shown::kGone);
}

}  // namespace
