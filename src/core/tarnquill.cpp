// The application object's core: the instance, the members, the INTF gate and the parts' getters.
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
    state_.SetBypassAll(settings.Read<FilteringOptions>().w_bypassall);
  });
  // Each apply opens the shared session anew with the connection values it has just set.
  settings_.SetSharedCLI(&sharedCli_);
  // What follows a commit that applied, whichever actions are set then.
  settings_.SetAppliedFollowUp([this] { actions_.FollowSettingsApply(); });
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
  actions_.Initialize();
  initialized_ = true;
}

namespace {

template <typename Part>
Part& Built(Part* part) {
  if (part == nullptr) throw kel::Exception("The application object was built without this part");
  return *part;
}

}  // namespace

SStatistics& Tarnquill::GetStatistics() const { return Built(parts_.statistics); }
TokenScorer& Tarnquill::GetTokenScorer() const { return Built(parts_.tokenScorer); }
ForwardLearner& Tarnquill::GetForwardLearner() const { return Built(parts_.forwardLearner); }
Trainer& Tarnquill::GetTrainer() const { return Built(parts_.trainer); }
Scanner& Tarnquill::GetScanner() const { return Built(parts_.scanner); }
DefinitionUpdater& Tarnquill::GetDefinitionUpdater() const {
  return Built(parts_.definitionUpdater);
}
