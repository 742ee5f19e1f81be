// The administration as the fuzz targets of its pages meet it, made once per process: an
// application object that scans nothing; a base folder of its own with "http/" and "data/" (on a
// memory file system where there is one, so that saves need no sync; removed at exit), whose
// settings are opened; and the administration server, made for that application once the target
// has written its page files. A target whose pages reach the list database or the token scores
// makes the application the process's one as well (they still read it from there). Standard output
// is silenced: the pages' log lines would flood the fuzzer's own report.
#pragma once
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.h"
#include "core/tarnquill.h"
#include "httpd/tarnquill_httpd.h"
#include "quiet_output.h"
#include "support/temp_folder.h"
#include "support/template_pages.h"
#include "support/test_app.h"

using FuzzApp = testsupport::TestApp;

class FuzzWorld {
 public:
  explicit FuzzWorld(const std::string& name)
      : base_("tq-fuzz-" + name, testsupport::TempFolder::MemoryParent()) {
    SilenceStandardOutput();
    std::error_code ignored;
    std::filesystem::create_directories(base_.Root() / "http", ignored);
    std::filesystem::create_directories(base_.Root() / "data", ignored);
    folder_ = base_.Path() + "/";
    app_.State().SetBaseDirectory(folder_);
    app_.GetSettings().Open(folder_);
  }
  ~FuzzWorld() {
    server_.reset();
    Tarnquill::SetInstance(nullptr);
  }
  FuzzWorld(const FuzzWorld&) = delete;
  FuzzWorld& operator=(const FuzzWorld&) = delete;

  // The base folder, with its trailing "/".
  const std::string& Folder() const { return folder_; }
  std::string DatabaseFile() const { return folder_ + "data/tarnquill.sqlite"; }
  // Writes a file below the base folder.
  void Write(const std::string& relative, const std::string& content) const {
    base_.Write(relative, content);
  }
  FuzzApp& App() { return app_; }
  Settings& TheSettings() { return app_.GetSettings(); }
  TarnquillHttpd& StartServer(const TarnquillHttpd::Pages& pages = testsupport::TemplatePages()) {
    server_ = std::make_unique<TarnquillHttpd>(app_, folder_, DatabaseFile(), pages);
    return *server_;
  }
  TarnquillHttpd& Server() { return *server_; }

 private:
  testsupport::TempFolder base_;  // first made, last removed
  std::string folder_;
  FuzzApp app_;
  std::unique_ptr<TarnquillHttpd> server_;
};
