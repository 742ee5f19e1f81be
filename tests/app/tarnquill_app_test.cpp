// The application object's one-time initialisation after the mail server's first request, in
// process on a copy of the fixture base directory with a real database: the conversion of the
// data an older version kept in files.
#include "app/tarnquill_app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cgp/serverfiles.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/filter_process.h"
#include "support/temp_folder.h"

namespace {

constexpr char kUpgradeLog[] =
    "* Database: Upgrade mode, creating a backup of the data folder...\n"
    "* Database: Upgrade mode, cleaning old message ids\n"
    "* Database: Upgrade mode, converting whitelists\n";

class OldDataTest : public ::testing::Test {
 protected:
  OldDataTest() : base_(TQ_BASE_FIXTURE), cwd_(base_.Path()) {}

  void SetUp() override {
    // The main domain name is kept per process; an earlier test may have read another base's.
    cgp::ForgetMainDomainName();
    base_.AddHttpsIdentity();
    app_.State().SetBaseDirectory(base_.Path() + "/");
    testing::internal::CaptureStdout();
    const bool opened = app_.GetSettings().Open(base_.Path() + "/");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    db_ = std::make_shared<sqlite3x::sqlite3_connection>(base_ / "data/tarnquill.sqlite");
    CreateSchema(*db_);
    app_.SetDatabase(db_);
    app_.SetListDatabase(std::make_shared<ListDatabase>(db_.get(), app_.GetSettings()));
    Tarnquill::SetInstance(&app_);
    // What an older version left: list files, a user's list, message-identifier files.
    base_.Write("data/whitelist.data", "friend@good.example;ok\n");
    base_.Write("data/user/mail.example.test/dave.whitelist.data", "pal@friends.example\n");
    base_.Write("data/id/000.db64", "old");
    base_.Write("data/id/256.db64", "old");
  }
  void TearDown() override {
    app_.State().SetQuitting();
    app_.StopModuleThreads();
    Tarnquill::SetInstance(nullptr);
  }

  std::string Intf() {
    testing::internal::CaptureStdout();
    EXPECT_EQ(app_.Intf(3), 3u);
    return testing::internal::GetCapturedStdout();
  }

  // The dated copies of the data folder beside it.
  std::vector<std::string> Backups() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(base_.Path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("data.")) names.push_back(name);
    }
    return names;
  }

  int ListEntries() { return db_->getint("SELECT COUNT(*) FROM lists"); }

  testsupport::BaseDirectory base_;
  testsupport::WorkingDir cwd_;
  TarnquillApp app_;
  std::shared_ptr<sqlite3x::sqlite3_connection> db_;
};

TEST_F(OldDataTest, ListFilesAreConvertedAfterACopyOfTheDataFolder) {
  const std::string log = Intf();
  EXPECT_NE(log.find(kUpgradeLog), std::string::npos) << log;

  const std::vector<std::string> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(data\.\d{8}-\d{6})"))) << backups[0];
  // The copy was taken before anything changed, and is as private as the folder it copies.
  EXPECT_EQ(base_.Read(backups[0] + "/user/mail.example.test/dave.whitelist.data"),
            "pal@friends.example\n");
  EXPECT_EQ(base_.Read(backups[0] + "/id/256.db64"), "old");
  struct stat st {};
  ASSERT_EQ(::stat((base_ / backups[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_FALSE(base_.Exists("data/id"));
  EXPECT_FALSE(base_.Exists("data/user"));
  EXPECT_EQ(ListEntries(), 2);
}

TEST_F(OldDataTest, NothingHappensOnceTheListsWereConverted) {
  // The server's own list owner exists from the first conversion on.
  ASSERT_NE(app_.GetListDatabase()->GetEntityId(GlobalListAddress()), 0);
  EXPECT_EQ(Intf().find("Upgrade mode"), std::string::npos);
  EXPECT_TRUE(Backups().empty());
  EXPECT_TRUE(base_.Exists("data/id/000.db64"));
  EXPECT_EQ(ListEntries(), 0);
}

TEST_F(OldDataTest, NothingHappensWithoutTheUsersFolder) {
  std::filesystem::remove_all(base_ / "data/user");
  EXPECT_EQ(Intf().find("Upgrade mode"), std::string::npos);
  EXPECT_TRUE(Backups().empty());
  EXPECT_TRUE(base_.Exists("data/whitelist.data"));
}

}  // namespace
