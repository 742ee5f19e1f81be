// What an in-process test of the Web administration stands on: the smallest concrete application
// object (its one-time initialisation only counted) and a base folder with the built Web files
// ("http/") and the installation's HTTPS identity, so that opening the settings makes no key.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/tarnquill.h"
#include "support/filter_process.h"
#include "support/test_app.h"

namespace testsupport {

using WebTestApp = TestApp;

// Copies webFolder (the build's "http", TQ_WEB_FILES) into base/http and adds the identity.
inline void AddWebFiles(const BaseDirectory& base, const std::string& webFolder) {
  base.AddHttpsIdentity();
  std::error_code error;
  std::filesystem::copy(webFolder, base / "http", std::filesystem::copy_options::recursive, error);
  EXPECT_FALSE(error) << "copying " << webFolder << ": " << error.message();
}

}  // namespace testsupport
