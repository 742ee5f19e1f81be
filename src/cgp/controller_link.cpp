// The installed controller link. The link's functions run outside its lock, since a request
// waits on the network.
#include "cgp/controller_link.h"

#include <utility>

#include "cgp/installed_hooks.h"

namespace cgp {
namespace {

InstalledHooks<ControllerLink>& Link() {
  static InstalledHooks<ControllerLink> link;
  return link;
}

}  // namespace

void SetControllerLink(ControllerLink link) { Link().Install(std::move(link)); }

void ControllerRouteAccount(Address& address) {
  const ControllerLink link = Link().Snapshot();
  Installed(link.route_account)(address);
}

std::string ControllerServerName() {
  const ControllerLink link = Link().Snapshot();
  return Installed(link.server_name)();
}

}  // namespace cgp
