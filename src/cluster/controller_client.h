// The client side of a cluster: the one link of a client filter to its controller. A request
// sends one line and reads one reply line, a value of the data syntax. Every failure reaches
// the caller as ControllerException (kel/exception.h).
#pragma once
#include <functional>
#include <string>

#include "cgp/address.h"

class ControllerClient {
 public:
  // Replaces the address by the controller's routing of it to its real account.
  static void RouteAccount(cgp::Address& address);
  // The controller's main domain name.
  static std::string ServerName();

  // Makes the mail-server integration ask this client in client mode (cgp/controller_link.h).
  static void Install();

  // Carries one request line to the controller and returns its reply line. Until the link is
  // connected there is none and every request fails; tests install a scripted one (which also
  // installs the client as the mail-server integration's link).
  using Transport = std::function<std::string(const std::string& request)>;
  static void SetTransport(Transport transport);
};
