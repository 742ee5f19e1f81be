// The compact copy of the lists against a plain model: additions, removals, cleared lists and
// rows that no owner holds, in numbers that make its tables grow and reuse removed slots, answer
// every question as the model does.
#include "store/list_copy.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

namespace {

struct Model {
  // [type index] -> (owner, entry)
  std::set<std::pair<std::int32_t, std::string>> owned[ListCopy::kTypeCount];
  std::map<std::string, int> strays[2];  // entries of rows that no owner holds

  bool AnyOwnerHas(int t, const std::string& entry) const {
    if (strays[t].count(entry) != 0) return true;
    for (const auto& [owner, text] : owned[t]) {
      if (text == entry) return true;
    }
    return false;
  }
};

TEST(ListCopy, AnswersAsAPlainModelThroughGrowthRemovalsAndClears) {
  std::mt19937 random(7);
  ListCopy copy;
  Model model;
  // Few texts and owners, so that the same text comes back under many owners and after removal.
  const auto text = [&] {
    std::string entry = "e" + std::to_string(random() % 700);
    if (random() % 5 == 0) entry += "@Mixed.Example";
    return entry;
  };
  for (int step = 0; step < 30000; ++step) {
    const int t = static_cast<int>(random() % ListCopy::kTypeCount);
    const std::int32_t owner = static_cast<std::int32_t>(random() % 9) - 1;
    const std::string entry = text();
    switch (random() % 10) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        const bool added = copy.Add(ListCopy::kTypes[t], entry, &owner);
        EXPECT_EQ(added, model.owned[t].emplace(owner, entry).second) << step;
        break;
      }
      case 5:
      case 6:
      case 7:
        EXPECT_EQ(copy.Remove(t, entry, owner), model.owned[t].erase({owner, entry}) != 0) << step;
        break;
      case 8:
        if (t < 2 && random() % 8 == 0) {
          copy.Add(ListCopy::kTypes[t], entry, nullptr);
          ++model.strays[t][entry];
        }
        break;
      default: {
        // A cleared list, a few entries at a time as the lists database clears one.
        const std::size_t count = 1 + random() % 40;
        while (copy.ClearSome(t, owner, count)) {
        }
        for (auto it = model.owned[t].begin(); it != model.owned[t].end();) {
          it = it->first == owner ? model.owned[t].erase(it) : std::next(it);
        }
        break;
      }
    }
    if (step % 97 == 0) {
      for (int q = 0; q < 20; ++q) {
        const int qt = static_cast<int>(random() % ListCopy::kTypeCount);
        const std::int32_t qo = static_cast<std::int32_t>(random() % 9) - 1;
        const std::string qe = text();
        EXPECT_EQ(copy.Has(qt, qo, qe), model.owned[qt].count({qo, qe}) != 0) << step;
        if (qt < 2) {
          EXPECT_EQ(copy.AnyOwnerHas(qt, qe), model.AnyOwnerHas(qt, qe)) << step;
        }
      }
      for (int qt = 0; qt < ListCopy::kTypeCount; ++qt) {
        const bool empty = model.owned[qt].empty() && (qt >= 2 || model.strays[qt].empty());
        EXPECT_EQ(copy.IsEmpty(ListCopy::kTypes[qt]), empty) << step;
      }
    }
  }
}

// Texts compare byte for byte, zero bytes and case included, and the server's token entries set
// the filter's bits.
TEST(ListCopy, ComparesTextsByteForByte) {
  ListCopy copy;
  const std::int32_t server = 3;
  copy.AddOwner("", "", server);
  ASSERT_TRUE(copy.server);
  const std::string zero("a\0b", 3);
  ASSERT_TRUE(copy.Add(0x210, "Token", &server));
  ASSERT_TRUE(copy.Add(0x100, zero, &server));
  copy.Publish();
  EXPECT_TRUE(copy.ServerHas(3, "Token"));
  EXPECT_FALSE(copy.ServerHas(3, "token"));
  EXPECT_TRUE(copy.Has(0, server, zero));
  EXPECT_FALSE(copy.Has(0, server, "a"));
  EXPECT_TRUE(copy.AnyOwnerHas(0, zero));
  EXPECT_FALSE(copy.AnyOwnerHas(0, "a\0c"));
  ASSERT_TRUE(copy.filter);
  EXPECT_FALSE(copy.IsEmpty(0x210));
  EXPECT_TRUE(copy.IsEmpty(0x200));
  EXPECT_TRUE(copy.IsEmpty(0x300));
  copy.AddStray(0x300);
  EXPECT_FALSE(copy.IsEmpty(0x300));
}

}  // namespace
