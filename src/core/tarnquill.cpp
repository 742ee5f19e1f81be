// The application object's core: the instance, the members, the INTF gate and the flags.
#include "core/tarnquill.h"

#include "kel/exception.h"
#include "kel/log.h"

namespace {

std::atomic<Tarnquill*> instance{nullptr};

}  // namespace

Tarnquill& Tarnquill::Instance() {
  Tarnquill* application = instance;
  if (application == nullptr) throw kel::ExitProgramException("No instance created", 0);
  return *application;
}

Tarnquill* Tarnquill::InstanceOrNull() { return instance; }

void Tarnquill::SetInstance(Tarnquill* application) { instance = application; }

Tarnquill::Tarnquill() {
  settings_.AddApplyStep(Settings::ApplyPoint::kFiltering, [this](Settings& settings) {
    SetBypassAll(settings.GetBoolUnlocked("w_bypassall"));
  });
  // Each apply opens the shared session anew with the connection values it has just set.
  settings_.SetSharedCLI(&sharedCli_);
}

Tarnquill::~Tarnquill() = default;

unsigned int Tarnquill::Intf(unsigned int version) {
  if (version < 3) {
    kel::logline("Filter") << "This filter has been built for Communigate Pro 4.1.5\n"
                           << "and further versions. The behavior is not determined.\n"
                           << "You MUST upgrade Communigate Pro or disable this filter";
  }
  InitializeOnce();
  return 3;
}

void Tarnquill::InitializeOnce() {
  if (initialized_) return;
  kel::MutexLock lock(initializeLock_);
  // Marked done only once it ran to its end: an initialisation that failed (a server file
  // unreadable for a moment) is tried again at the next call instead of leaving the module
  // threads unstarted for the life of the process.
  if (initialized_) return;
  Initialize();
  initialized_ = true;
}

void Tarnquill::AddOwnMessageId(const std::string& id) {
  kel::MutexLock lock(ownMessageIdsLock_);
  ownMessageIds_.insert(id);
}

bool Tarnquill::TakeOwnMessageId(const std::string& id) {
  kel::MutexLock lock(ownMessageIdsLock_);
  return ownMessageIds_.erase(id) != 0;
}
