// The token set and its ".db72" file, with files made byte by byte by the tests: the layout,
// malformed files, count limits, flags, merging, safe saving with dated copies, and the
// fall-backs of a missing file.
#include "tokens/token_set.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kel/hash.h"
#include "support/temp_folder.h"
#include "tokens/table_key.h"
#include "tokens/token_file.h"
#include "tokens/token_map.h"

namespace {

using token_file::Header;
using token_file::Record;

class TokenSetTest : public ::testing::Test {
 protected:
  std::string Base() const { return dir_.Path() + "/"; }
  std::string PathOf(const std::string& name) const { return Base() + name + ".db72"; }
  void Write(const std::string& name, const std::string& bytes) const {
    token_file::WriteAll(PathOf(name), bytes);
  }
  std::string Read(const std::string& name) const { return token_file::ReadAll(PathOf(name)); }

  testsupport::TempFolder dir_;
};

TEST_F(TokenSetTest, NewSetCountsNothingAndRefusesChanges) {
  TokenSet set;
  EXPECT_TRUE(set.LoadFailed());
  EXPECT_TRUE(set.IsReadOnly());
  // Its header holds the magic alone: no layout is claimed before a file is read.
  EXPECT_FALSE(set.IsCurrentLayout());
  set.AddToken("word", 3);
  EXPECT_EQ(set.GetCount("word"), 0);
  EXPECT_FALSE(set.Save());
}

TEST_F(TokenSetTest, LoadsTheBigEndianLayoutAndWritesItBack) {
  Header h;
  h.messages = 0x01020304;
  h.maker = 'D';
  h.case_sensitive = 1;
  h.reserved = 1;
  const std::uint64_t word = TokenKey("word");
  const std::uint64_t high = TokenKey("caf\xc3\xa9");  // last byte 0x80 or above
  Write("g", token_file::Make(h, {{word, 0x0186A0}, {high, 1}, {0xA1B2C3D4E5F6, 0xFFFFFF}}));

  TokenSet set;
  set.Open(Base(), "g");
  ASSERT_FALSE(set.LoadFailed());
  EXPECT_EQ(set.GetMessageCount(), 0x01020304u);
  EXPECT_EQ(set.GetCount("word"), 100000);
  EXPECT_EQ(set.GetCount("caf\xc3\xa9"), 1);
  EXPECT_EQ(set.GetCountByKey(0xA1B2C3D4E5F6), 0xFFFFFF);
  EXPECT_EQ(set.GetTokenCount(), 3u);
  EXPECT_TRUE(set.IsCaseSensitive());
  EXPECT_FALSE(set.HasContextualTokens());

  // Written again from memory: the same header and the same records.
  const std::string before = Read("g");
  std::filesystem::remove(PathOf("g"));
  ASSERT_TRUE(set.Save());
  const std::string after = Read("g");
  EXPECT_EQ(after.substr(0, 32), before.substr(0, 32));
  EXPECT_EQ(token_file::RecordsOf(after), token_file::RecordsOf(before));
  EXPECT_EQ(after.size(), before.size());

  TokenSet again;
  again.Open(Base(), "g");
  EXPECT_EQ(again.GetCount("caf\xc3\xa9"), 1);
  EXPECT_EQ(again.GetCountByKey(0xA1B2C3D4E5F6), 0xFFFFFF);
}

TEST_F(TokenSetTest, WritesExactlyTheDocumentedBytes) {
  Write("s", token_file::Make({}, {}));
  TokenSet set;
  set.Open(Base(), "s");
  set.AddToken("x", 0x123456);
  set.AddMessageCount(2);
  ASSERT_TRUE(set.Save());
  Header h;
  h.messages = 2;
  EXPECT_EQ(Read("s"), token_file::Make(h, {{TokenKey("x"), 0x123456}}));
}

// A save writes its records a block at a time: sets of no record and of sizes around a block
// (7,168 records) and past two are written whole, each record once, and read back and saved
// again they give the same bytes.
TEST_F(TokenSetTest, SavesSetsOfAnySizeAroundItsWriteBlock) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{7167}, std::size_t{7168},
                              std::size_t{7169}, std::size_t{2 * 7168 + 5}}) {
    std::vector<Record> records;
    for (std::size_t i = 0; i < n; ++i) {
      records.push_back({(i + 1) * 0x9E3779B97F4Aull & TokenTable::kKeyMask,
                         static_cast<std::uint32_t>(i % 0xFFFFFF + 1)});
    }
    Header h;
    h.messages = static_cast<std::uint32_t>(n);
    Write("g", token_file::Make(h, records));
    TokenSet set;
    set.Open(Base(), "g");
    ASSERT_FALSE(set.LoadFailed()) << n;
    set.AddMessageCount(1);
    ASSERT_TRUE(set.Save()) << n;
    const std::string saved = Read("g");
    ASSERT_EQ(saved.size(), kTokenSetHeaderSize + kTokenRecordSize * n) << n;
    std::sort(records.begin(), records.end());
    EXPECT_EQ(token_file::RecordsOf(saved), records) << n;

    TokenSet again;
    again.Open(Base(), "g");
    again.AddMessageCount(-1);
    again.AddMessageCount(1);
    ASSERT_TRUE(again.Save()) << n;
    EXPECT_EQ(Read("g"), saved) << n;
  }
}

TEST_F(TokenSetTest, MalformedFilesFailToLoadAndStayUntouched) {
  const std::string good = token_file::Make({}, {{1, 1}, {2, 2}, {3, 3}});
  std::vector<std::pair<const char*, std::string>> cases = {
      {"a byte too many", good + "x"},
      {"shorter than the part of the header that is read", good.substr(0, 19)},
      {"bad magic", "DDC" + good.substr(3)},
  };
  for (auto [field, value, name] : {std::tuple{&Header::version, 2, "version 2"},
                                    std::tuple{&Header::key_bits, 32, "key bits 32"},
                                    std::tuple{&Header::count_bits, 16, "count bits 16"}}) {
    Header h;
    h.*field = static_cast<std::uint8_t>(value);
    cases.emplace_back(name, token_file::Make(h, {{1, 1}}));
  }
  for (const auto& [name, bytes] : cases) {
    Write("s", bytes);
    {
      TokenSet set;
      set.Open(Base(), "s");
      EXPECT_TRUE(set.LoadFailed()) << name;
      EXPECT_EQ(set.GetCountByKey(1), 0) << name;
      set.AddToken("word", 1);
      EXPECT_FALSE(set.Save()) << name;
    }
    EXPECT_EQ(Read("s"), bytes) << name;
    EXPECT_EQ(token_file::DatedCopies(PathOf("s")), 0) << name;
  }
}

