// The choice of the most telling scores against the plain choice by insertion and a stable sort:
// the same scores in the same order, bit for bit, on ties across the cut, all-equal lists, fewer
// entries than the count, an empty list, infinities and values that are not numbers.
#include "tokens/telling_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// What a stable sort by distance from 0.5 takes: the reference for numbers.
std::vector<double> StableSortChoice(const std::vector<double>& scores, std::size_t take) {
  std::vector<double> sorted = scores;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](double a, double b) { return std::fabs(0.5 - a) > std::fabs(0.5 - b); });
  sorted.resize(std::min(take, sorted.size()));
  return sorted;
}

// Bit for bit: 0.0 and -0.0 differ, and a NaN equals itself.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::string Show(const std::vector<double>& values) {
  std::string text;
  for (const double v : values) text += std::to_string(v) + " ";
  return text;
}

struct ChoiceCase {
  const char* name;
  std::vector<double> scores;
  std::size_t take;
};

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<ChoiceCase> Cases() {
  std::vector<ChoiceCase> cases = {
      {"empty", {}, 25},
      {"nothing taken", {0.9, 0.1}, 0},
      {"one", {0.3}, 25},
      {"fewer than the count", {0.6, 0.01, 0.99, 0.4, 0.99}, 25},
      {"exactly the count", {0.6, 0.01, 0.99, 0.4, 0.99}, 5},
      {"all equal", std::vector<double>(40, 0.99), 25},
      {"equally far on both sides", {0.01, 0.99, 0.99, 0.01, 0.2, 0.8, 0.01}, 3},
      {"the largest is the cut", {0.2, 0.99, 0.5, 0.01, 0.99, 0.7, 0.01}, 3},
      {"ties at a lower cut", {0.99, 0.3, 0.7, 0.6, 0.3, 0.7, 0.99, 0.6, 0.7}, 5},
      {"one above a crowd", {0.4, 0.4, 0.6, 0.99, 0.6, 0.4, 0.6}, 2},
      {"neutral only", {0.5, 0.5, 0.5}, 2},
      {"beyond one and below zero", {1.4, -0.2, 0.99, 1.2, 0.01, -0.4}, 3},
      {"infinities", {0.3, kInf, 0.99, -kInf, 0.01, kInf}, 4},
      {"not a number", {0.3, kNaN, 0.99, 0.7, 0.01}, 3},
      {"not a number first", {kNaN, 0.3, 0.99, 0.7, 0.01, 0.99}, 2},
      {"not a number last", {0.3, 0.99, 0.7, 0.01, 0.99, kNaN}, 2},
  };
  // Many entries of few distinct scores, as a message gives, for counts around the cut.
  const double kFew[] = {0.99, 0.01, 0.9, 0.1, 0.7, 0.3, 0.5, 0.4, 0.6, 0.95};
  std::mt19937 random(7);
  for (const std::size_t n : {3, 15, 16, 17, 60, 300, 1500}) {
    for (const std::size_t take : {1, 2, 7, 25, 26, 60, 2000}) {
      ChoiceCase few{"few distinct", {}, take};
      ChoiceCase many{"many distinct", {}, take};
      for (std::size_t i = 0; i < n; ++i) {
        few.scores.push_back(kFew[random() % std::size(kFew)]);
        many.scores.push_back(static_cast<double>(random() % 1000) / 999.0);
      }
      cases.push_back(few);
      cases.push_back(many);
    }
  }
  // Sorted runs, which make a poor pivot of every median of three.
  ChoiceCase rising{"rising", {}, 25};
  ChoiceCase falling{"falling", {}, 25};
  for (int i = 0; i < 500; ++i) {
    rising.scores.push_back(0.5 + i / 1000.0);
    falling.scores.push_back(1.0 - i / 1000.0);
  }
  cases.push_back(rising);
  cases.push_back(falling);
  return cases;
}

TEST(TellingScores, TheChoiceIsThatOfTheInsertionAndOfAStableSort) {
  TellingRoom room;
  TellingRoom plain_room;
  for (const ChoiceCase& c : Cases()) {
    std::vector<double> fast;
    std::vector<double> plain;
    ChooseTelling(c.scores.data(), c.scores.size(), c.take, room, fast);
    ChooseTellingByInsertion(c.scores.data(), c.scores.size(), c.take, plain_room, plain);
    const std::string what = std::string(c.name) + " n=" + std::to_string(c.scores.size()) +
                             " take=" + std::to_string(c.take);
    EXPECT_TRUE(SameBits(fast, plain)) << what << "\n" << Show(fast) << "\n" << Show(plain);
    const bool numbers =
        std::none_of(c.scores.begin(), c.scores.end(), [](double s) { return std::isnan(s); });
    if (numbers) {
      EXPECT_TRUE(SameBits(fast, StableSortChoice(c.scores, c.take))) << what;
    }
  }
}

TEST(TellingScores, ARoomServesMessagesOfAnySize) {
  // The room kept between messages: a long list, then a short one, then a long one again.
  TellingRoom room;
  std::vector<double> chosen;
  std::vector<double> scores(2000);
  for (std::size_t i = 0; i < scores.size(); ++i) scores[i] = (i * 37 % 101) / 100.0;
  for (const std::size_t n : {2000, 3, 0, 1999, 40}) {
    ChooseTelling(scores.data(), n, 25, room, chosen);
    const std::vector<double> head(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_TRUE(SameBits(chosen, StableSortChoice(head, 25))) << n;
  }
}

}  // namespace
