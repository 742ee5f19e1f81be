// The former name of the shared temporary-folder helper (support/temp_folder.h), for the tests
// that still use it; new tests use testsupport::TempFolder.
#pragma once
#include <string>

#include "support/temp_folder.h"

class TempFiles : public testsupport::TempFolder {
 public:
  TempFiles() : TempFolder("tq-parser") {}
  const std::string& Dir() const { return Path(); }
};