TEST_F(TokenSetTest, HeaderOnlyFileAndOddDataOffsets) {
  Header h;
  h.messages = 77;
  Write("g", token_file::Make(h, {}));
  TokenSet set;
  set.Open(Base(), "g");
  EXPECT_FALSE(set.LoadFailed());
  EXPECT_EQ(set.GetTokenCount(), 0u);
  EXPECT_EQ(set.GetMessageCount(), 77u);

  // A data offset past the end means no records; one of 41 skips the first record.
  h.offset = 1000;
  Write("g", token_file::Make(h, {{1, 1}}).substr(0, 32));
  set.Open(Base(), "g");
  EXPECT_FALSE(set.LoadFailed());
  EXPECT_EQ(set.GetTokenCount(), 0u);
  h.offset = 41;
  Write("g", token_file::Make(h, {{1, 1}, {2, 2}}));
  set.Open(Base(), "g");
  EXPECT_EQ(set.GetCountByKey(1), 0);
  EXPECT_EQ(set.GetCountByKey(2), 2);
}

TEST_F(TokenSetTest, AddTokenKeepsCountsBetweenOneAndTheCap) {
  struct Case {
    std::int32_t start, add, expected;
  };
  const Case cases[] = {
      {kMaxTokenCount - 5, 10, kMaxTokenCount},
      {5, -5, 0},
      {5, -7, 0},
      {5, -4, 1},
      {5, INT32_MIN, 0},
      {kMaxTokenCount, INT32_MAX, kMaxTokenCount},
      {0, 0, 0},
      {0, -3, 0},
      {0, 20000000, kMaxTokenCount},
  };
  for (const Case& c : cases) {
    Write("g", token_file::Make({}, {}));
    TokenSet set;
    set.Open(Base(), "g");
    if (c.start > 0) set.AddToken("tok", c.start);
    set.AddToken("tok", c.add);
    EXPECT_EQ(set.GetCount("tok"), c.expected) << c.start << " + " << c.add;
    EXPECT_EQ(set.GetTokenCount(), c.expected > 0 ? 1u : 0u) << c.start << " + " << c.add;
  }
}

TEST_F(TokenSetTest, FlagsFollowTheTokensAdded) {
  struct Case {
    const char* token;
    bool case_sensitive, contextual;
  };
  const Case cases[] = {
      {"lower", false, false},
      {"Upper", true, false},
      {"SUBJ*Upper", false, true},
      {"\xa4ja\xa4Zz", false, false},
  };
  for (const Case& c : cases) {
    Write("g", token_file::Make({}, {}));
    TokenSet set;
    set.Open(Base(), "g");
    set.AddToken(c.token, 1);
    EXPECT_EQ(set.IsCaseSensitive(), c.case_sensitive) << c.token;
    EXPECT_EQ(set.HasContextualTokens(), c.contextual) << c.token;
  }
}

TEST_F(TokenSetTest, MergeAddsMessageCountsAndKeepsTheSetsOwnCounts) {
  Header mine, theirs;
  mine.messages = 60;
  theirs.messages = 40;
  Write("g", token_file::Make(mine, {{TokenKey("both"), 5}, {TokenKey("mine"), 1}}));
  token_file::WriteAll(dir_ / "import.db72",
                       token_file::Make(theirs, {{TokenKey("both"), 9}, {TokenKey("theirs"), 3}}));
  TokenSet set;
  set.Open(Base(), "g");
  set.ImportFile(dir_ / "import.db72", true);
  ASSERT_FALSE(set.LoadFailed());
  ASSERT_FALSE(set.IsReadOnly());
  EXPECT_TRUE(set.IsModified());
  EXPECT_EQ(set.GetMessageCount(), 100u);
  EXPECT_EQ(set.GetCount("both"), 5);
  EXPECT_EQ(set.GetCount("mine"), 1);
  EXPECT_EQ(set.GetCount("theirs"), 3);
  EXPECT_EQ(set.GetPath(), PathOf("g"));

  // Without merge the file's contents replace the set's.
  set.ImportFile(dir_ / "import.db72", false);
  EXPECT_EQ(set.GetMessageCount(), 40u);
  EXPECT_EQ(set.GetCount("both"), 9);
  EXPECT_EQ(set.GetCount("mine"), 0);

  set.ImportFile(dir_ / "missing.db72", true);
  EXPECT_TRUE(set.IsReadOnly());

  // Message counts that together pass 32 bits stop at the largest count instead of wrapping.
  mine.messages = 0xFFFFFFF0;
  theirs.messages = 0x20;
  Write("g", token_file::Make(mine, {}));
  token_file::WriteAll(dir_ / "import.db72", token_file::Make(theirs, {}));
  set.Open(Base(), "g");
  set.ImportFile(dir_ / "import.db72", true);
  EXPECT_EQ(set.GetMessageCount(), 0xFFFFFFFFu);
}

