// The former names of the shared temporary-folder helpers (support/temp_folder.h), for the tests
// that still use them; new tests use testsupport::TempFolder and testsupport::WorkingDir.
#pragma once
#include "support/temp_folder.h"

namespace cgp_test {

class ScratchDir : public testsupport::TempFolder {
 public:
  ScratchDir() : TempFolder("tq-cgp") {}
};

using testsupport::WorkingDir;

}  // namespace cgp_test
