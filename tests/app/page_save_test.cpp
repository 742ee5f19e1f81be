// A page's save held open (its settings file written but the save not done, as on a slow disk)
// while the application object answers FILE requests through its change check and the real
// scan: the General page posted to the administration server in process commits its edit, whose
// save holds the settings, every answer comes meanwhile (a user's report of a wrong verdict too,
// whose list changes read the settings), scanned with the settings as last applied, and the
// commit applies what the page saved before its answer, with no message between. Page views are
// answered meanwhile too, from the values as last published.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/tarnquill_app.h"
#include "cgp/serverfiles.h"
#include "core/settings.h"
#include "kel/mutex.h"
#include "store/list_database.h"
#include "store/schema.h"
#include "store/sqlite3x.h"
#include "support/admin_server.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/temp_folder.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "tokens/token_database.h"
#include "webadmin/admin_pages.h"
#include "webadmin/page_server.h"

namespace {

// The bound of every wait below; a wait that reaches it is a failure, never a pause.
constexpr auto kWaitBound = std::chrono::seconds(120);

const std::string kMessage =
    "P I 20250602101500 <alice@example.org>\nR W 1 <bob@mail.example.test>\n"
    "S SMTP [192.0.2.10]\n\n"
    "Received: from client.example.org ([192.0.2.10] verified) by mail.example.test with SMTP "
    "id 1001\n"
    "From: Alice <alice@example.org>\nTo: bob@mail.example.test\nSubject: Lunch on Friday\n"
    "Date: Mon, 02 Jun 2025 10:15:00 +0200\n\nHello Bob, see you on Friday.\n";

// Bob, a user who logged in to send it, reports that message as a wrong verdict of spam to the
// learn address: it is learned as good mail, and his lists are changed.
const std::string kReport =
    "P I 20250602101600 <bob@mail.example.test>\nR W 1 <tarnquill@mail.example.test>\n"
    "S <bob@mail.example.test> SMTP [192.0.2.10]\nO L\n\n"
    "From: Bob <bob@mail.example.test>\nTo: tarnquill@mail.example.test\n"
    "Subject: Fwd: Lunch on Friday\nMIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\n\n"
    "--b1\nContent-Type: text/plain\n\nNot spam.\n"
    "--b1\nContent-Type: message/rfc822\n\n"
    "Return-Path: <alice@example.org>\nFrom: Alice <alice@example.org>\n"
    "To: bob@mail.example.test\nSubject: Lunch on Friday\n"
    "X-Tarnquill-Diagnostic: #########\nX-Tarnquill-Score: 0.90\n\n"
    "Hello Bob, see you on Friday.\n--b1--\n";

// Opened and released once each, from another thread than the one that waits.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWaitBound, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

constexpr char kAdminAccount[] = "postmaster@mail.example.test";

class PageSave : public ::testing::Test, protected testsupport::AdminServerRig {
 protected:
  PageSave() : base_(TQ_BASE_FIXTURE), cwd_(base_.Path()) {}

  void SetUp() override {
    cgp::ForgetMainDomainName();
    testsupport::AddWebFiles(base_, TQ_WEB_FILES);
    // The CLI values point at the stand-in, which confirms the administrator's Web session.
    base_.Write(
        "data/tarnquill.settings",
        "{ modifysubject = YES; log_debugscan = YES; cliport = " + std::to_string(cli_.Port()) +
            "; cgaccount = \"filter@mail.example.test\"; "
            "useapop = NO; }\n");
    cli_.Data("GetWebUserSession serveradmin",
              std::string("{fullAccountName=\"") + kAdminAccount + "\";}");
    base_.Write("Queue/lunch.msg", kMessage);
    base_.Write("Queue/report.msg", kReport);
    app_.State().SetBaseDirectory(base_.Path() + "/");
    testing::internal::CaptureStdout();
    const bool opened = app_.GetSettings().Open(base_.Path() + "/");
    db_ = std::make_shared<sqlite3x::sqlite3_connection>(base_ / "data/tarnquill.sqlite");
    CreateSchema(*db_);
    app_.SetDatabase(db_);
    app_.SetListDatabase(std::make_shared<ListDatabase>(db_.get(), app_.GetSettings()));
    auto tokens = std::make_shared<TokenDatabase>();
    tokens->Open(base_.Path() + "/");
    app_.SetTokenDatabase(tokens);
    cgp::LoadDomains();
    app_.GetSettings().RebuildFilteredLists();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opened);
    MakeServer(app_, AdminPages());
    server_->AddSession({kAdminAccount, "serveradmin", kLevelServer, false, nullptr});
    ASSERT_TRUE(Listen());
  }
  void TearDown() override {
    release_.Open();
    TearDownServer();
    app_.GetSettings().SetSaveHook(nullptr);
    app_.SetTokenDatabase(nullptr);
  }