// A set file's records may come in any order: the order a set writes them in (each record goes
// straight after the one before), orders that break it once or throughout, and a key written
// twice, whose first count stays. Every order gives the same counts, and a merge into a loaded
// set finds the keys it holds.
TEST_F(TokenSetTest, RecordsInAnyOrderGiveTheSameCounts) {
  std::mt19937_64 random(7);
  std::vector<Record> records;
  std::map<std::uint64_t, std::uint32_t> counts;
  while (records.size() < 6000) {
    const std::uint64_t key = random() & TokenTable::kKeyMask;
    // Counts on both sides of what a slot holds itself.
    const auto count = static_cast<std::uint32_t>(records.size() % 97 == 0 ? 70000 + records.size()
                                                                           : random() % 50 + 1);
    if (counts.emplace(key, count).second) records.emplace_back(key, count);
  }
  // The set's own order: what it writes after reading the records.
  Write("g", token_file::Make(Header{}, records));
  {
    TokenSet set;
    set.Open(Base(), "g");
    set.AddMessageCount(1);
    ASSERT_TRUE(set.Save());
  }
  const std::string written = Read("g");
  std::vector<Record> own;
  for (std::size_t at = 32; at + 9 <= written.size(); at += 9) {
    std::uint64_t key = 0;
    for (int i = 0; i < 6; ++i) key = key << 8 | static_cast<unsigned char>(written[at + i]);
    own.emplace_back(key, counts.at(key));
  }
  ASSERT_EQ(own.size(), records.size());

  std::vector<Record> reversed(own.rbegin(), own.rend());
  std::vector<Record> one_moved = own;
  std::rotate(one_moved.begin() + 100, one_moved.begin() + 4000, one_moved.begin() + 4001);
  std::vector<Record> twice = own;
  twice.insert(twice.begin() + 3000, {own[10].first, 999});  // later: the first count stays
  std::vector<Record> shuffled = own;
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  for (const auto& [name, order] :
       std::vector<std::pair<std::string, std::vector<Record>>>{{"own", own},
                                                                {"reversed", reversed},
                                                                {"one moved", one_moved},
                                                                {"twice", twice},
                                                                {"shuffled", shuffled}}) {
    Write("o", token_file::Make(Header{}, order));
    TokenSet set;
    set.Open(Base(), "o");
    ASSERT_FALSE(set.LoadFailed()) << name;
    EXPECT_EQ(set.GetTokenCount(), counts.size()) << name;
    for (const auto& [key, count] : counts) {
      ASSERT_EQ(set.GetCountByKey(key), static_cast<std::int32_t>(count)) << name << " " << key;
    }
    EXPECT_EQ(set.GetCountByKey(TokenKey("absent")), 0) << name;
    // Merged into a set holding some of the keys with other counts, half new.
    token_file::WriteAll(dir_ / "import.db72", token_file::Make(Header{}, order));
    TokenSet merged;
    Write("m", token_file::Make(Header{}, {{own[5].first, 3}, {TokenKey("extra"), 4}}));
    merged.Open(Base(), "m");
    merged.ImportFile(dir_ / "import.db72", true);
    EXPECT_EQ(merged.GetTokenCount(), counts.size() + 1) << name;
    EXPECT_EQ(merged.GetCountByKey(own[5].first), 3) << name;
    EXPECT_EQ(merged.GetCount("extra"), 4) << name;
    EXPECT_EQ(merged.GetCountByKey(own[6].first), static_cast<std::int32_t>(own[6].second)) << name;
  }
}

TEST_F(TokenSetTest, SaveKeepsADatedCopyAndPurgesOldOnes) {
  Write("g", token_file::Make({}, {{1, 1}}));
  token_file::WriteAll(PathOf("g") + ".20000102-030405", "ancient");
  token_file::WriteAll(PathOf("g") + ".manual.20000102-030405", "kept by hand");
  TokenSet set;
  set.Open(Base(), "g");
  set.SetKeepDays(5);

  // Nothing changed and the file exists: nothing is written.
  struct stat before, after;
  ASSERT_EQ(::stat(PathOf("g").c_str(), &before), 0);
  EXPECT_TRUE(set.Save());
  ASSERT_EQ(::stat(PathOf("g").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(token_file::DatedCopies(PathOf("g")), 1);

  const std::string old_bytes = Read("g");
  set.AddToken("new", 1);
  ASSERT_TRUE(set.Save());
  EXPECT_FALSE(set.IsModified());
  ASSERT_EQ(::stat(PathOf("g").c_str(), &after), 0);
  EXPECT_EQ(set.GetFileTime(), after.st_mtime);
  std::vector<std::string> copies;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    copies.push_back(e.path().filename().string());
  }
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 3u) << ::testing::PrintToString(copies);
  EXPECT_EQ(copies[0], "g.db72");
  EXPECT_EQ(copies[1].substr(0, 7), "g.db72.") << "the old file as its dated copy";
  EXPECT_EQ(token_file::ReadAll(dir_ / copies[1]), old_bytes);
  EXPECT_EQ(copies[2], "g.db72.manual.20000102-030405");
}

TEST_F(TokenSetTest, EmptyOldFileIsDeletedRatherThanKept) {
  Write("g", token_file::Make({}, {}));
  TokenSet set;
  set.Open(Base(), "g");
  Write("g", "");
  set.AddToken("a", 1);
  ASSERT_TRUE(set.Save());
  EXPECT_EQ(token_file::DatedCopies(PathOf("g")), 0);
  EXPECT_EQ(token_file::RecordsOf(Read("g")).size(), 1u);

  // Deleting the file and saving without changes writes it again.
  std::filesystem::remove(PathOf("g"));
  ASSERT_TRUE(set.Save());
  EXPECT_EQ(token_file::RecordsOf(Read("g")).size(), 1u);
}

TEST_F(TokenSetTest, FailedWriteLeavesTheOldFileWhole) {
  const std::string bytes = token_file::Make({}, {{1, 1}});
  Write("g", bytes);
  TokenSet set;
  set.Open(Base(), "g");
  set.AddToken("a", 1);
  // The new file cannot be written where a folder stands in its way.
  std::filesystem::create_directory(PathOf("g") + ".new");
  EXPECT_FALSE(set.Save());
  EXPECT_TRUE(set.IsModified());
  EXPECT_EQ(Read("g"), bytes);
  EXPECT_EQ(token_file::DatedCopies(PathOf("g")), 0);
  std::filesystem::remove(PathOf("g") + ".new");
  EXPECT_TRUE(set.Save());
  EXPECT_EQ(token_file::RecordsOf(Read("g")).size(), 2u);
}

