// The administration server with the real page table, in process over loopback HTTP, for the
// tests of the pages: a copy of the mail-server fixture (tests/fixtures/cgp) made the working
// directory and the filter's base directory, with the built Web files; an application object
// that records the upgrade installer's start instead of installing; a table-driven CLI stand-in
// that confirms a server administrator's session "s3" (admin@mail.example.com) and a domain
// administrator's session "s2" (domadmin@example.org).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "support/admin_server.h"
#include "support/cli_table.h"
#include "support/filter_process.h"
#include "support/form_token.h"
#include "support/temp_folder.h"
#include "support/web_app.h"
#include "support/web_client.h"
#include "webadmin/admin_pages.h"

namespace fixturepagetest {

// Records the folders the pages hand to the installer.
class RecordingApp : public testsupport::WebTestApp {
 public:
  void StartUpgradeInstaller(const std::string& folder) override { installs.push_back(folder); }
  std::vector<std::string> installs;
};

class PageServer : public testing::Test, protected testsupport::AdminServerRig {
 protected:
  PageServer() : base_(TQ_SOURCE_DIR "/tests/fixtures/cgp"), cwd_(base_.Path()) {}

  void SetUp() override {
    testsupport::AddWebFiles(base_, TQ_WEB_FILES);
    cgp::LoadRouter();
    cgp::LoadDomains();
    ASSERT_TRUE(OpenApp(app_, base_.Path() + "/"));
    cli_.Data("GetWebUserSession s3", "{fullAccountName=\"admin@mail.example.com\";}");
    cli_.Data("GetWebUserSession s2", "{fullAccountName=\"domadmin@example.org\";}");
    cli_.Configure();
    MakeServer(app_, AdminPages());
    server_->AddSession({"admin@mail.example.com", "s3", kLevelServer, false, nullptr});
    server_->AddSession({"domadmin@example.org", "s2", kLevelDomain, false, nullptr});
    ASSERT_TRUE(Listen());
  }

  void TearDown() override { TearDownServer(); }

  testsupport::WebAnswer Get(const std::string& target) {
    return testsupport::WebRequest(port_, "GET", target);
  }
  testsupport::WebAnswer Post(const std::string& target, const std::string& body,
                              const std::string& headers = "") {
    const std::size_t boundary = headers.find("boundary=");
    if (boundary != std::string::npos) {
      const std::size_t start = boundary + 9;
      return testsupport::WebRequest(
          port_, "POST", target,
          testsupport::WithFormTokenPart(*server_, target, body,
                                         headers.substr(start, headers.find('\r', start) - start)),
          headers);
    }
    return testsupport::WebRequest(port_, "POST", target,
                                   testsupport::WithFormToken(*server_, target, body), headers);
  }

  testsupport::BaseDirectory base_;
  testsupport::WorkingDir cwd_;
  RecordingApp app_;
};

}  // namespace fixturepagetest
