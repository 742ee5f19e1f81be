// The package unpacker on archives made here: by the system's tar (ustar format) and gzip for
// the normal cases, by a small header writer for broken and hostile ones.
#include "kel/unarchiver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "kel/exception.h"
#include "kel/process.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Runs a program of the system and tells whether it exited with 0.
bool RunProgram(const std::string& name, const std::vector<std::string>& arguments) {
  // The first executable found in /usr/bin or /bin is run and its result returned; false when
  // neither folder has the program.
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    const std::string program = folder + name;
    if (::access(program.c_str(), X_OK) != 0) continue;
    kel::Process child(program, arguments);
    child.Wait();
    return WIFEXITED(child->status) && WEXITSTATUS(child->status) == 0;
  }
  return false;
}

// One ustar header block; the checksum is worked out unless given.
std::string Header(const std::string& name, std::size_t size, char type = '0', unsigned mode = 0644,
                   long long time = 1700000000, const std::string& prefix = "",
                   bool signedSum = false) {
  // Fields sit at their ustar offsets: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
  // checksum 148, type 156, magic 257, prefix 345.
  std::string h(512, '\0');
  std::memcpy(&h[0], name.data(), std::min<std::size_t>(name.size(), 100));
  // Seven octal digits and a NUL fill the 8-byte field exactly.
  std::snprintf(&h[100], 8, "%07o", mode);
  std::snprintf(&h[108], 8, "%07o", 0);
  std::snprintf(&h[116], 8, "%07o", 0);
  std::snprintf(&h[124], 12, "%011zo", size);
  std::snprintf(&h[136], 12, "%011llo", time);
  h[156] = type;
  // The literal is split so "\0" is not read together with "00" as one octal escape; the eight
  // bytes are "ustar", NUL, "00".
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  std::memcpy(&h[345], prefix.data(), std::min<std::size_t>(prefix.size(), 155));
  // The checksum field is summed as eight spaces, as the ustar rule requires.
  std::memset(&h[148], ' ', 8);
  long sum = 0;
  // With signedSum each byte above 127 adds 256 less: 0xE9 adds 233 unsigned but -23 signed.
  for (char c : h) sum += signedSum ? static_cast<signed char>(c) : static_cast<unsigned char>(c);
  // Six octal digits and a NUL; the eighth byte keeps the space written above.
  std::snprintf(&h[148], 8, "%06lo", sum);
  return h;
}

// A file entry: header and data padded to whole blocks.
std::string Entry(const std::string& name, const std::string& data, unsigned mode = 0644) {
  std::string e = Header(name, data.size(), '0', mode) + data;
  // Rounds up to whole blocks: a 513-byte file gives 512 + 513 = 1025 bytes, padded to 1536.
  e.resize((e.size() + 511) / 512 * 512, '\0');
  return e;
}

// Two zero blocks mark the end of a tar archive.
const std::string kEnd(1024, '\0');

class UnarchiverTest : public ::testing::Test {
 protected:
  testsupport::TempFolder dir_{"tq-kel"};

  // Extracts the archive file into "out" below the root; the exception's message, "" when none.
  std::string Extract(const std::string& archive, const std::string& destination = "out") {
    // Create, Extract and Destroy run in that order; the catch sits inside so Destroy runs after
    // an UnarchiverException, and the handle must be null after it.
    ptr<kel::Unarchiver> handle;
    kel::Unarchiver::Create(handle, archive);
    std::string failure;
    try {
      kel::Unarchiver::Extract(handle, dir_ / destination);
    } catch (const kel::UnarchiverException& e) {
      failure = e.Message();
    }
    kel::Unarchiver::Destroy(handle);
    EXPECT_TRUE(handle.IsNull());
    return failure;
  }
  std::string ExtractBytes(const std::string& bytes) {
    dir_.Write("archive", bytes);
    return Extract(dir_ / "archive");
  }
  std::string Gzip(const std::string& relative) {
    // -k keeps the plain file beside the .gz and -f overwrites an older .gz.
    EXPECT_TRUE(RunProgram("gzip", {"-f", "-k", dir_ / relative}));
    return dir_.Read(relative + ".gz");
  }
  unsigned Mode(const std::string& relative) {
    struct stat st;
    EXPECT_EQ(::stat((dir_.Root() / relative).c_str(), &st), 0) << relative;
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
    // type.
    return st.st_mode & 07777;
  }
  long long Time(const std::string& relative) {
    struct stat st;
    EXPECT_EQ(::stat((dir_.Root() / relative).c_str(), &st), 0) << relative;
    return st.st_mtime;
  }
};

