// The process state's own Message-IDs (core/process_state.h).
#include "core/process_state.h"

// Records an ID that this process gave to a message; a duplicate ID is stored once.
void ProcessState::AddOwnMessageId(const std::string& id) {
  kel::MutexLock lock(ownMessageIdsLock_);
  ownMessageIds_.insert(id);
}

// Removes the ID as it answers, so each recorded ID answers true once.
bool ProcessState::TakeOwnMessageId(const std::string& id) {
  kel::MutexLock lock(ownMessageIdsLock_);
  return ownMessageIds_.erase(id) != 0;
}

// Looks the ID up without removing it.
bool ProcessState::IsOwnMessageId(const std::string& id) const {
  kel::MutexLock lock(ownMessageIdsLock_);
  return ownMessageIds_.count(id) != 0;
}
