// The application object of the scan tests: the settings opened on the built-in defaults in a
// scratch folder, and a token database opened in the same folder, made once per test program
// (opening the settings makes the installation's certificate) and made the instance. Tests that
// change its settings set them back; tests that need counts of their own open a database of
// their own.
#pragma once
#include <memory>
#include <string>

#include "core/tarnquill.h"
#include "support/settings_values.h"
#include "support/temp_folder.h"
#include "support/test_app.h"
#include "tokens/token_database.h"

namespace scan_test {

using ScanTestApp = testsupport::TestApp;

class TestEnvironment {
 public:
  TestEnvironment() {
    const std::string base = dir_.Path() + "/";
    app_.GetSettings().Open(base);
    auto database = std::make_shared<TokenDatabase>();
    database->Open(base);
    app_.SetTokenDatabase(database);
  }

  ScanTestApp& App() { return app_; }
  std::string Base() const { return dir_.Path() + "/"; }

 private:
  testsupport::TempFolder dir_;
  ScanTestApp app_;
};

inline TestEnvironment& Environment() {
  static TestEnvironment environment;
  return environment;
}

// The application, made the instance again: tests with an application of their own clear the
// instance when they end.
inline ScanTestApp& App() { return Environment().App(); }

// Sets one setting of the test application and applies it (custom values reach the scanner's
// records through the apply of the commit).
inline void SetSetting(const std::string& key, const std::string& value) {
  testsupport::SetSetting(App().GetSettings(), key, value, CommitMode::kApply);
}

}  // namespace scan_test