TEST_F(TokenSetTest, MissingFileFallsBackToNewestDatedCopyOrANewFile) {
  Header old, newer;
  old.messages = 1;
  newer.messages = 2;
  token_file::WriteAll(PathOf("g") + ".20240101-000000", token_file::Make(old, {}));
  token_file::WriteAll(PathOf("g") + ".20240102-000000", token_file::Make(newer, {{7, 7}}));
  TokenSet set;
  set.Open(Base(), "g");
  EXPECT_FALSE(set.LoadFailed());
  EXPECT_EQ(set.GetMessageCount(), 2u);
  EXPECT_EQ(set.GetCountByKey(7), 7);

  TokenSet fresh;
  fresh.Open(Base(), "s");
  EXPECT_FALSE(fresh.LoadFailed());
  EXPECT_FALSE(fresh.IsReadOnly());
  EXPECT_EQ(Read("s"), token_file::Make({}, {}));

  // A folder where nothing can be made leaves the set read-only.
  TokenSet nowhere;
  token_file::WriteAll(dir_ / "not-a-folder", "a file");
  nowhere.Open(dir_ / "not-a-folder/", "g");
  EXPECT_TRUE(nowhere.IsReadOnly());
  EXPECT_FALSE(nowhere.Save());
}

TEST_F(TokenSetTest, ClearKeepsTheFlagsButDropsCountsAndMakerMark) {
  Header h;
  h.messages = 9;
  h.maker = 'D';
  h.contextual = 1;
  h.layout = 0;
  Write("g", token_file::Make(h, {{1, 1}}));
  TokenSet set;
  set.Open(Base(), "g");
  EXPECT_FALSE(set.IsCurrentLayout());
  set.Clear();
  EXPECT_EQ(set.GetTokenCount(), 0u);
  EXPECT_EQ(set.GetMessageCount(), 0u);
  EXPECT_TRUE(set.IsCurrentLayout());
  EXPECT_TRUE(set.HasContextualTokens());
  ASSERT_TRUE(set.Save());
  Header cleared = h;
  cleared.messages = 0;
  cleared.maker = 0;
  cleared.layout = 1;
  EXPECT_EQ(Read("g"), token_file::Make(cleared, {}));
}

