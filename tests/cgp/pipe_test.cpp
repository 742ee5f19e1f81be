/*
 * Tests cgp::Pipe: message submission, file naming, header writing, and what failures leave
 * behind. Each fixture test runs in a fresh temporary base directory that is made the working
 * directory and holds a "Submitted" folder, so the relative "Submitted/..." names the pipe returns
 * resolve there. Submission writes a ".tmp" file and then hands it over by renaming it to ".sub".
 * A failed write or rename must leave no file of its own and must never overwrite an existing one.
 * Headers must write either the whole block or nothing at all.
 */
#include "cgp/pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::TempFolder;
using testsupport::WorkingDir;

// Sorted so that comparisons do not depend on the order the directory lists its entries in.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps the bytes as written, so contents can be compared exactly.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A base directory with its "Submitted" folder, made the working directory.
class PipeTest : public testing::Test {
 protected:
  PipeTest() { fs::create_directory(base_ / "Submitted"); }
  std::string Submitted() const { return base_ / "Submitted"; }

  // base_ is declared before cwd_, so the folder exists before the working directory moves into
  // it, and the directory is restored before the folder goes away.
  TempFolder base_{"tq-cgp"};
  WorkingDir cwd_{base_.Root()};
};

TEST_F(PipeTest, SubmitWritesTheEnvelopeAndHandsTheFileOver) {
  ASSERT_TRUE(cgp::Pipe::Submit("<r@example.com>", {"b@example.com", "a@example.com"},
                                "Subject: s\n\nbody\n"));
  ASSERT_TRUE(cgp::Pipe::Submit("", {}, "x"));
  auto names = FilesIn(Submitted());
  ASSERT_EQ(names.size(), 2u);
  // A finished name is the ".tmp" name plus ".sub", with the two numeric parts being the time and
  // the counter.
  const std::regex finished(R"(dizaruzivoradov_\d+_\d+\.tmp\.sub)");
  std::vector<std::string> contents;
  for (const auto& n : names) {
    EXPECT_TRUE(std::regex_match(n, finished)) << n;
    contents.push_back(ReadFile(Submitted() + "/" + n));
  }
  // The file names do not follow submission order, so the contents are sorted instead. The
  // recipients, passed as b then a, must come out as a then b.
  std::sort(contents.begin(), contents.end());
  EXPECT_THAT(contents, ElementsAre("Return-Path: \nx",
                                    "Return-Path: <r@example.com>\nEnvelope-To: a@example.com\n"
                                    "Envelope-To: b@example.com\nSubject: s\n\nbody\n"));
}

TEST_F(PipeTest, RefusesLineBreaksInAddressesAndHeaderValues) {
  // A line feed carrying a second header, a trailing carriage return, and an embedded NUL; the NUL
  // needs the length-3 constructor because a literal would end at it.
  const std::string bad[] = {"a@example.com\nEnvelope-To: evil@example.com", "a@example.com\r",
                             std::string("a\0b", 3)};
  for (const auto& b : bad) {
    EXPECT_FALSE(cgp::Pipe::Submit(b, {"ok@example.com"}, "x"));
    EXPECT_FALSE(cgp::Pipe::Submit("ok@example.com", {"ok2@example.com", b}, "x"));

    const std::string good = "fine", id = "<1.2@x>";
    // field picks which of the four Headers arguments gets the bad value. The stream must end up
    // failed with nothing written, not a partial block.
    for (int field = 0; field < 4; ++field) {
      std::ostringstream out;
      out << cgp::Pipe::Headers(field == 0 ? &b : &id, field == 1 ? &b : &good,
                                field == 2 ? &b : &good, field == 3 ? &b : &good);
      EXPECT_TRUE(out.fail()) << field;
      EXPECT_EQ(out.str(), "") << field;
    }
  }
  EXPECT_THAT(FilesIn(Submitted()), IsEmpty());
}

