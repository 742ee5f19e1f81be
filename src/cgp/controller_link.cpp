// The installed controller link, guarded by its own mutex. The link's functions run outside it,
// since a request waits on the network.
#include "cgp/controller_link.h"

#include <utility>

#include "kel/exception.h"
#include "kel/mutex.h"

namespace cgp {
namespace {

kel::MutexInterface& LinkMutex() {
  static kel::MutexInterface mutex;
  return mutex;
}

ControllerLink& CurrentLink() {
  static ControllerLink link;
  return link;
}

ControllerLink Snapshot() {
  kel::MutexLock lock(LinkMutex());
  return CurrentLink();
}

[[noreturn]] void NoLink() {
  throw ControllerException("Unable to connect to Tarnquill controller: UnableToConnectException");
}

}  // namespace

void SetControllerLink(ControllerLink link) {
  kel::MutexLock lock(LinkMutex());
  CurrentLink() = std::move(link);
}

void ControllerRouteAccount(Address& address) {
  const ControllerLink link = Snapshot();
  if (!link.route_account) NoLink();
  link.route_account(address);
}

std::string ControllerServerName() {
  const ControllerLink link = Snapshot();
  if (!link.server_name) NoLink();
  return link.server_name();
}

}  // namespace cgp
