// The main of every test binary: GoogleTest's own, plus a clean process-wide state before each
// test, so that a binary run whole (in any order, --gtest_shuffle) gives what CTest's one process
// per test gives.
#include <gtest/gtest.h>

#include "support/process_state.h"

namespace {

class ResetBeforeEachTest : public testing::EmptyTestEventListener {
  // Runs before the test's fixture is made.
  void OnTestStart(const testing::TestInfo& /*test*/) override { testsupport::ResetProcessState(); }
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest);
  return RUN_ALL_TESTS();
}
