// The status of the rule definitions as the home and upgrade pages get it: one row per state of
// the updater (the pages themselves are tested with the real updater in upgrade_page_test.cpp).
#include "webadmin/home_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DefinitionStatus, PageVariablesForEachStateOfTheUpdater) {
  constexpr std::int64_t kEarlier = 1'900'000'000;  // 2030-03-17 17:46:40 UTC
  constexpr std::int64_t kLater = kEarlier + 3600;
  struct Case {
    const char* what;
    DefinitionUpdateStatus status;
    bool enabled;
    const char* revision;
    // "definitionstate", "definitionsrevision", "definitionsfetched", "definitionsfailed",
    // "definitionsfailure", "definitionsnext" ("-": not set)
    const char* expected[6];
  };
  const Case kCases[] = {
      {"switched off",
       {kLater, kLater, 0, ""},
       false,
       "7",
       {"off", "7", "2030-03-17 18:46:40 UTC", "-", "-", "-"}},
      {"no attempt since the start", {}, true, "0", {"waiting", "none", "-", "-", "-", "-"}},
      {"never installed, failing",
       {kEarlier, 0, kEarlier, "ERROR: x"},
       true,
       "",
       {"failing", "none", "-", "2030-03-17 17:46:40 UTC", "ERROR: x", "2030-03-17 20:00:00 UTC"}},
      {"failing after a success",
       {kLater, kEarlier, kLater, "ERROR: y"},
       true,
       "5",
       {"failing", "5", "2030-03-17 17:46:40 UTC", "2030-03-17 18:46:40 UTC", "ERROR: y",
        "2030-03-17 20:00:00 UTC"}},
      {"current after a failure",
       {kLater, kLater, kEarlier, "ERROR: z"},
       true,
       "5",
       {"current", "5", "2030-03-17 18:46:40 UTC", "2030-03-17 17:46:40 UTC", "ERROR: z", "-"}},
  };
  const char* const kNames[] = {"definitionstate",   "definitionsrevision", "definitionsfetched",
                                "definitionsfailed", "definitionsfailure",  "definitionsnext"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    cgp::DataSet variables(cgp::DataSet::DICTIONARY);
    SetDefinitionStatus(variables, c.status, c.enabled, c.revision, 1'900'008'000);
    for (int i = 0; i < 6; ++i) {
      const auto found = variables->dictionary.find(kNames[i]);
      const std::string value = found == variables->dictionary.end() ? "-" : found->second->text;
      EXPECT_EQ(value, c.expected[i]) << kNames[i];
    }
  }
}

}  // namespace