  // The answer line of one FILE request, on a thread of its own so that an answer that waits
  // for the save fails the test instead of hanging it; "" when none came within the bound.
  // output, when given, gets every line the request wrote.
  std::string Answer(unsigned int seq, const std::string& file = "Queue/lunch.msg",
                     std::string* output = nullptr) {
    auto answer = std::async(std::launch::async, [this, seq, file] {
      testing::internal::CaptureStdout();
      app_.Process(seq, "file", file);
      return testing::internal::GetCapturedStdout();
    });
    if (answer.wait_for(kWaitBound) != std::future_status::ready) {
      ADD_FAILURE() << "no answer to request " << seq << " while the save is open";
      release_.Open();  // lets the save end, and with it the request
      answer.wait();
      return "";
    }
    const std::string out = answer.get();
    if (output != nullptr) *output = out;
    const std::string mark = "\n" + std::to_string(seq) + " ";
    const std::size_t at = out.find(mark);
    return at == std::string::npos ? out : out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  }

  // Posts the General page as a browser posts it, with changed fields, on a thread of its own; its
  // save holds the settings, once the file is written, until release_ opens (saving_ opens then).
  std::future<testsupport::WebAnswer> PostGeneralHeld(
      std::vector<std::pair<std::string, const char*>> changed) {
    const std::string target = "/Session/serveradmin/general";
    const testsupport::WebAnswer shown = testsupport::WebRequest(port_, "GET", target);
    EXPECT_EQ(shown.code, 200) << shown.head;
    changed.emplace_back("apply", "1");
    const std::string form =
        pagetest::Encode(pagetest::Changed(pagetest::FormOf(shown.body), changed));
    app_.GetSettings().SetSaveHook([this] {
      saving_.Open();
      EXPECT_TRUE(release_.WaitOpen());
    });
    return std::async(std::launch::async, [this, target, form] {
      return testsupport::WebRequest(port_, "POST", target,
                                     testsupport::WithFormToken(*server_, target, form));
    });
  }

  testsupport::BaseDirectory base_;
  testsupport::WorkingDir cwd_;
  TarnquillApp app_;
  std::shared_ptr<sqlite3x::sqlite3_connection> db_;
  Gate saving_;
  Gate release_;
};

TEST_F(PageSave, FileRequestsAreAnsweredWhileASaveHoldsTheSettings) {
  const std::string before = Answer(1);
  ASSERT_EQ(before.rfind("1 ADDHEADER ", 0), 0u) << before;
  ASSERT_NE(before.find("X-Tarnquill-Score: "), std::string::npos) << before;

  // The General page posted as a browser posts it, with "specialflags" changed (no score header):
  // its save stays open, once the file is written, until the test lets it end.
  Settings& settings = app_.GetSettings();
  auto posted = PostGeneralHeld({{"specialflags", "8192"}});
  ASSERT_TRUE(saving_.WaitOpen());

  for (unsigned int seq : {2u, 3u, 4u}) {
    const std::string during = Answer(seq);
    EXPECT_EQ(during.rfind(std::to_string(seq) + " ADDHEADER ", 0), 0u) << during;
    // As last applied: the stored value waits for the change check after the save.
    EXPECT_NE(during.find("X-Tarnquill-Score: "), std::string::npos) << during;
  }
  EXPECT_FALSE(settings.Snapshot()->special.no_score_header);

  // A report of a wrong verdict: learned, and the reporter's lists updated from the settings
  // the report read, while the save still holds the settings.
  std::string reported;
  EXPECT_EQ(Answer(6, "Queue/report.msg", &reported), "6 DISCARD");
  EXPECT_NE(reported.find("* Debug: Adding addresses to whitelist of bob@mail.example.test\n"),
            std::string::npos)
      << reported;

  release_.Open();
  const testsupport::WebAnswer saved = posted.get();
  EXPECT_EQ(saved.code, 303) << saved.head;
  // The save applied its values before the page answered.
  EXPECT_TRUE(settings.Snapshot()->special.no_score_header);
  settings.SetSaveHook(nullptr);
  const std::string after = Answer(5);
  EXPECT_EQ(after.rfind("5 ADDHEADER ", 0), 0u) << after;
  EXPECT_EQ(after.find("X-Tarnquill-Score: "), std::string::npos) << after;
  EXPECT_TRUE(settings.Snapshot()->special.no_score_header);
}

