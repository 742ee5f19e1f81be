// The choice of the most telling scores against the plain choice by insertion and a stable sort:
// the same scores in the same order, bit for bit, on ties across the cut, all-equal lists, fewer
// entries than the count, an empty list, infinities and values that are not numbers; and the
// choice made lane by lane, as without SSE2, against the vector one.
#include "tokens/telling_scores.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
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
      // In each lane of a group of four that the choice reads, and in a last group.
      {"not a number third", {0.3, 0.7, kNaN, 0.2, 0.99}, 5},
      {"not a number fourth", {0.3, 0.7, 0.2, kNaN, 0.99}, 5},
      {"not a number in the last group", {0.3, 0.7, 0.2, 0.8, 0.1, 0.6, kNaN}, 7},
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

// Lists shaped to reach every branch of the choice: lengths around the groups of four it reads,
// counts around the cut, keys that tie across the cut or sit on the edges of the bands it counts
// (powers of two from neutral), keys far below every band, and both extremes in every order.
std::vector<double> Shaped(int shape, std::size_t n, std::mt19937& random) {
  const double kBandEdges[] = {0.5 + 0.25, 0.5 - 0.25, 0.5 + 0.125, 0.5 - 0.0625, 0.5 + 0.03125};
  std::vector<double> scores(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t r = random();
    switch (shape) {
      case 0:  // all neutral
        scores[i] = 0.5;
        break;
      case 1:  // both extremes, equally far from neutral
        scores[i] = r % 2 == 0 ? 0.01 : 0.99;
        break;
      case 2:  // a few extremes among middling scores: the cut falls below the largest key
        scores[i] = r % 7 == 0 ? 0.99 : 0.2 + static_cast<double>(r % 5) / 10.0;
        break;
      case 3:  // on and around the bands' edges
        scores[i] = kBandEdges[r % std::size(kBandEdges)] + (r % 3 == 0 ? 1e-17 : 0.0);
        break;
      case 4:  // barely off neutral, below the last band, with one zero distance
        scores[i] =
            i == 0 ? 0.5 : 0.5 + (r % 2 == 0 ? 1.0 : -1.0) * std::ldexp(1.0, -40 - int(r % 20));
        break;
      case 5:  // one far score, then ties
        scores[i] = i == n / 2 ? 0.0 : 0.3;
        break;
      default:  // any value, the same ones often
        scores[i] = static_cast<double>(r % 64) / 63.0;
        break;
    }
  }
  return scores;
}

TEST(TellingScores, ShapedListsAgreeWithAStableSort) {
  std::mt19937 random(11);
  TellingRoom kept_room;  // carries each message's largest key to the next, as a thread does
  for (int shape = 0; shape <= 6; ++shape) {
    for (const std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 257}) {
      const std::vector<double> scores = Shaped(shape, n, random);
      for (const std::size_t take : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                     std::size_t{25}, n - 1, n, n + 1}) {
        const std::vector<double> expected = StableSortChoice(scores, take);
        TellingRoom fresh_room;
        std::vector<double> fresh;
        std::vector<double> kept;
        ChooseTelling(scores.data(), n, take, fresh_room, fresh);
        ChooseTelling(scores.data(), n, take, kept_room, kept);
        const std::string what = "shape " + std::to_string(shape) + " n=" + std::to_string(n) +
                                 " take=" + std::to_string(take);
        EXPECT_TRUE(SameBits(fresh, expected)) << what << "\n"
                                               << Show(fresh) << "\n"
                                               << Show(expected);
        EXPECT_TRUE(SameBits(kept, expected)) << what;
      }
    }
  }
}

TEST(TellingScores, RandomListsAgreeWithAStableSort) {
  std::mt19937 random(3);
  TellingRoom room;
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = random() % 300;
    std::vector<double> scores = Shaped(static_cast<int>(random() % 7), n, random);
    // Each message differs from the one before in its largest key now and then.
    if (n != 0 && random() % 3 == 0) scores[random() % n] = static_cast<double>(random() % 3) - 0.5;
    const std::size_t take = random() % (n + 3);
    std::vector<double> chosen;
    ChooseTelling(scores.data(), n, take, room, chosen);
    EXPECT_TRUE(SameBits(chosen, StableSortChoice(scores, take)))
        << "round " << round << " n=" << n << " take=" << take;
  }
}

// The choice made lane by lane (the build without SSE2) and the vector choice take the same
// scores, bit for bit, and carry the same largest key to the next message: every case above,
// every shape at every count around the cut, and random lists through rooms kept across them.
TEST(TellingScores, TheLaneByLaneChoiceIsTheVectorChoice) {
  TellingRoom vector_room;
  TellingRoom lane_room;
  const auto agree = [&](const std::vector<double>& scores, std::size_t n, std::size_t take,
                         const std::string& what) {
    std::vector<double> vector_chosen;
    std::vector<double> lane_chosen;
    ChooseTelling(scores.data(), n, take, vector_room, vector_chosen);
    ChooseTellingLaneByLane(scores.data(), n, take, lane_room, lane_chosen);
    EXPECT_TRUE(SameBits(vector_chosen, lane_chosen)) << what << "\n"
                                                      << Show(vector_chosen) << "\n"
                                                      << Show(lane_chosen);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(vector_room.top),
              std::bit_cast<std::uint64_t>(lane_room.top))
        << what;
  };
  for (const ChoiceCase& c : Cases()) {
    agree(c.scores, c.scores.size(), c.take,
          std::string(c.name) + " n=" + std::to_string(c.scores.size()) +
              " take=" + std::to_string(c.take));
  }
  std::mt19937 random(19);
  for (int shape = 0; shape <= 6; ++shape) {
    for (const std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 257}) {
      const std::vector<double> scores = Shaped(shape, n, random);
      for (const std::size_t take : {std::size_t{1}, std::size_t{3}, std::size_t{25}, n - 1, n}) {
        agree(scores, n, take,
              "shape " + std::to_string(shape) + " n=" + std::to_string(n) +
                  " take=" + std::to_string(take));
      }
    }
  }
  for (int round = 0; round < 400; ++round) {
    const std::size_t n = random() % 300;
    std::vector<double> scores = Shaped(static_cast<int>(random() % 7), n, random);
    if (n != 0 && random() % 3 == 0) scores[random() % n] = static_cast<double>(random() % 3) - 0.5;
    if (n != 0 && random() % 5 == 0) scores[random() % n] = kNaN;
    agree(scores, n, random() % (n + 3), "round " + std::to_string(round));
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
