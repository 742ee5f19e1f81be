// The Web runner in process: it serves until stopped, retries a port it cannot listen on every
// 30 seconds and stops at once during that wait, and a stop without a runner says nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "app/services.h"
#include "cgp/core_values.h"
#include "core/command_line.h"
#include "core/tarnquill.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/handed_port.h"
#include "support/settings_values.h"
#include "support/web_app.h"
#include "support/web_client.h"

namespace {

// Standard output into a file while the object lives, readable at any time (the log is written
// and flushed one line at a time).
class StdoutFile {
 public:
  StdoutFile() : path_(folder_.Path() + "/stdout") {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  std::string Text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  testsupport::BaseDirectory folder_;
  std::string path_;
  int saved_ = -1;
};

class WebRunner : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::AddWebFiles(base_, TQ_WEB_FILES);
    // The runner takes the CLI connection values from the settings.
    base_.Write("data/tarnquill.settings",
                "{ cliport = " + std::to_string(cli_.Port()) + "; useapop = NO; }\n");
    app_.State().SetBaseDirectory(base_.Path() + "/");
    ASSERT_TRUE(app_.GetSettings().Open(base_.Path() + "/"));
    savedPort_ = CommandLine().httpd_port;
  }
  void TearDown() override {
    StopHttpd(app_);
    CommandLine().httpd_port = savedPort_;
    SetCLIConnection(CLIConnection{});
  }

  testsupport::CLITable cli_;
  testsupport::BaseDirectory base_;
  testsupport::WebTestApp app_;
  std::uint16_t savedPort_ = 0;
};

TEST_F(WebRunner, ServesUntilStopped) {
  testsupport::HandedPort handed;
  handed.HandHere();
  const unsigned short port = handed.Port();
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", std::to_string(port));
  StartHttpd(app_);
  ASSERT_TRUE(testsupport::WaitForPort(port));
  EXPECT_EQ(testsupport::WebRequest(port, "GET", "/version").body,
            "Tarnquill Spam Filter v2.14.2e");
  // The server's first CLI session went to the mail server the settings name.
  EXPECT_GE(cli_.Count("inline"), 1);
  StdoutFile out;
  StopHttpd(app_);
  EXPECT_EQ(testsupport::WebRequest(port, "GET", "/version").code, 0);
  EXPECT_TRUE(out.Has("* Httpd: finished\n")) << out.Text();
}

TEST_F(WebRunner, RetriesAPortItCannotTakeAndStopsAtOnceDuringTheWait) {
  testsupport::BusyPort busy;
  testsupport::SetSetting(app_.GetSettings(), "httplistenport", std::to_string(busy.Port()));
  CommandLine().httpd_port = busy.Port();
  StdoutFile out;
  StartHttpd(app_);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return out.Has("will try again"); })) << out.Text();
  const auto start = std::chrono::steady_clock::now();
  StopHttpd(app_);
  // The wait between two tries is 30 s; a stop ends it within about one.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const std::string port = std::to_string(busy.Port());
  EXPECT_NE(
      out.Text().find("* Httpd: Starting on port " + port + "\n* Httpd: Unable to listen on port " +
                      port + ", giving up\n* Httpd: will try again in 30 seconds\n"),
      std::string::npos)
      << out.Text();
  EXPECT_TRUE(out.Has("* Httpd: finished\n"));
}

TEST_F(WebRunner, StopWithoutARunnerSaysNothing) {
  StdoutFile out;
  StopHttpd(app_);
  StopHttpd(app_);
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
