// The keyed placement of token keys in the count tables: keys chosen to crowd one slot under the
// fixed scramble anyone can compute spread out under a secret key; the installation's key file
// is made once, private, and used again at the next start; set files in another order (the
// public one of earlier builds) are read whole.
#include "tokens/table_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "tokens/token_database.h"
#include "tokens/token_file.h"
#include "tokens/token_set.h"
#include "tokens/token_table.h"

namespace {

// Keys whose scrambled forms under the public scramble follow each other from a base: they all
// share one home slot at any table size, which is what an outsider could compute.
std::vector<std::uint64_t> CraftedKeys(std::size_t n) {
  const TableKey open = TableKey::Public();
  std::vector<std::uint64_t> keys;
  for (std::size_t j = 0; j < n; ++j) keys.push_back(open.Unscramble(0x5A5A5A000000ull + j));
  return keys;
}

// A walk among random keys in a table at most 7/8 full stays short; the crafted crowd is
// hundreds of times longer.
constexpr std::size_t kCrafted = 8000;
constexpr std::size_t kMaxRun = 200;

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The file's records are in the order of their keys scrambled with the key.
bool InTableOrder(const std::string& file, const TableKey& key) {
  const std::vector<token_file::Record> records =
      token_file::RecordsInOrder(token_file::ReadAll(file));
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (key.Scramble(records[i - 1].first) >= key.Scramble(records[i].first)) return false;
  }
  return !records.empty();
}

TEST(TableKey, ScrambleIsABijectionThatComesBack) {
  std::mt19937_64 random(7);
  for (const TableKey& key : {TableKey::Public(), TableKey::Random(), TableKey::Random()}) {
    for (const std::uint64_t k :
         {std::uint64_t{0}, std::uint64_t{1}, TableKey::kMask, TableKey::kMask - 1}) {
      ASSERT_EQ(key.Unscramble(key.Scramble(k)), k);
      ASSERT_LE(key.Scramble(k), TableKey::kMask);
    }
    for (int i = 0; i < 100000; ++i) {
      const std::uint64_t k = random() & TableKey::kMask;
      ASSERT_EQ(key.Unscramble(key.Scramble(k)), k);
      ASSERT_EQ(key.Scramble(key.Unscramble(k)), k);
    }
  }
  // The public scramble is the multiply that placed the keys of set files written before
  // tables were keyed.
  EXPECT_EQ(TableKey::Public().Scramble(0x123456789ABCull),
            (0x123456789ABCull * 0x9E3779B97F4Bull) & TableKey::kMask);
  EXPECT_EQ(TableKey::Public().Unscramble(1), 0x393DEE219263ull);
  EXPECT_FALSE(TableKey::Random() == TableKey::Random());
  const TableKey key = TableKey::Random();
  EXPECT_TRUE(TableKey::FromText(key.ToText()) == key);
  for (const char* bad : {"", "00", "zz", "0123456789abcdef0123456789abcdeg"})
    EXPECT_FALSE(TableKey::FromText(bad)) << bad;
}

TEST(TableKey, KeysCraftedForThePublicScrambleDoNotCrowdAKeyedTable) {
  const std::vector<std::uint64_t> keys = CraftedKeys(kCrafted);
  TokenTable open(TableKey::Public());
  TokenTable keyed(TableKey::Random());
  TokenTable fromFile(TableKey::Random());
  {
    TokenTable::OrderedFill fill(fromFile);
    for (const std::uint64_t k : keys) fromFile.InsertIfAbsent(k, 3, fill);
  }
  for (const std::uint64_t k : keys) {
    open.Insert(k, 2);
    keyed.Insert(k, 2);
  }
  // The crafted keys are what they claim: under the public scramble they form one run.
  EXPECT_GE(open.LongestRun(), kCrafted);
  EXPECT_LE(keyed.LongestRun(), kMaxRun);
  EXPECT_LE(fromFile.LongestRun(), kMaxRun);
  for (const std::uint64_t k : keys) {
    ASSERT_EQ(keyed.Find(k), 2);
    ASSERT_EQ(fromFile.Find(k), 3);
  }
  // Another key places the same entries anew.
  keyed.SetKey(TableKey::Public());
  EXPECT_GE(keyed.LongestRun(), kCrafted);
  for (const std::uint64_t k : keys) ASSERT_EQ(keyed.Find(k), 2);
}

