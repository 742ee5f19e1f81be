// An update package as the update service publishes it, for the tests of the upgrade: a .tgz made
// by the system's tar (ustar, gzip) whose top folder "tarnquill" holds the program, "new
// program", and one Web file, "new page", and the package's digest.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

#include "bigint/md5.h"
#include "kel/process.h"
#include "support/filter_process.h"

namespace testsupport {

struct UpgradePackage {
  std::string bytes;
  std::string digest;  // MD5, lower-case hexadecimal
};

// Writes the package's files below base/folder, with the Web file as "http/<page>", and packs
// them into base/folder/package.tgz. A tar that fails fails the test and leaves the bytes empty.
inline UpgradePackage MakeUpgradePackage(const BaseDirectory& base, const std::string& folder,
                                         const std::string& page) {
  base.Write(folder + "/tarnquill/tarnquill", "new program");
  base.Write(folder + "/tarnquill/http/" + page, "new page");
  kel::Process tar("/usr/bin/tar", {"--format=ustar", "-czf", base / (folder + "/package.tgz"),
                                    "-C", base / folder, "tarnquill"});
  tar.Wait();
  EXPECT_TRUE(WIFEXITED(tar->status) && WEXITSTATUS(tar->status) == 0);
  UpgradePackage package;
  package.bytes = base.Read(folder + "/package.tgz");
  MD5 md5;
  md5.UpdateString(package.bytes);
  package.digest = MD5ToHex(md5.Finalize());
  return package;
}

}  // namespace testsupport
