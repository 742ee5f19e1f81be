// The gate in front of every scan, and QUIT, on the application object itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "app/tarnquill_app.h"
#include "support/filter_process.h"
#include "support/settings_values.h"

namespace {

std::string Fixture(const std::string& relative) {
  return std::string(TQ_BASE_FIXTURE) + "/" + relative;
}

// The answer line (and log lines) that one FILE request produces.
std::string Serve(TarnquillApp& app, unsigned int seq, const std::string& path) {
  testing::internal::CaptureStdout();
  app.Process(seq, "file", path);
  return testing::internal::GetCapturedStdout();
}

TEST(Gate, BypassAcceptsUnscannedWithALogLine) {
  TarnquillApp app;
  app.State().SetBypassAll(true);
  const std::string out = Serve(app, 7, Fixture("Queue/1.msg"));
  EXPECT_NE(out.find("* [7] Filter: Tarnquill filtering is currently disabled by settings, check "
                     "the Initial Setup page.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n7 OK\n"), std::string::npos) << out;
}

TEST(Gate, UpgradeModePostponesEveryMessage) {
  TarnquillApp app;
  testing::internal::CaptureStdout();
  app.EnterUpgradeMode();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "* Filter: Entering upgrade mode, stopping HTTPd module\n");
  for (unsigned int seq : {8u, 9u}) {
    const std::string out = Serve(app, seq, Fixture("Queue/1.msg"));
    EXPECT_NE(out.find(std::to_string(seq) +
                       " REJECTED \"Tarnquill is currently in upgrade mode, filtering will be "
                       "resumed after restart\"\n"),
              std::string::npos)
        << out;
  }
  // Bypass wins over upgrade mode: the message passes.
  app.State().SetBypassAll(true);
  EXPECT_NE(Serve(app, 10, Fixture("Queue/1.msg")).find("\n10 OK\n"), std::string::npos);
}

TEST(Gate, QuitInAProcessThatDoesNotOwnTheDataOnlyLogsAndStops) {
  TarnquillApp app;
  testing::internal::CaptureStdout();
  app.OnQuit();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "* Filter: QUIT requested, saving database.\n");
  EXPECT_TRUE(app.State().IsQuitting());
}

TEST(Initialize, RecordsTheOcrProgramFoundBesideTheFilter) {
  testsupport::BaseDirectory base;
  base.AddHttpsIdentity();
  base.Write("tesseract", "");
  base.Write("tesseract.exe", "");
  TarnquillApp app;
  app.State().SetBaseDirectory(base.Path() + "/");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app.GetSettings().Open(app.State().GetBaseDirectory()));
  app.Initialize();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(app.GetSettings().GetString("ocr_tesseract"), base / "tesseract");
  // Saved so that the next change check applies it; a path already set is left alone.
  EXPECT_NE(base.Read("data/tarnquill.settings").find(base / "tesseract"), std::string::npos);
  testsupport::SetSetting(app.GetSettings(), "ocr_tesseract", "/usr/bin/tesseract");
  app.Initialize();
  EXPECT_EQ(app.GetSettings().GetString("ocr_tesseract"), "/usr/bin/tesseract");
}

// A module thread left unjoined by a second start would run on after the application is gone.
TEST(Initialize, ASecondInitializationStartsNoSecondModuleThreads) {
  testsupport::BaseDirectory base;
  base.AddHttpsIdentity();
  TarnquillApp app;
  Tarnquill::SetInstance(&app);  // module threads of another instance end at once
  app.State().SetBaseDirectory(base.Path() + "/");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app.GetSettings().Open(app.State().GetBaseDirectory()));
  const auto threads = [] {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  app.Initialize();
  const auto afterFirst = threads();
  app.Initialize();
  const auto afterSecond = threads();
  testing::internal::GetCapturedStdout();
  // The module threads wait before their bodies begin, so none of the first ones has ended.
  EXPECT_LE(afterSecond, afterFirst);
  app.State().SetQuitting();
  EXPECT_TRUE(app.StopModuleThreads());
  Tarnquill::SetInstance(nullptr);
}

TEST(Initialize, TheSettingsFileSwitchesFilteringOff) {
  testsupport::BaseDirectory base;
  base.AddHttpsIdentity();
  base.Write("data/tarnquill.settings", "{ w_bypassall = YES; }");
  TarnquillApp app;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(app.GetSettings().Open(base.Path()));
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(app.State().IsBypassAll());
}

}  // namespace
