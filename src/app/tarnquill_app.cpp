// The application object's operations that reach every subsystem.
#include "app/tarnquill_app.h"

#include "app/services.h"
#include "cgp/core_values.h"
#include "cgp/router.h"
#include "cgp/serverfiles.h"
#include "core/command_line.h"
#include "kel/log.h"

namespace {

constexpr const char* kUpgradeModeText =
    "Tarnquill is currently in upgrade mode, filtering will be resumed after restart";

}  // namespace

TarnquillApp::TarnquillApp() = default;

TarnquillApp::~TarnquillApp() = default;

void TarnquillApp::Initialize() {
  cgp::LoadDomains();
  cgp::LoadRouter();
  if (ClientMode) return;
  StartModuleThreads();
}

void TarnquillApp::OnQuit() {
  if (!ClientMode) kel::logline("Filter") << "QUIT requested, saving database.";
  SetQuitting();
  // A process that does not hold the data folder only stops reading requests.
  if (!IsDatabaseOwner()) return;
  if (!ClientMode) {
    SaveTokenDatabase(*this);
    SaveStatistics();
  }
  StopModuleThreads();
  StopHttpd(*this);
  StopCommandServer();
}

cgp::ExtFilter::Result TarnquillApp::Filter(unsigned int seq, const std::string& path) {
  CheckForChanges();
  if (IsBypassAll()) {
    kel::logline(seq, "Filter")
        << "Tarnquill filtering is currently disabled by settings, check the Initial Setup page.";
    return Result(kAccept);
  }
  if (InUpgradeMode()) {
    // The server answers REJECTED with the text and offers the message again later.
    Result result(kPostpone);
    result.lines.push_back(kUpgradeModeText);
    return result;
  }
  return ScanMessage(*this, seq, path);
}

void TarnquillApp::ResetDropSessions() {
  DropSession(true).RequestReset();
  DropSession(false).RequestReset();
}

void Tarnquill::CheckForChanges() {
  kel::MutexLock lock(ChangeLock());
  SaveTokenDatabaseIfDue(*this);
  bool changed = false;
  if (!ClientMode && cgp::LoadRouter()) {
    kel::logline("ServerInfo") << "CGPro router information changed, reloading";
    changed = true;
  }
  if (!changed) return;
  cgp::LoadDomains();
}

void Tarnquill::EnterUpgradeMode() {
  kel::logline("Filter") << "Entering upgrade mode, stopping HTTPd module";
  SetUpgradeMode();
  StopHttpd(*this);
  StopCommandServer();
}