TEST_F(UnarchiverTest, PackagesMadeByTarAndGzipExtractWhole) {
  struct File {
    std::string path;
    std::string data;
    unsigned mode;
    unsigned extractedMode;
  };
  std::string big;
  // A linear congruential step puts an arbitrary byte at every seventh place, so the 200000 bytes
  // are not all letters.
  for (unsigned i = 0, seed = 1; i < 200000; ++i) {
    seed = seed * 1103515245 + 12345;
    big.push_back(static_cast<char>(i % 7 == 0 ? seed >> 16 : 'a' + i % 26));
  }
  // The full path is 6 + 60 + 1 + 60 + 15 = 142 characters, over the 100 of the name field, so tar
  // must use the prefix field.
  const std::string deep = "pages/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  // extractedMode is what the test expects on disk: 04755 comes out 0755 and 0777 comes out 0775.
  const File files[] = {
      {"bin/tarnquill", big, 0755, 0755},
      {"http/static/site.css", "body { color: black; }\n", 0644, 0644},
      {"exact", std::string(512, 'x'), 0600, 0600},
      {"one-more", std::string(513, 'y'), 0640, 0640},
      {"empty", "", 0644, 0644},
      {"setuid", "#!/bin/sh\n", 04755, 0755},
      {"shared", "all may write\n", 0777, 0775},
      {deep + "/long-name.wssp", "needs the prefix field\n", 0644, 0644},
  };
  for (const File& f : files) {
    dir_.Write("src/" + f.path, f.data);
    ASSERT_EQ(::chmod((dir_.Root() / "src" / f.path).c_str(), f.mode), 0);
    // Each file gets its own modification time, 1600000000 plus its size, so a time copied from
    // the wrong header shows.
    const timespec times[2] = {{1600000000, 0},
                               {1600000000 + static_cast<time_t>(f.data.size()), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_.Root() / "src" / f.path).c_str(), times, 0), 0);
  }
  fs::create_directories(dir_.Root() / "src/logs/empty-folder");
  fs::create_symlink("bin/tarnquill", dir_.Root() / "src/link");
  ASSERT_TRUE(
      RunProgram("tar", {"--format=ustar", "-C", dir_ / "src", "-cf", dir_ / "pkg.tar", "."}));
  Gzip("pkg.tar");

  // The same tree must come out of the plain and the gzip archive; out is removed before each.
  for (const std::string archive : {"pkg.tar", "pkg.tar.gz"}) {
    SCOPED_TRACE(archive);
    fs::remove_all(dir_.Root() / "out");
    ASSERT_EQ(Extract(dir_ / archive), "");
    for (const File& f : files) {
      EXPECT_TRUE(dir_.Read("out/" + f.path) == f.data) << f.path;
      EXPECT_EQ(Mode("out/" + f.path), f.extractedMode) << f.path;
      if (!f.data.empty()) {
        EXPECT_EQ(Time("out/" + f.path), 1600000000 + static_cast<long long>(f.data.size()))
            << f.path;
      }
    }
    EXPECT_TRUE(fs::is_directory(dir_.Root() / "out/logs/empty-folder"));
    // symlink_status does not follow links, so this holds only if no link of any kind was made.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.Root() / "out/link")));  // links are skipped
  }
}

TEST_F(UnarchiverTest, DestinationIsMadeAndFoundWhateverItsCase) {
  const std::string archive = Entry("f", "data") + kEnd;
  dir_.Write("Updater_Temp/old", "kept");
  dir_.Write("archive", archive);
  // The trailing slash and the other case must still find the existing Updater_Temp folder, where
  // the new file joins the old one.
  EXPECT_EQ(Extract(dir_ / "archive", "UPDATER_TEMP/"), "");
  EXPECT_EQ(dir_.Read("Updater_Temp/f"), "data");
  EXPECT_EQ(dir_.Read("Updater_Temp/old"), "kept");
  // A destination that does not exist yet, two levels deep, is created.
  EXPECT_EQ(Extract(dir_ / "archive", "new/deeper"), "");
  EXPECT_EQ(dir_.Read("new/deeper/f"), "data");
}