TEST_F(PipeTest, FailuresLeaveNoFileBehind) {
  // With the folder gone, naming fails with an empty string and Submit must not create the folder
  // again.
  fs::remove(Submitted());
  EXPECT_EQ(cgp::Pipe::NewMessageFile(), "");
  EXPECT_FALSE(cgp::Pipe::Submit("a@example.com", {"b@example.com"}, "x"));
  EXPECT_FALSE(fs::exists(Submitted()));

  // A rename never replaces a file the server has not yet picked up.
  fs::create_directory(Submitted());
  const std::string name = cgp::Pipe::NewMessageFile();
  ASSERT_FALSE(name.empty());
  std::ofstream(name + ".sub") << "earlier";
  // The existing ".sub" file blocks the rename. The ".tmp" file stays, and the earlier content is
  // left untouched.
  EXPECT_FALSE(cgp::Pipe::Commit(name));
  EXPECT_TRUE(fs::exists(name));
  EXPECT_EQ(ReadFile(name + ".sub"), "earlier");
  fs::remove(name);
  fs::remove(name + ".sub");

  // A write that fails half-way (here: the file size limit) is never handed to the server.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Ignoring SIGXFSZ turns an oversized write into an error return rather than a process kill. The
  // 4096 bytes then exceed the 64-byte limit.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool submitted =
      cgp::Pipe::Submit("a@example.com", {"b@example.com"}, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(submitted);
  EXPECT_THAT(FilesIn(Submitted()), IsEmpty());
}

// The counter moves by rand(): re-seeding makes its next steps known, so the names that the
// next submission will try can be taken on disk before it runs.
struct NextNames {
  std::vector<std::string> taken;  // the first name tried, for the next few seconds
  std::uint32_t retry_counter;     // the counter of the name tried after it
};

// The probe reveals the current counter. srand(7) followed by two rand() calls gives the next two
// steps, and seeding again makes the pipe draw the same steps. For example, counter 100 with steps
// 5 and 9 means _105 is taken for the next ten seconds and the retry uses _114.
NextNames TakeNextNames(const std::string& suffix) {
  const std::regex parts(R"(Submitted/dizaruzivoradov_(\d+)_(\d+)\.tmp)");
  std::smatch m;
  const std::string probe = cgp::Pipe::NewMessageFile();
  EXPECT_TRUE(std::regex_match(probe, m, parts)) << probe;
  // The probe is removed so that it does not count among the folder's files.
  fs::remove(probe);
  const std::uint32_t counter = static_cast<std::uint32_t>(std::stoul(m[2].str()));
  std::srand(7);
  const std::uint32_t step1 = static_cast<std::uint32_t>(std::rand());
  const std::uint32_t step2 = static_cast<std::uint32_t>(std::rand());
  std::srand(7);
  NextNames next{{}, counter + step1 + step2};
  // Several seconds ahead, so that a slow machine still meets a taken name.
  const unsigned long now = static_cast<unsigned long>(std::time(nullptr));
  for (unsigned long t = now; t < now + 10; ++t) {
    next.taken.push_back("Submitted/dizaruzivoradov_" + std::to_string(t) + "_" +
                         std::to_string(counter + step1) + ".tmp" + suffix);
    std::ofstream(next.taken.back()) << "keep";
  }
  return next;
}

TEST_F(PipeTest, NeverHandsOutOrReplacesANameThatExists) {
  NextNames next = TakeNextNames("");
  const std::string made = cgp::Pipe::NewMessageFile();
  // The first name collided, so the made name must carry the retry counter.
  EXPECT_THAT(made, testing::HasSubstr("_" + std::to_string(next.retry_counter) + ".tmp"));
  for (const auto& name : next.taken) EXPECT_EQ(ReadFile(name), "keep") << name;
  fs::remove(made);
  for (const auto& name : next.taken) fs::remove(name);

  // When the hand-over fails, the written file of that submission is removed.
  next = TakeNextNames(".sub");
  // With ".sub" names taken, the ".tmp" file is created but the rename collides. An equal file
  // count shows that this ".tmp" was removed.
  EXPECT_FALSE(cgp::Pipe::Submit("a@example.com", {"b@example.com"}, "x"));
  for (const auto& name : next.taken) EXPECT_EQ(ReadFile(name), "keep") << name;
  EXPECT_EQ(FilesIn(Submitted()).size(), next.taken.size());
}

// Eight threads each make 40 names and 40 IDs. All 640 strings must differ, and all 320 files must
// exist.
TEST_F(PipeTest, NamesAndMessageIdsStayUniqueUnderConcurrentUse) {
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) {
        made[t].push_back(cgp::Pipe::NewMessageFile());
        made[t].push_back(cgp::Pipe::NewMessageID());
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> unique;
  const std::regex file(R"(Submitted/dizaruzivoradov_\d+_\d+\.tmp)"),
      id(R"(<\d+\.\d+@dizaruzivoradov>)");
  for (const auto& list : made) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Each thread pushes a name and then an ID, so even positions hold file names and odd
      // positions hold IDs.
      EXPECT_TRUE(std::regex_match(list[i], i % 2 ? id : file)) << list[i];
      unique.insert(list[i]);
    }
  }
  EXPECT_EQ(unique.size(), std::size_t{2 * kThreads * kEach});
  EXPECT_EQ(FilesIn(Submitted()).size(), std::size_t{kThreads * kEach});
}