TEST_F(TokenSetTest, NewTokenTextsGoToTheQueueWhenAsked) {
  Write("g", token_file::Make({}, {}));
  NewTokenQueue queue;
  TokenSet set;
  set.SetNewTokenQueue(&queue);
  set.Open(Base(), "g");
  set.AddToken("b", 1);
  set.AddToken("a", -1);  // new, though it stores nothing
  set.AddToken("b", 1);   // known now
  set.SetSaveFullTokens(false);
  set.AddToken("c", 1);
  EXPECT_EQ(queue.Take(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.empty());
}

// A message's map added at once stores what its tokens added one by one store: the same file
// (records, flags, message count) and the same new texts queued, learned and then unlearned.
// The map's keys are worked out from its padded texts: short and long texts, high bytes (which
// widen with their sign), a zero byte, stars and the wide-character mark, which keep the
// case-sensitive flag off.
TEST_F(TokenSetTest, MapAddsAsItsTokensOneByOne) {
  const std::vector<std::vector<std::pair<std::string, std::int32_t>>> messages = {
      {{"lower", 1}, {"words", 3}, {std::string("nul\0byte", 8), 2}},
      {{"SUBJ*Upper", 1}, {"\xa4ja\xa4Zz", 2}, {"caf\xe9", 1}},
      {{"Upper", 1}, {"\xc9T\xc9", 4}, {"exactly-16-bytes", 1}, {"seventeen-bytes!!", 1}},
      {{std::string(33, '\xff'), 5}, {"a-text-of-forty-bytes-that-is-long-here", 1}, {"x", 1}},
  };
  for (std::size_t last = 0; last < messages.size(); ++last) {
    Write("one", token_file::Make({}, {}));
    Write("map", token_file::Make({}, {}));
    NewTokenQueue one_queue, map_queue;
    TokenSet one, map;
    one.SetNewTokenQueue(&one_queue);
    map.SetNewTokenQueue(&map_queue);
    one.Open(Base(), "one");
    map.Open(Base(), "map");
    std::vector<TokenMap> maps(last + 1);
    for (std::size_t m = 0; m <= last; ++m) {
      for (const auto& [token, count] : messages[m]) maps[m].Add(token, count);
    }
    for (const bool subtract : {false, true}) {
      for (std::size_t m = 0; m <= last; ++m) {
        for (const TokenCount& entry : maps[m]) {
          one.AddToken(entry.token, subtract ? -entry.count : entry.count);
        }
        map.AddTokens(maps[m], subtract);
      }
      ASSERT_TRUE(one.Save() && map.Save());
      EXPECT_EQ(Read("map"), Read("one")) << last << " " << subtract;
      EXPECT_EQ(map_queue.Take(), one_queue.Take()) << last << " " << subtract;
    }
  }
}

// The key is the stored sets' hash, however the register is run: texts of every length up to a
// few groups of four past the reach of the position tables, with bytes above 0x7F (which widen
// with their sign) anywhere.
TEST(TokenKey, IsTheLow48BitsOfTheHash) {
  std::mt19937 random(7);
  for (std::size_t length = 0; length <= TokenKeySteps::kTableReach + 12; ++length) {
    for (int round = 0; round < 200; ++round) {
      std::string text(length, '\0');
      for (char& c : text) c = static_cast<char>(random() % 256);
      ASSERT_EQ(TokenKey(text), kel::Hash40(text) & TokenTable::kKeyMask) << length;
    }
  }
  EXPECT_EQ(TokenKey("viagra"), kel::Hash40("viagra") & TokenTable::kKeyMask);
}

// The key read eight bytes at a time from a text whose next bytes may be read is the same key,
// whatever those bytes hold: every length around the one and two numbers it reads (0, 1, 7 to
// 9, 15 to 17) and past them, with high bytes and zero bytes in the text and after it.
TEST(TokenKey, ReadAheadGivesTheSameKey) {
  const TokenKeySteps& steps = TokenKeySteps::Get();
  std::mt19937 random(11);
  for (std::size_t length = 0; length <= 2 * TokenKeySteps::kTableReach; ++length) {
    for (int round = 0; round < 100; ++round) {
      std::string room(length + TokenKeySteps::kReadAhead, '\0');
      for (char& c : room) c = static_cast<char>(round % 3 == 0 ? random() % 2 : random() % 256);
      const std::string_view text(room.data(), length);
      ASSERT_EQ(steps.ReadableKey(text), TokenKey(text)) << length << " " << round;
    }
  }
}

// What WriteLines hands over, joined.
std::string WrittenLines(NewTokenQueue& queue) {
  std::string lines;
  EXPECT_TRUE(queue.WriteLines([&lines](std::string_view piece) {
    lines.append(piece);
    return true;
  }));
  return lines;
}

// The texts come out in byte order (high bytes after ASCII), each once, however often they were
// added (unlearning absent tokens adds the same texts again and again) and across the folds.
TEST(NewTokenQueue, GivesEachTextOnceInByteOrder) {
  NewTokenQueue queue;
  for (int round = 0; round < 5000; ++round) {
    for (const char* text : {"zeta", "\xE9t\xE9", "Alpha", "alpha", "a"}) queue.Add(text);
  }
  queue.Add("mid");
  EXPECT_EQ(queue.Take(),
            (std::vector<std::string>{"Alpha", "a", "alpha", "mid", "zeta", "\xE9t\xE9"}));
  EXPECT_TRUE(queue.empty());
  queue.Add("again");
  EXPECT_EQ(queue.Take(), std::vector<std::string>{"again"});
}

// Many texts, past the size at which the queue folds as it grows, checked against a sorted set:
// texts that share their first eight bytes (the sort's first key) or their first sixteen, short
// texts that differ from longer ones only by zero bytes, high bytes, an empty text, and repeats,
// every other one handed over padded as the token map holds it. WriteLines gives the same texts
// as the list's lines and keeps them until clear.
TEST(NewTokenQueue, MatchesASortedSetAcrossFolds) {
  std::mt19937_64 random(7);
  const std::string alphabet("ab\0\xE9Z", 5);
  std::set<std::string> model;
  NewTokenQueue queue;
  // An empty text is a line of its own, the first.
  queue.Add(std::string_view());
  model.insert("");
  for (int n = 0; n < 300000; ++n) {
    std::string text = n % 3 == 0 ? "sameprefix" : "";
    const std::size_t size = 1 + random() % 12;
    for (std::size_t i = 0; i < size; ++i) text += alphabet[random() % alphabet.size()];
    model.insert(text);
    if (n % 2 == 0) {
      queue.Add(text);
    } else {
      std::string padded = text;
      padded.resize(std::max(text.size(), NewTokenQueue::kPaddedBytes), '\0');
      queue.AddPadded(std::string_view(padded.data(), text.size()));
    }
  }
  std::string lines;
  for (const std::string& text : model) lines.append(text).push_back('\n');
  EXPECT_EQ(WrittenLines(queue), lines);
  EXPECT_EQ(WrittenLines(queue), lines);
  EXPECT_EQ(queue.Take(), std::vector<std::string>(model.begin(), model.end()));
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(WrittenLines(queue), "");
}

// The lines come in pieces of at most kLinesBlock bytes, a longer text and its line end in one
// of their own; a put that fails stops the writing, and the queue keeps every text for the next
// save. Repeats added after a fold are dropped at the next one.
TEST(NewTokenQueue, WritesItsLinesInBlocksAndKeepsThemWhenAPutFails) {
  NewTokenQueue queue;
  std::set<std::string> model;
  const auto add = [&](const std::string& text) {
    queue.Add(text);
    model.insert(text);
  };
  for (int n = 0; n < 30000; ++n) add("w" + std::to_string(n * 7919 % 30000));
  add(std::string(NewTokenQueue::kLinesBlock + 3, 'm'));
  add("m");
  std::size_t puts = 0;
  EXPECT_FALSE(queue.WriteLines([&puts](std::string_view) { return ++puts < 2; }));
  EXPECT_EQ(puts, 2u);
  for (int n = 0; n < 30000; n += 2) add("w" + std::to_string(n));
  std::string lines;
  for (const std::string& text : model) lines.append(text).push_back('\n');
  std::vector<std::size_t> sizes;
  std::string written;
  EXPECT_TRUE(queue.WriteLines([&](std::string_view piece) {
    sizes.push_back(piece.size());
    written.append(piece);
    return true;
  }));
  EXPECT_EQ(written, lines);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), NewTokenQueue::kLinesBlock + 4), 1);
  for (const std::size_t size : sizes) {
    EXPECT_TRUE(size <= NewTokenQueue::kLinesBlock || size == NewTokenQueue::kLinesBlock + 4);
  }
  EXPECT_EQ(queue.Take(), std::vector<std::string>(model.begin(), model.end()));
}