TEST_F(UnarchiverTest, HeaderChecksumsAndEndOfArchive) {
  // A name byte above 127 makes the signed and unsigned sums differ.
  const std::string name = "caf\xe9";
  // The header plus one padded data block makes 1024 bytes; an archive summed the signed way must
  // still extract.
  std::string signedEntry = Header(name, 2, '0', 0644, 1700000000, "", true) + "ok";
  signedEntry.resize(1024, '\0');
  EXPECT_EQ(ExtractBytes(signedEntry + kEnd), "");
  EXPECT_EQ(dir_.Read("out/" + name), "ok");
  EXPECT_NE(kel::Unarchiver::HeaderChecksum(
                reinterpret_cast<const unsigned char*>(signedEntry.data()), true),
            kel::Unarchiver::HeaderChecksum(
                reinterpret_cast<const unsigned char*>(signedEntry.data()), false));

  // Junk after the end-of-archive block, in the same decoded window, is never read.
  const std::string junk = std::string(512, 'J');
  fs::remove_all(dir_.Root() / "out");
  // The junk is checked both plain and, below, inside the same gzip stream.
  EXPECT_EQ(ExtractBytes(Entry("a", "1") + kEnd + junk), "");
  dir_.Write("plain.tar", Entry("a", "1") + kEnd + junk);
  Gzip("plain.tar");
  EXPECT_EQ(Extract(dir_ / "plain.tar.gz"), "");
  EXPECT_EQ(dir_.Read("out/a"), "1");
}

TEST_F(UnarchiverTest, BrokenArchivesFailWithTheirMessages) {
  dir_.Write("text.tar",
             std::string("This is not an archive, just some text.\n") + std::string(600, '.'));
  const std::string tgz = Gzip("text.tar");
  std::string method9 = tgz;
  // In the gzip format byte 2 is the compression method, and 8 is the one defined; 9 is not.
  method9[2] = 9;
  std::string corrupt = tgz;
  // Every seventh byte is inverted from byte 20 up to the last eight, which hold the gzip CRC and
  // length.
  for (std::size_t i = 20; i < corrupt.size() - 8; i += 7)
    corrupt[i] = static_cast<char>(~corrupt[i]);
  dir_.Write("good.tar", Entry("a", std::string(3000, 'a')) + kEnd);
  const std::string goodTgz = Gzip("good.tar");
  std::string badSum = Entry("a", "1") + kEnd;
  // The name changes but the stored checksum does not.
  badSum[0] = 'b';

  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  const Case cases[] = {
      {"gzip method 9", method9, "Unsupported Compression Type"},
      {"text first block", dir_.Read("text.tar"), "Invalid Tar File"},
      {"text first block, compressed", tgz, "Invalid Tar File"},
      {"bad checksum", badSum, "UnarchiverBadChecksumException"},
      {"text after an entry", Entry("a", "1") + std::string(512, 'T'), "Garbage Detected"},
      {"corrupt compressed data", corrupt, "Bad Compression Data"},
      {"compressed data cut off", goodTgz.substr(0, goodTgz.size() / 2), "Bad Compression Data"},
      {"file data cut off", Entry("a", std::string(3000, 'a')).substr(0, 2048),
       "Unexpected End Of Archive"},
      {"last block cut off", Entry("a", "1") + std::string(100, 'x'), "Unexpected End Of Archive"},
      {"empty file", "", "Invalid Tar File"},
  };
  // Each message is the one Extract caught; a case that extracts gives "".
  for (const Case& c : cases) EXPECT_EQ(ExtractBytes(c.bytes), c.message) << c.what;

  // A missing archive fails in Extract with its path in the message.
  EXPECT_EQ(Extract(dir_ / "missing.tgz"), "Unable To Open Archive: " + dir_ / "missing.tgz");
  // A checksum failure is its own type.
  dir_.Write("archive", badSum);
  ptr<kel::Unarchiver> handle;
  kel::Unarchiver::Create(handle, dir_ / "archive");
  // The same handle extracts twice, once for each content written to the archive file, and each
  // failure has its own exception type.
  EXPECT_THROW(kel::Unarchiver::Extract(handle, dir_ / "out"), kel::UnarchiverBadChecksumException);
  dir_.Write("archive", method9);
  EXPECT_THROW(kel::Unarchiver::Extract(handle, dir_ / "out"), kel::UnarchiverCapabilityException);
}