// Sets TZ for the life of the scope.
class ZoneScope {
 public:
  // Whether TZ was set is recorded apart from its value, so the destructor can unset a variable
  // that was absent. tzset makes the time functions see each change.
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    had_ = std::getenv("TZ") != nullptr;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (had_)
      ::setenv("TZ", old_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(PipeHeaders, WriteTheHeaderBlockWithTheLocalZone) {
  struct Case {
    const char* tz;
    const char* suffix;
    int offset_minutes;
  };
  // offset_minutes is positive east of UTC. For the summer-time case it is 120, not the standard
  // 60.
  const Case cases[] = {
      {"IST-5:30", " +0530", 330},
      {"UTC0", " +0000", 0},
      {"EST5", " -0500", -300},
      // Summer time in force all year: the Date header carries the true offset of the moment.
      {"CET-1CEST,J1/0,J365/23", " +0200", 120},
  };
  const std::string id = "<1.2@dizaruzivoradov>", from = "a@example.com", to = "b@example.com",
                    subject = "Hi";
  const std::regex date(
      R"(Date: (\w{3}), (\d{2}) (\w{3}) (\d{4}) (\d{2}):(\d{2}):\d{2} [+-]\d{4})");
  for (const auto& c : cases) {
    ZoneScope zone(c.tz);
    const std::time_t before = std::time(nullptr);
    const std::string text = cgp::Pipe::Headers(&id, &from, &to, &subject).Str();
    const std::time_t after = std::time(nullptr);

    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Four headers and Date, followed by two empty lines, so the text ends in three line feeds.
    ASSERT_EQ(lines.size(), 7u) << c.tz;
    EXPECT_EQ(lines[0], "Message-ID: " + id);
    EXPECT_EQ(lines[1], "From: " + from);
    EXPECT_EQ(lines[2], "To: " + to);
    EXPECT_EQ(lines[3], "Subject: " + subject);
    EXPECT_THAT(lines[4], testing::EndsWith(c.suffix)) << c.tz;
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "");
    EXPECT_THAT(text, testing::EndsWith("\n\n\n"));

    // The wall clock shown is the moment in that zone.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[4], m, date)) << lines[4];
    // The expected wall clock is found by shifting UTC by the case offset and formatting with
    // gmtime_r, which does not depend on TZ. Seconds are left out.
    auto wall = [&](std::time_t t) {
      t += c.offset_minutes * 60;
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M", &tm);
      return std::string(buf);
    };
    const std::string shown = m[1].str() + ", " + m[2].str() + " " + m[3].str() + " " + m[4].str() +
                              " " + m[5].str() + ":" + m[6].str();
    // Checking against the times both before and after the call keeps a minute boundary crossed
    // during the call from failing the test.
    EXPECT_TRUE(shown == wall(before) || shown == wall(after)) << c.tz << ": " << lines[4];
  }
}

}  // namespace
