// The application object's core: the instance accessor, the INTF gate and the flags.
#include "core/tarnquill.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/application_actions.h"
#include "kel/exception.h"
#include "support/test_app.h"

namespace {

// The smallest concrete application: counts initialisations and can fail the first ones.
class CountingApp : public testsupport::TestApp {
 public:
  // How many of the coming Initialize calls throw; at zero every call succeeds.
  int failures_left = 0;

  // The count goes up before the throw, so a failed attempt is still counted: with failures_left
  // at 1 the first call counts 1 and throws, the second counts 2 and returns.
  void Initialize() override {
    ++initializations;
    if (failures_left > 0) {
      --failures_left;
      throw std::runtime_error("server files unreadable");
    }
  }
};

TEST(Tarnquill, InstanceWithoutObjectThrows) {
  // Clearing the instance first keeps this test independent of any object another test left
  // registered.
  Tarnquill::SetInstance(nullptr);
  try {
    Tarnquill::Instance();
    FAIL() << "no exception";
  } catch (const kel::ExitProgramException& e) {
    EXPECT_EQ(e.Message(), "No instance created");
    EXPECT_EQ(e.Code(), 0);
  }
  EXPECT_EQ(Tarnquill::InstanceOrNull(), nullptr);

  CountingApp app;
  Tarnquill::SetInstance(&app);
  EXPECT_EQ(&Tarnquill::Instance(), &app);
  // Unregisters the object so the global accessor keeps no pointer to a local that is about to go
  // out of scope.
  Tarnquill::SetInstance(nullptr);
}

TEST(Tarnquill, IntfInitializesOnceAndWarnsBelowVersionThree) {
  CountingApp app;
  testing::internal::CaptureStdout();
  EXPECT_EQ(app.Intf(2), 3u);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(log,
            "* Filter: This filter has been built for Communigate Pro 4.1.5\n"
            "* Filter: and further versions. The behavior is not determined.\n"
            "* Filter: You MUST upgrade Communigate Pro or disable this filter\n");

  // From version 3 up nothing is printed, and initialization already done is not repeated, so the
  // count stays at 1 after three calls.
  testing::internal::CaptureStdout();
  EXPECT_EQ(app.Intf(3), 3u);
  EXPECT_EQ(app.Intf(5), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(app.initializations, 1);
}

TEST(Tarnquill, FailedInitializationIsRetriedAtTheNextIntf) {
  CountingApp app;
  app.failures_left = 1;
  // The exception reaches the caller and initialization counts as not done, so the next Intf runs
  // it again; the third call does not, which gives 2.
  EXPECT_THROW(app.Intf(3), std::runtime_error);
  EXPECT_EQ(app.Intf(3), 3u);
  EXPECT_EQ(app.Intf(3), 3u);
  EXPECT_EQ(app.initializations, 2);
}

// An application object that sets no actions has those of an application without them, and its
// INTF still answers.
TEST(ApplicationActions, UnsetActionsKeepTheDefaults) {
  const ApplicationActions none;
  EXPECT_NO_THROW(none.Initialize());
  EXPECT_NO_THROW(none.RunChangeCheck());
  EXPECT_NO_THROW(none.ResetDropSessions());
  EXPECT_TRUE(none.StopModuleThreads());
  try {
    none.StartUpgradeInstaller("updater_temp");
    FAIL() << "no exception";
  } catch (const kel::Exception& e) {
    EXPECT_EQ(e.Message(), "No upgrade installer in this application object");
  }

  CountingApp app;
  // Once actions are set, Intf uses their initialize instead of the override, so the count stays 0
  // even though Intf succeeds.
  app.SetActions(ApplicationActions());
  EXPECT_EQ(app.Intf(3), 3u);
  EXPECT_EQ(app.initializations, 0);
}

// The set functions are what the callers reach, each with its arguments and answer.
TEST(ApplicationActions, SetActionsAreCalled) {
  std::string calls;
  ApplicationActions actions;
  // Two Intf calls below leave only one "init " in calls, the once-only rule again.
  actions.initialize = [&] { calls += "init "; };
  actions.runChangeCheck = [&] { calls += "check "; };
  // Returns false so that the test sees the set function's answer and not the default true.
  actions.stopModuleThreads = [&] {
    calls += "stop ";
    return false;
  };
  actions.resetDropSessions = [&] { calls += "reset "; };
  actions.startUpgradeInstaller = [&](const std::string& folder) { calls += "install " + folder; };
  CountingApp app;
  app.SetActions(actions);
  EXPECT_EQ(app.Intf(3), 3u);
  EXPECT_EQ(app.Intf(3), 3u);
  app.Actions().RunChangeCheck();
  EXPECT_FALSE(app.Actions().StopModuleThreads());
  app.Actions().ResetDropSessions();
  app.Actions().StartUpgradeInstaller("updater_temp");
  // The string records both which set functions ran and their order.
  EXPECT_EQ(calls, "init check stop reset install updater_temp");
}

}  // namespace
