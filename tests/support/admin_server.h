// The administration server of an in-process test, on loopback: a table-driven stand-in for the
// mail server's CLI, the server (made by the fixture for its application object, with the page
// table and sessions it needs) and the thread that serves it. A fixture takes it in beside its
// test base:
//
//   class PageServer : public testing::Test, protected testsupport::AdminServerRig { ... };
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "cgp/core_values.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "support/cli_table.h"
#include "support/template_pages.h"
#include "support/web_client.h"

namespace testsupport {

class AdminServerRig {
 protected:
  // Gives the application its base folder (with its trailing "/") and opens its settings there;
  // false when the settings did not open.
  static bool OpenApp(Tarnquill& app, const std::string& base) {
    app.State().SetBaseDirectory(base);
    return app.GetSettings().Open(base);
  }

  // Makes server_ for the application, on its base folder and the database file there, with
  // the given registry (by default the program's, with template-only pages).
  void MakeServer(Tarnquill& app, const TarnquillHttpd::Pages& pages = TemplatePages()) {
    const std::string& base = app.State().GetBaseDirectory();
    server_ = std::make_unique<TarnquillHttpd>(app, base, base + Tarnquill::kDatabaseFile, pages);
  }

  // Serves server_ in plain HTTP on a free loopback port until StopServer; false when it never
  // bound. port_ is then its port.
  bool Listen() {
    port_ = serving_.Start(*server_, [this] { server_->Listen(0, true, false, "", "", ""); });
    return port_ != 0;
  }

  // Stops and drops the server.
  void StopServer() {
    serving_.Stop();
    server_.reset();
  }

  // Stops and drops the server, then forgets the CLI connection (and the application object,
  // for a fixture that made its own the process's).
  void TearDownServer() {
    StopServer();
    Tarnquill::SetInstance(nullptr);
    SetCLIConnection(CLIConnection{});
  }

  CLITable cli_;
  std::unique_ptr<TarnquillHttpd> server_;
  ServingThread serving_;
  int port_ = 0;
};

}  // namespace testsupport
