// Requests of a client filter to its cluster controller: one request line, one reply line
// that must parse as a value of the data syntax.
#include "cluster/controller_client.h"

#include <utility>

#include "cgp/controller_link.h"
#include "cgp/dataset.h"
#include "cgp/escape.h"
#include "kel/exception.h"
#include "kel/mutex.h"
#include "kel/strings.h"

namespace {

kel::MutexInterface& ClientMutex() {
  static kel::MutexInterface mutex;
  return mutex;
}

ControllerClient::Transport& CurrentTransport() {
  static ControllerClient::Transport transport;
  return transport;
}

// "<command>: " + the reply without surrounding white space, or "(empty string)".
ControllerException ReplyError(const std::string& command, std::string reply) {
  kel::Trim(reply, " \t\r\n");
  return ControllerException(command + ": " + (reply.empty() ? "(empty string)" : reply));
}

// Sends the request and returns the reply's text when the reply parses to a value with text.
std::string RequestText(const std::string& command, const std::string& parameters) {
  const std::string line = parameters.empty() ? command : command + " " + parameters;
  std::string reply;
  {
    kel::MutexLock lock(ClientMutex());
    if (!CurrentTransport()) {
      throw ControllerException(
          "Unable to connect to Tarnquill controller: UnableToConnectException");
    }
    reply = CurrentTransport()(line);
  }
  cgp::DataSet value = cgp::DataSet::FromString(reply);
  const cgp::data_set* node = value.Get();
  if (node == nullptr || node->text.empty()) throw ReplyError(command, reply);
  return node->text;
}

}  // namespace

void ControllerClient::RouteAccount(cgp::Address& address) {
  const std::string text = address.user + "@" + address.domain;
  address = cgp::SplitAddress(RequestText("RouteAccount", "(" + cgp::Quote(text) + ")"));
}

std::string ControllerClient::ServerName() { return RequestText("ServerName", ""); }

void ControllerClient::Install() {
  cgp::SetControllerLink({&ControllerClient::RouteAccount, &ControllerClient::ServerName});
}

void ControllerClient::SetTransport(Transport transport) {
  Install();
  kel::MutexLock lock(ClientMutex());
  CurrentTransport() = std::move(transport);
}