// Many keys with insertions and removals mixed, checked against a map: the table's backward
// shift on removal must keep every other key reachable.
TEST(TokenTable, MatchesAMapUnderRandomChanges) {
  TokenTable table;
  std::map<std::uint64_t, std::int32_t> model;
  std::mt19937_64 random(42);
  for (int step = 0; step < 200000; ++step) {
    // A small key space makes collisions and removals frequent.
    const std::uint64_t key = random() % 5000 * 0x10000001ull;
    const bool stored = table.Find(key) != 0;
    ASSERT_EQ(stored, model.count(key) == 1);
    if (stored && random() % 3 == 0) {
      table.Erase(key);
      model.erase(key);
    } else if (stored && random() % 2 == 0) {
      // A present key keeps its count.
      ASSERT_FALSE(table.InsertIfAbsent(key, 1));
    } else if (stored) {
      // Counts cross the size that a slot holds itself, both ways.
      const std::int32_t count = step % 2 == 0 ? step + 1 : step % 70000 + 1;
      ASSERT_TRUE(table.Update(key, count));
      model[key] = count;
    } else if (random() % 2 == 0) {
      table.Insert(key, step + 1);
      model[key] = step + 1;
    } else {
      ASSERT_TRUE(table.InsertIfAbsent(key, step + 1));
      model[key] = step + 1;
    }
  }
  EXPECT_EQ(table.Size(), model.size());
  for (const auto& [key, count] : model) EXPECT_EQ(table.Find(key), count);
  std::size_t seen = 0;
  table.ForEach([&](std::uint64_t key, std::int32_t count) {
    EXPECT_EQ(model.at(key), count);
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
  table.Clear();
  EXPECT_EQ(table.Find(0), 0);
  EXPECT_EQ(table.MemoryBytes(), 0u);
}

// A table of several MB (the size a loaded set has) sits on memory of its own kind: every key
// is found after the growth steps and a reserve, and its memory is given back when cleared.
// Counts added in one walk, checked against a map: an absent key answers 0 and stays absent,
// a sum of 0 or less removes the key (with keys after it shifted back), a sum past the cap
// stops at it, and counts cross the size a slot holds itself (0xFFFF) both ways.
TEST(TokenTable, AddToPresentMatchesAMap) {
  constexpr std::int32_t kCap = 200000;
  TokenTable table;
  std::map<std::uint64_t, std::int32_t> model;
  std::mt19937_64 random(43);
  for (int step = 0; step < 200000; ++step) {
    const std::uint64_t key = random() % 3000 * 0x10000001ull;
    const auto delta = static_cast<std::int32_t>(random() % 180001) - 90000;
    const auto known = model.find(key);
    const std::int32_t before = known == model.end() ? 0 : known->second;
    ASSERT_EQ(table.AddToPresent(key, delta, kCap), before) << step;
    if (before == 0) {
      ASSERT_EQ(table.Find(key), 0);
      if (delta > 0) {
        table.Insert(key, delta);
        model[key] = delta;
      }
    } else if (std::int64_t{before} + delta <= 0) {
      model.erase(known);
    } else {
      known->second = static_cast<std::int32_t>(std::min<std::int64_t>(before + delta, kCap));
    }
  }
  EXPECT_EQ(table.Size(), model.size());
  for (const auto& [key, count] : model) EXPECT_EQ(table.Find(key), count);
}

TEST(TokenTable, LargeTableKeepsEveryKey) {
  constexpr std::uint64_t kKeys = 400000;
  TokenTable table;
  table.Reserve(kKeys / 2);
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    ASSERT_TRUE(table.InsertIfAbsent(k * 0x9E3779B97F4Aull, static_cast<std::int32_t>(k % 99 + 1)));
  }
  // Grown by doubling: between 7/16 and 7/8 of the home slots are used, and the tail is small.
  EXPECT_GE(table.MemoryBytes(), kKeys * 8);
  EXPECT_LE(table.MemoryBytes(), kKeys * 8 * 16 / 7 + 8 * 1024);
  for (std::uint64_t k = 0; k < kKeys; ++k) {
    ASSERT_EQ(table.Find(k * 0x9E3779B97F4Aull), static_cast<std::int32_t>(k % 99 + 1)) << k;
  }
  EXPECT_EQ(table.Find(kKeys * 0x9E3779B97F4Aull), 0);
  table.Clear();
  EXPECT_EQ(table.MemoryBytes(), 0u);
}

// A table that doubles inside its own mapping moves every entry up in place: grown key by key
// from empty to a couple of MB, with keys spread at random and crowds that share a home (runs
// of many lengths, one of them hundreds of keys long), every key stays found with its count after
// each doubling, keys never stored stay absent, and the entries still come out in the order of
// their scrambled keys.
TEST(TokenTable, GrowthInPlaceKeepsEveryKeyInOrder) {
  TokenTable table;
  std::map<std::uint64_t, std::int32_t> model;
  std::mt19937_64 random(45);
  const auto check = [&](std::size_t step) {
    ASSERT_EQ(table.Size(), model.size()) << step;
    for (const auto& [key, count] : model) ASSERT_EQ(table.Find(key), count) << step << " " << key;
    std::uint64_t last = 0;
    std::size_t seen = 0;
    table.ForEach([&](std::uint64_t key, std::int32_t count) {
      ASSERT_TRUE(seen == 0 || table.Scramble(key) > last) << step;
      ASSERT_TRUE(table.MayHold(table.Scramble(key))) << step;
      ASSERT_EQ(model.at(key), count) << step;
      last = table.Scramble(key);
      ++seen;
    });
    ASSERT_EQ(seen, model.size()) << step;
    // Odd scrambled keys are never stored.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(table.Find(table.Unscramble((random() & TokenTable::kKeyMask) | 1)), 0) << step;
    }
  };
  const auto store = [&](std::uint64_t scrambled, std::size_t step) {
    const std::uint64_t key =
        table.Unscramble(scrambled & TokenTable::kKeyMask & ~std::uint64_t{1});
    const auto count = static_cast<std::int32_t>(step % 60000 + 1);
    if (table.InsertIfAbsent(key, count)) model[key] = count;
  };
  std::size_t bytes = table.MemoryBytes();
  for (std::size_t step = 0; step < 200000; ++step) {
    if (step % 500 == 0) {
      // A crowd of up to 40 keys on one home.
      const std::uint64_t home = random() & TokenTable::kKeyMask;
      for (std::uint64_t k = 0; k < step / 500 % 41; ++k) store(home + 2 * k, step);
    }
    if (step == 180000) {
      // One long crowd.
      const std::uint64_t home = random() & TokenTable::kKeyMask;
      for (std::uint64_t k = 0; k < 300; ++k) store(home + 2 * k, step);
    }
    store(random(), step);
    if (table.MemoryBytes() != bytes) {
      bytes = table.MemoryBytes();
      check(step);
    }
  }
  check(200000);
}

