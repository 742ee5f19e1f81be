// The token map's index under crafted texts: texts chosen to share one index slot under a hash
// anyone can compute spread out under the process's random seed, which differs from process to
// process.
#include "tokens/token_map.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr std::uint64_t kPublicMultiplier = 0x9E3779B97F4A7C15ull;

// The index hash of an eight-byte text before the seed: its bytes as a little-endian number t,
// hashed as (8 ^ t) times a fixed multiplier.
std::uint64_t PublicHash(const std::string& text) {
  std::uint64_t t = 0;
  std::memcpy(&t, text.data(), 8);
  return (8 ^ t) * kPublicMultiplier;
}

// Eight-byte texts whose public hashes differ only below their top 28 bits: under that hash
// they would all start at one slot of any index up to 2^28 slots.
std::vector<std::string> CraftedTexts(std::size_t n) {
  std::uint64_t inverse = kPublicMultiplier;
  for (int i = 0; i < 5; ++i) inverse *= 2 - kPublicMultiplier * inverse;
  std::vector<std::string> texts;
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t t = ((0xABCD000000000000ull + (j << 20)) * inverse) ^ 8;
    std::string text(8, '\0');
    std::memcpy(text.data(), &t, 8);
    texts.push_back(text);
  }
  return texts;
}

TEST(TokenMap, TextsCraftedForThePublicHashDoNotCrowdTheIndex) {
  constexpr std::size_t kTexts = 20000;
  const std::vector<std::string> texts = CraftedTexts(kTexts);
  for (const std::string& text : texts)
    ASSERT_EQ(PublicHash(text) >> 36, PublicHash(texts[0]) >> 36);
  for (const TokenMap::Seed& seed :
       {TokenMap::ProcessSeed(), TokenMap::Seed{0x0123456789ABCDEFull, 0x5DEECE66Dull}}) {
    TokenMap map(seed);
    for (const std::string& text : texts) ASSERT_TRUE(map.Add(text));
    for (const std::string& text : texts) ASSERT_FALSE(map.Add(text, 2));
    ASSERT_EQ(map.size(), kTexts);
    // An index at most half full of well-spread texts has short runs; the crowd would be one.
    EXPECT_LE(map.LongestRun(), 200u);
    for (const std::string& text : texts) ASSERT_EQ(map.Count(text), 3);
    // A moved map keeps its seed with its index.
    TokenMap moved(std::move(map));
    EXPECT_EQ(moved.Count(texts[kTexts / 2]), 3);
  }
}

// The process's seed, printed by a child process that runs this test alone.
constexpr char kPrintSeed[] = "TQ_PRINT_TOKEN_MAP_SEED";

std::string SeedText(const TokenMap::Seed& seed) {
  char text[64];
  std::snprintf(text, sizeof text, "seed %016llx %016llx\n",
                static_cast<unsigned long long>(seed.start),
                static_cast<unsigned long long>(seed.multiplier));
  return text;
}

// Runs this test program alone on this test with kPrintSeed set, and answers its seed line.
std::string ChildSeed() {
  int out[2];
  if (::pipe(out) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=TokenMap.SeedDiffersBetweenProcesses";
  std::string env = std::string(kPrintSeed) + "=1";
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) return "";
  int status = 0;
  ::waitpid(pid, &status, 0);
  const std::size_t at = output.find("seed ");
  return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) + 1 - at);
}

TEST(TokenMap, SeedDiffersBetweenProcesses) {
  const TokenMap::Seed& seed = TokenMap::ProcessSeed();
  if (std::getenv(kPrintSeed) != nullptr) {
    std::fputs(SeedText(seed).c_str(), stdout);
    std::fflush(stdout);
    return;
  }
  EXPECT_NE(seed.multiplier, kPublicMultiplier);
  EXPECT_EQ(seed.multiplier & 1, 1u);
  const std::string first = ChildSeed();
  const std::string second = ChildSeed();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);
  EXPECT_NE(first, SeedText(seed));
}

}  // namespace
