// What a test of the Web administration stands on: the smallest concrete application object (its
// one-time initialisation only counted), a base folder with the built Web files ("http/") and the
// installation's HTTPS identity, so that opening the settings makes no key, and the real program
// serving its administration while it filters (RunningFilter).
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/tarnquill.h"
#include "support/filter_process.h"
#include "support/handed_port.h"
#include "support/test_app.h"
#include "support/web_client.h"

namespace testsupport {

using WebTestApp = TestApp;

// Copies webFolder (the build's "http", TQ_WEB_FILES) into base/http and adds the identity.
inline void AddWebFiles(const BaseDirectory& base, const std::string& webFolder) {
  base.AddHttpsIdentity();
  std::error_code error;
  std::filesystem::copy(webFolder, base / "http", std::filesystem::copy_options::recursive, error);
  EXPECT_FALSE(error) << "copying " << webFolder << ": " << error.message();
}

// The real program (TQ_TARNQUILL) run in a copy of the base fixture (TQ_BASE_FIXTURE) with the
// Web files (TQ_WEB_FILES), its administration on a port the test bound and handed to it, and its
// CLI at the stand-in on cliPort. The settings name both ports and the filter's account, then
// moreSettings ("key = value; " pairs). Started() waits, bounded, until the server listens; the end
// of the object closes the program's input and waits, bounded, for it to end.
//
//   testsupport::RunningFilter running(TQ_TARNQUILL, TQ_BASE_FIXTURE, TQ_WEB_FILES, cli.Port());
//   ASSERT_TRUE(running.Started());
//   testsupport::WebRequest(running.port, "GET", "/version");
struct RunningFilter {
  RunningFilter(const std::string& program, const std::string& fixture,
                const std::string& webFolder, int cliPort, const std::string& moreSettings = "",
                const ProcessOptions& options = {})
      : base(fixture) {
    AddWebFiles(base, webFolder);
    port = web.Port();
    base.Write("data/tarnquill.settings", "{ httplistenport = " + std::to_string(port) +
                                              "; cliport = " + std::to_string(cliPort) +
                                              "; cgaccount = \"filter@example.test\"; " +
                                              moreSettings + "}\n");
    ProcessOptions handing = options;
    handing.listeners.push_back(web.Descriptor());
    filter = std::make_unique<FilterProcess>(program, base, handing);
    web.Close();  // the program's now: the port closes with it
  }
  ~RunningFilter() {
    filter->CloseInput();
    filter->WaitForExit();
  }
  RunningFilter(const RunningFilter&) = delete;
  RunningFilter& operator=(const RunningFilter&) = delete;

  bool Started() {
    return filter->WaitForLine("* Httpd: Starting on port " + std::to_string(port)) &&
           WaitForPort(port);
  }

  BaseDirectory base;
  HandedPort web;
  int port = 0;
  std::unique_ptr<FilterProcess> filter;
};

}  // namespace testsupport