// A table made for a set file's records does not grow while they are read, and is about four
// fifths full: what a loaded set costs (eight bytes a home slot, and one for the presence
// filter).
TEST(TokenTable, ReservedTableTakesItsKeysWithoutGrowing) {
  for (const std::size_t keys : {std::size_t{10}, std::size_t{1000}, std::size_t{300000}}) {
    TokenTable table;
    table.Reserve(keys);
    const std::size_t reserved = table.MemoryBytes();
    for (std::size_t k = 0; k < keys; ++k) table.Insert(k * 0x9E3779B97F4Aull + 1, 1);
    EXPECT_EQ(table.MemoryBytes(), reserved) << keys;
    EXPECT_LE(reserved, (keys + keys / 4 + 16) * 9 + 8 * 1024) << keys;
  }
}

// A look-up walks from a key's home over the run of smaller keys in windows of eight slots:
// runs of every length around a window's size, each with present keys, absent keys between and
// after them, and counts on either side of what a slot holds itself, are all found as a map
// finds them.
TEST(TokenTable, WalksOfEveryLengthFindTheirKeys) {
  TokenTable table;
  std::map<std::uint64_t, std::int32_t> model;
  constexpr std::uint64_t kRunStride = std::uint64_t{1} << 40;
  const std::int32_t counts[] = {1, 2, 0xFFFE, 0xFFFF, 0x10000, 0xFFFFFF};
  for (std::uint64_t run = 1; run <= 20; ++run) {
    // Scrambled keys of one run share their top bits, and so their home slot; the odd ones
    // between them stay absent.
    for (std::uint64_t k = 0; k < run; ++k) {
      const std::uint64_t key = table.Unscramble(run * kRunStride + 2 * k + 2);
      const std::int32_t count = counts[(run + k) % std::size(counts)];
      ASSERT_TRUE(table.InsertIfAbsent(key, count));
      model[key] = count;
    }
  }
  for (std::uint64_t run = 0; run <= 21; ++run) {
    for (std::uint64_t k = 0; k < 2 * run + 4; ++k) {
      const std::uint64_t key = table.Unscramble(run * kRunStride + k);
      const auto found = model.find(key);
      ASSERT_EQ(table.Find(key), found == model.end() ? 0 : found->second) << run << " " << k;
    }
  }
}

// Keys whose places crowd the first and the last slots: the last run spills into the tail and,
// when longer than it, makes the table grow; every key stays reachable through removals, which
// shift the runs back.
TEST(TokenTable, KeysCrowdedAtEitherEndStayReachable) {
  TokenTable table;
  std::map<std::uint64_t, std::int32_t> model;
  constexpr std::uint64_t kTop = TokenTable::kKeyMask;
  for (std::uint64_t j = 0; j < 3000; ++j) {
    for (const std::uint64_t scrambled : {kTop - j, j, kTop / 2 + j}) {
      const std::uint64_t key = table.Unscramble(scrambled);
      ASSERT_EQ(table.Scramble(key), scrambled);
      ASSERT_TRUE(table.InsertIfAbsent(key, static_cast<std::int32_t>(j + 1)));
      model[key] = static_cast<std::int32_t>(j + 1);
    }
    if (j % 3 == 2) {
      const std::uint64_t gone = table.Unscramble(kTop - j / 2);
      if (model.erase(gone) == 1) table.Erase(gone);
    }
  }
  EXPECT_EQ(table.Size(), model.size());
  for (const auto& [key, count] : model) ASSERT_EQ(table.Find(key), count) << key;
  EXPECT_EQ(table.Find(table.Unscramble(kTop - 3000)), 0);
  // The entries come out in the order of their scrambled keys.
  std::uint64_t last = 0;
  std::size_t seen = 0;
  table.ForEach([&](std::uint64_t key, std::int32_t count) {
    EXPECT_EQ(model.at(key), count);
    EXPECT_TRUE(seen == 0 || table.Scramble(key) > last);
    last = table.Scramble(key);
    ++seen;
  });
  EXPECT_EQ(seen, model.size());
}

// The table's entries as the plain walk over its slots (ForEach) finds them checked against a
// map: each passes the presence filter and its look-up gives its count, and the map holds nothing
// more. Keys never stored give 0. Answers the share of those that the filter lets through.
double CheckPresenceFilter(const TokenTable& table,
                           const std::map<std::uint64_t, std::int32_t>& model,
                           const std::vector<std::uint64_t>& never_stored, const char* step) {
  std::size_t seen = 0;
  table.ForEach([&](std::uint64_t key, std::int32_t count) {
    EXPECT_TRUE(table.MayHold(table.Scramble(key))) << step << " " << key;
    EXPECT_EQ(table.Find(key), count) << step << " " << key;
    const auto known = model.find(key);
    EXPECT_TRUE(known != model.end() && known->second == count) << step << " " << key;
    ++seen;
  });
  EXPECT_EQ(seen, model.size()) << step;
  EXPECT_EQ(table.Size(), model.size()) << step;
  std::size_t passed = 0;
  for (const std::uint64_t key : never_stored) {
    EXPECT_EQ(table.Find(key), 0) << step << " " << key;
    passed += table.MayHold(table.Scramble(key)) ? 1 : 0;
  }
  return static_cast<double>(passed) / static_cast<double>(never_stored.size());
}

