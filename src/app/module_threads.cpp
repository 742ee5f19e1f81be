// Starting and stopping the module threads of the application object.
#include "core/tarnquill.h"

// The four module bodies (rule-definition updater, Drop folder processor, the Spam and Good Drop
// mailbox sessions) come with their own subsystems; until then there is no thread to start, and
// StopModuleThreads finds empty handles.
void Tarnquill::StartModuleThreads() {}

void Tarnquill::StopModuleThreads() {
  // Logging out closes the sessions' connections, which ends a session waiting in IDLE.
  DropSession(true).Logout();
  DropSession(false).Logout();
  for (int kind = 0; kind < kModuleCount; ++kind) {
    // Join skips the calling thread itself (a shutdown that runs on a module thread).
    ModuleThread(static_cast<ModuleKind>(kind)).Join();
  }
}