TEST_F(PageSave, PageViewsAreAnsweredWhileASaveHoldsTheSettings) {
  Settings& settings = app_.GetSettings();
  auto posted = PostGeneralHeld({{"subjectprefix", "HELD"}});
  ASSERT_TRUE(saving_.WaitOpen());

  // Each view comes while the save is held: a view that waited for it would never come before
  // the release, which only the test gives, after the views.
  for (const char* page : {"general", "advanced", "regex", "drop"}) {
    SCOPED_TRACE(page);
    auto view = std::async(std::launch::async, [&] {
      return testsupport::WebRequest(port_, "GET", std::string("/Session/serveradmin/") + page);
    });
    ASSERT_EQ(view.wait_for(kWaitBound), std::future_status::ready);
    const testsupport::WebAnswer during = view.get();
    EXPECT_EQ(during.code, 200) << during.head;
    // The view shows the values as last published: the commit publishes its own once they
    // are written and installed.
    if (std::string(page) == "general") {
      EXPECT_EQ(during.body.find("value=\"HELD\""), std::string::npos);
    }
  }

  release_.Open();
  EXPECT_EQ(posted.get().code, 303);
  settings.SetSaveHook(nullptr);
  EXPECT_EQ(settings.GetString("subjectprefix"), "HELD");
}

}  // namespace

// A change check that runs in the middle of a page's commit (the file changed by hand just
// before) neither loses what the page saved nor the hand edit: the page's values and the file's
// both hold afterwards, in memory, in what the scan reads and in the file.
// (A commit that stored its edit, let the lock go and took it again to save lost the page's
// values to the file read back in between.)
TEST_F(PageSave, AChangeCheckInTheMiddleOfACommitLosesNeitherTheSaveNorTheHandEdit) {
  Settings& settings = app_.GetSettings();
  const std::string target = "/Session/serveradmin/general";
  const testsupport::WebAnswer shown = testsupport::WebRequest(port_, "GET", target);
  ASSERT_EQ(shown.code, 200) << shown.head;
  // Written by hand after the page was shown; no message comes before the post.
  base_.Write("data/tarnquill.settings",
              "{ log_debugscan = YES; cliport = " + std::to_string(cli_.Port()) +
                  "; cgaccount = \"filter@mail.example.test\"; useapop = NO; "
                  "modifysubject = YES; drop_goodbox = \"By/Hand\"; }\n");
  int checks = 0;
  settings.SetCommitHook([&] {
    ++checks;
    testing::internal::CaptureStdout();
    app_.CheckForChanges();
    testing::internal::GetCapturedStdout();
  });
  const std::string form = pagetest::Encode(
      pagetest::Changed(pagetest::FormOf(shown.body),
                        {{"apply", "1"}, {"subjectprefix", "[gap]"}, {"maxlines", "777"}}));
  const testsupport::WebAnswer saved = testsupport::WebRequest(
      port_, "POST", target, testsupport::WithFormToken(*server_, target, form));
  settings.SetCommitHook(nullptr);
  EXPECT_EQ(saved.code, 303) << saved.head;
  EXPECT_GE(checks, 1);

  EXPECT_EQ(settings.GetString("subjectprefix"), "[gap]");
  EXPECT_EQ(settings.GetInt("maxlines"), 777);
  EXPECT_EQ(settings.GetString("drop_goodbox"), "By/Hand");
  EXPECT_EQ(settings.Snapshot()->switches.subjectprefix, "[gap]");
  EXPECT_EQ(settings.Snapshot()->switches.maxlines, 777);
  const cgp::DataSet file = cgp::DataSet::FromFile(base_ / "data/tarnquill.settings");
  ASSERT_EQ(file->type, cgp::DataSet::DICTIONARY);
  EXPECT_EQ(file->dictionary["subjectprefix"]->text, "[gap]");
  EXPECT_EQ(file->dictionary["maxlines"]->text, "777");
  EXPECT_EQ(file->dictionary["drop_goodbox"]->text, "By/Hand");
}