TEST_F(UnarchiverTest, HostileEntriesFailTheArchiveAndTouchNothingOutside) {
  fs::create_directories(dir_.Root() / "outside");
  dir_.Write("outside/target", "old");
  // kLinkToFolder makes out/link point at the outside folder; kLinkToFile points it at
  // outside/target.
  enum Plant { kNothing, kLinkToFolder, kLinkToFile };
  struct Case {
    const char* what;
    std::string archive;
    std::string message;  // empty: extracts, inside the destination only
    Plant plant;
  };
  // The prefix ".." with the name "escaped" joins to "../escaped"; its size is 0, so no data block
  // follows its header.
  const Case cases[] = {
      {"parent folder", Entry("../outside/escaped", "x"), "Unsafe Entry: ../outside/escaped",
       kNothing},
      {"parent inside the name", Entry("a/../../outside/escaped", "x"),
       "Unsafe Entry: a/../../outside/escaped", kNothing},
      {"parent as the prefix", Header("escaped", 0, '0', 0644, 0, ".."), "Unsafe Entry: ../escaped",
       kNothing},
      {"absolute name", Entry(dir_ / "outside/escaped", "x"),
       "Unsafe Entry: " + dir_ / "outside/escaped", kNothing},
      {"backslashes", Entry("..\\outside\\escaped", "x"), "Unsafe Entry: ..\\outside\\escaped",
       kNothing},
      {"file through a planted link", Entry("link/escaped", "x"), "Unsafe Entry: link/escaped",
       kLinkToFolder},
      {"file onto a planted link", Entry("link", "x"), "Unsafe Entry: link", kLinkToFile},
      {"folder through a planted link", Header("link/sub/", 0, '5'), "Unsafe Entry: link/sub/",
       kLinkToFolder},
      {"the archive's own link, then a file through it",
       Header("link", 0, '2') + Entry("link/inside", "x"), "", kNothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.Root() / "out");
    fs::create_directories(dir_.Root() / "out");
    if (c.plant == kLinkToFolder)
      fs::create_symlink(dir_.Root() / "outside", dir_.Root() / "out/link");
    if (c.plant == kLinkToFile)
      fs::create_symlink(dir_.Root() / "outside/target", dir_.Root() / "out/link");
    // Every case ends with the end-of-archive blocks, so any failure comes from the entry itself.
    EXPECT_EQ(ExtractBytes(c.archive + kEnd), c.message);
    // Only the last case extracts: its own link entry is skipped like any link, so link/inside
    // goes into a real folder.
    if (c.message.empty()) {
      EXPECT_EQ(dir_.Read("out/link/inside"), "x");
      EXPECT_FALSE(fs::is_symlink(dir_.Root() / "out/link"));
    }
    // After every case the outside folder holds only target, unchanged.
    EXPECT_EQ(dir_.Entries("outside"), 1);
    EXPECT_EQ(dir_.Read("outside/target"), "old");
  }
}

}  // namespace

namespace {

// A small package must not unpack to more than the limits allow: the entry that goes past them
// fails the archive before a byte of its data is written.
TEST_F(UnarchiverTest, SizeAndEntryLimitsFailTheArchive) {
  // Directories cost no data: the count alone is past its limit.
  std::string many;
  // The loop runs kMaxEntries + 1 times, and with size 0 none of them add to the byte total.
  for (std::size_t i = 0; i <= kel::Unarchiver::kMaxEntries; ++i)
    many += Header("d" + std::to_string(i) + "/", 0, '5');
  EXPECT_EQ(ExtractBytes(many + kEnd), "Too Many Entries");

  // One entry announcing more data than the limit, the data itself never sent.
  EXPECT_EQ(
      ExtractBytes(Entry("small", "x") +
                   Header("huge", static_cast<std::size_t>(kel::Unarchiver::kMaxTotalBytes) + 1)),
      "Archive Too Large");
  // The entry before the oversized one is already out; the oversized one is refused by its header
  // size alone, so no file for it exists.
  EXPECT_EQ(dir_.Read("out/small"), "x");
  EXPECT_FALSE(fs::exists(dir_.Root() / "out/huge"));
}

}  // namespace
