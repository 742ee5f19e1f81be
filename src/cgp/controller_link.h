// What the mail-server integration asks a cluster controller in client mode: the real account of
// an address and the controller's main domain name. The cluster library, which stands above this
// one, installs the link when it starts; until then every question fails with ControllerException.
#pragma once
#include <functional>
#include <string>

#include "cgp/address.h"

namespace cgp {

struct ControllerLink {
  std::function<void(Address& address)> route_account;  // replaces the address by its account
  std::function<std::string()> server_name;
};

// Installs (or, with empty functions, removes) the link. Safe from any thread.
void SetControllerLink(ControllerLink link);

// Ask through the installed link; without one they throw ControllerException.
void ControllerRouteAccount(Address& address);
std::string ControllerServerName();

}  // namespace cgp
