// The status of the rule definitions as the home and upgrade pages get it: one row per state of
// the updater (the pages themselves are tested with the real updater in upgrade_page_test.cpp);
// and the shipped home page on real token sets, which repeats the start's "not trained enough"
// warning to the server administrator, with the training step's link, while a set is too small.
#include "webadmin/home_page.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tokens/token_database.h"
#include "webadmin/page_server.h"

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

class ShippedHomePage : public pagetest::DataPages {
 protected:
  const std::map<std::string, std::string>& Templates() override { return NoTemplates(); }
  static bool Warns(const std::string& page) {
    return page.find("id=\"tq-untrained\"") != std::string::npos;
  }
};

TEST_F(ShippedHomePage, WarnsWhileEitherSetIsTooSmall) {
  const std::vector<std::pair<std::string, int>> word = {{"lunch", 1}};
  std::string page = Get("serveradmin", "index").body;
  ASSERT_TRUE(Warns(page)) << page;
  EXPECT_NE(page.find("WARNING, The database has not been trained\n  enough."), std::string::npos);
  EXPECT_NE(page.find("<a href=\"/Session/serveradmin/setup6\">Train the filter</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("The Good set holds 0 messages and the Spam set\n  0; each needs at least "
                      "1000."),
            std::string::npos)
      << page;

  // One set full, the other one message short: still too small.
  tokens_->AddTokens(false, word, static_cast<int>(kTrainedMessages));
  tokens_->AddTokens(true, word, static_cast<int>(kTrainedMessages) - 1);
  page = Get("serveradmin", "index").body;
  EXPECT_TRUE(Warns(page));
  EXPECT_NE(page.find("holds 1000 messages and the Spam set\n  999;"), std::string::npos) << page;

  tokens_->AddTokens(true, word, 1);
  EXPECT_FALSE(Warns(Get("serveradmin", "index").body));
}

TEST_F(ShippedHomePage, ADomainAdministratorIsNotAskedToTrain) {
  const std::string page = Get("domainadmin", "index").body;
  EXPECT_NE(page.find("Spam filtering for the domain"), std::string::npos) << page;
  EXPECT_FALSE(Warns(page));
}

}  // namespace
