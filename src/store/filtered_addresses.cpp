// Scanned and accept-learn addresses, from the settings' filtered lists (see filtered_addresses.h).
#include "store/filtered_addresses.h"

#include "core/tarnquill.h"

namespace {

// Nothing is cached here: each check asks the Tarnquill instance for its current settings.
const Settings& CurrentSettings() { return Tarnquill::Instance().GetSettings(); }

}  // namespace

bool IsFilteredAddress(const cgp::Address& address) {
  return CurrentSettings().IsFilteredAddress(address);
}

bool IsFilteredAccount(const cgp::Address& address) {
  return CurrentSettings().IsFilteredAccount(address);
}

bool IsLearnAccepted(const cgp::Address& address) {
  return CurrentSettings().IsLearnAccepted(address);
}

bool IsLearnFwSelected(const cgp::Address& address) {
  return CurrentSettings().IsLearnFwSelected(address);
}

bool HasLearnRight(const cgp::Address& address) {
  const LearnRights rights = CurrentSettings().GetLearnRights(address);
  // Any one of the three rights is enough, so an address that may train only its own lists still
  // counts as having a learn right.
  return rights.token_database || rights.personal_lists || rights.global_lists;
}