class TableKeyFileTest : public ::testing::Test {
 protected:
  std::string Data() const { return dir_.Path() + "/data/"; }
  std::string KeyPath() const { return Data() + kTableKeyFile; }
  testsupport::TempFolder dir_;
};

TEST_F(TableKeyFileTest, IsMadeOncePrivateAndKeptAcrossStarts) {
  TableKey first = TableKey::Public();
  {
    TokenDatabase db;
    db.Open(dir_.Path() + "/");
    first = db.GetSet(true).Table().Key();
    EXPECT_TRUE(db.GetSet(false).Table().Key() == first);
    db.AddTokens(
        true, std::vector<std::pair<std::string, int>>{{"alpha", 1}, {"beta", 2}, {"gamma", 3}}, 1);
  }
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  const std::string text = token_file::ReadAll(KeyPath());
  ASSERT_EQ(text.size(), 2 * TableKey::kBytes + 1);
  EXPECT_TRUE(TableKey::FromText(text.substr(0, 2 * TableKey::kBytes)) == first);
  // The set was written in the installation's own order.
  EXPECT_TRUE(InTableOrder(Data() + "s.db72", first));
  // The next start uses the kept key and leaves its file alone.
  TokenDatabase again;
  again.Open(dir_.Path() + "/");
  EXPECT_TRUE(again.GetSet(true).Table().Key() == first);
  EXPECT_EQ(again.GetSet(true).GetCount("beta"), 2);
  EXPECT_EQ(token_file::ReadAll(KeyPath()), text);
  EXPECT_TRUE(LoadOrMakeTableKey(Data()) == first);
}

TEST_F(TableKeyFileTest, DamagedFileIsReplacedAndAGivenKeyWins) {
  std::filesystem::create_directories(Data());
  token_file::WriteAll(KeyPath(), "not a key\n");
  const TableKey made = LoadOrMakeTableKey(Data());
  EXPECT_EQ(ModeOf(KeyPath()), 0600u);
  EXPECT_TRUE(LoadOrMakeTableKey(Data()) == made);
  // A key given by the caller (tests, benchmarks) is used in place of the file's.
  const TableKey given = TableKey::Random();
  TokenDatabase db;
  db.SetTableKey(given);
  db.Open(dir_.Path() + "/");
  EXPECT_TRUE(db.GetSet(false).Table().Key() == given);
  EXPECT_TRUE(LoadOrMakeTableKey(Data()) == made);
}

// A set file written before the tables were keyed is in the public order, which is another
// order to a keyed set: it is read whole, and written back in the set's own order.
TEST_F(TableKeyFileTest, SetFileInThePublicOrderIsReadWhole) {
  std::vector<token_file::Record> records;
  std::mt19937_64 random(11);
  for (std::size_t i = 0; i < 30000; ++i) {
    records.emplace_back(random() & TableKey::kMask, static_cast<std::uint32_t>(i % 70000 + 1));
  }
  records.emplace_back(CraftedKeys(1)[0], 0xFFFFFF);
  const TableKey open = TableKey::Public();
  std::sort(records.begin(), records.end(), [&open](const auto& a, const auto& b) {
    return open.Scramble(a.first) < open.Scramble(b.first);
  });
  std::filesystem::create_directories(Data());
  token_file::WriteAll(Data() + "g.db72", token_file::Make(token_file::Header{}, records));

  const TableKey key = TableKey::Random();
  TokenSet set;
  set.SetTableKey(key);
  set.Open(Data(), "g");
  ASSERT_FALSE(set.LoadFailed());
  ASSERT_EQ(set.GetTokenCount(), records.size());
  for (const auto& [k, count] : records)
    ASSERT_EQ(set.GetCountByKey(k), static_cast<std::int32_t>(count));
  set.AddToken("fresh", 1);
  ASSERT_TRUE(set.Save());
  EXPECT_TRUE(InTableOrder(Data() + "g.db72", key));
  TokenSet reread;
  reread.SetTableKey(key);
  reread.Open(Data(), "g");
  EXPECT_EQ(reread.GetTokenCount(), records.size() + 1);
  for (const auto& [k, count] : records)
    ASSERT_EQ(reread.GetCountByKey(k), static_cast<std::int32_t>(count));
}

}  // namespace