// Every way a key comes into a table sets its bit in the presence filter, and no way a key
// leaves clears a bit that another key needs: keys stored one by one as the table grows, counts
// added and taken away as learning and unlearning do (new keys among them, counts past what a
// slot holds), a purge that removes most keys (which makes the bits anew), a set file's records
// filled in the table's order but for a few, the same merged into a loaded table with new ones,
// a new table key, and an emptied table filled again. A filter made for its keys turns most keys
// never stored away.
TEST(TokenTable, PresenceFilterPassesEveryKeyItHolds) {
  std::mt19937_64 random(44);
  // Stored keys are even, the keys never stored odd.
  const auto stored_key = [&random] { return random() & TokenTable::kKeyMask & ~std::uint64_t{1}; };
  std::vector<std::uint64_t> never_stored(4000);
  for (std::uint64_t& key : never_stored) key = stored_key() | 1;
  TokenTable table(TableKey::Random());
  std::map<std::uint64_t, std::int32_t> model;
  EXPECT_EQ(CheckPresenceFilter(table, model, never_stored, "empty"), 0.0);

  for (std::int32_t i = 0; i < 20000; ++i) {
    const std::uint64_t key = stored_key();
    if (i % 2 == 0) {
      table.Insert(key, i % 1000 + 1);
    } else {
      ASSERT_TRUE(table.InsertIfAbsent(key, i % 1000 + 1));
    }
    model[key] = i % 1000 + 1;
  }
  EXPECT_LT(CheckPresenceFilter(table, model, never_stored, "inserted"), 0.2);

  // Learning and unlearning: each step a present key or a new one, counts up and down.
  std::vector<std::uint64_t> pool;
  for (const auto& entry : model) pool.push_back(entry.first);
  for (int i = 0; i < 60000; ++i) {
    const std::uint64_t key = i % 3 == 0 ? stored_key() : pool[random() % pool.size()];
    const auto delta = static_cast<std::int32_t>(random() % 140001) - 70000;
    const auto known = model.find(key);
    const std::int32_t before = known == model.end() ? 0 : known->second;
    ASSERT_EQ(table.AddScrambled(table.Scramble(key), delta, kMaxTokenCount), before);
    const std::int64_t sum = std::int64_t{before} + delta;
    if (sum <= 0) {
      model.erase(key);
    } else {
      model[key] = static_cast<std::int32_t>(std::min<std::int64_t>(sum, kMaxTokenCount));
      if (before == 0) pool.push_back(key);
    }
  }
  CheckPresenceFilter(table, model, never_stored, "learned");

  // A purge: nine keys in ten go, by their count taken away or by removal.
  for (auto it = model.begin(); it != model.end();) {
    if (random() % 10 == 0) {
      ++it;
      continue;
    }
    if (random() % 2 == 0) {
      ASSERT_EQ(table.AddToPresent(it->first, -it->second, kMaxTokenCount), it->second);
    } else {
      table.Erase(it->first);
    }
    it = model.erase(it);
  }
  EXPECT_LT(CheckPresenceFilter(table, model, never_stored, "purged"), 0.2);

  // A set file's records into a table made for them, in the table's order but for a few.
  std::vector<std::uint64_t> records(30000);
  for (std::uint64_t& key : records) key = stored_key();
  TokenTable loaded(table.Key());
  std::sort(records.begin(), records.end(), [&loaded](std::uint64_t a, std::uint64_t b) {
    return loaded.Scramble(a) < loaded.Scramble(b);
  });
  for (int i = 0; i < 50; ++i) std::swap(records[random() % records.size()], records.back());
  loaded.Reserve(records.size());
  std::map<std::uint64_t, std::int32_t> loaded_model;
  {
    TokenTable::OrderedFill fill(loaded);
    for (const std::uint64_t key : records) {
      if (loaded.InsertIfAbsent(key, 7, fill)) loaded_model[key] = 7;
    }
  }
  EXPECT_LT(CheckPresenceFilter(loaded, loaded_model, never_stored, "loaded"), 0.2);

  // The same records merged into the learned table, and new ones: the keys it holds keep their
  // counts.
  {
    TokenTable::OrderedFill fill(table);
    for (const std::uint64_t key : records) {
      if (table.InsertIfAbsent(key, 9, fill)) {
        ASSERT_EQ(model.count(key), 0u);
        model[key] = 9;
      }
    }
  }
  CheckPresenceFilter(table, model, never_stored, "merged");

  table.SetKey(TableKey::Random());
  CheckPresenceFilter(table, model, never_stored, "placed with another key");
  table.Clear();
  model.clear();
  EXPECT_EQ(CheckPresenceFilter(table, model, never_stored, "cleared"), 0.0);
  for (int i = 0; i < 100; ++i) {
    const std::uint64_t key = stored_key();
    table.AddScrambled(table.Scramble(key), 0x12345, kMaxTokenCount);
    model[key] = 0x12345;
  }
  CheckPresenceFilter(table, model, never_stored, "filled again");
}

// The walk of two tables at once gives each table's own counts: runs of every length in one, a
// few keys in the other, keys in both, in neither, and counts past what a slot holds; and when
// either table is empty.
TEST(TokenTable, TwoTablesWalkedAtOnceGiveTheirOwnCounts) {
  const TableKey key = TableKey::Public();
  TokenTable first(key);
  TokenTable second(key);
  TokenTable empty(key);
  constexpr std::uint64_t kRunStride = std::uint64_t{1} << 40;
  std::vector<std::uint64_t> scrambled;
  for (std::uint64_t run = 0; run <= 12; ++run) {
    for (std::uint64_t k = 0; k < 2 * run + 3; ++k) {
      const std::uint64_t s = run * kRunStride + k;
      scrambled.push_back(s);
      const std::uint64_t token = first.Unscramble(s);
      if (k % 2 == 0 && k < 2 * run) {
        ASSERT_TRUE(
            first.InsertIfAbsent(token, static_cast<std::int32_t>(k == 2 ? 0x12345 : k + 1)));
      }
      if (k % 3 == 0) {
        ASSERT_TRUE(second.InsertIfAbsent(token, static_cast<std::int32_t>(run + 1)));
      }
    }
  }
  const std::size_t n = scrambled.size();
  for (const auto& [a, b] : {std::pair<const TokenTable*, const TokenTable*>{&first, &second},
                             {&second, &first},
                             {&first, &empty},
                             {&empty, &second}}) {
    std::vector<std::int32_t> a_counts(n, -1);
    std::vector<std::int32_t> b_counts(n, -1);
    TokenTable::FindManyScrambled(*a, *b, scrambled.data(), n, a_counts.data(), b_counts.data());
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a_counts[i], a->FindScrambled(scrambled[i])) << i;
      ASSERT_EQ(b_counts[i], b->FindScrambled(scrambled[i])) << i;
    }
  }
}

}  // namespace
