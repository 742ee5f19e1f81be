// The requests of a client filter to its controller, each one exchange over the link: its
// command word, its parameter array and what it takes from the reply.
#include <utility>

#include "cgp/controller_link.h"
#include "cluster/controller_client.h"

namespace {

// The one-element parameter array of a single text.
cgp::DataSet OneText(const std::string& text) {
  cgp::DataSet parameters(cgp::DataSet::ARRAY);
  parameters->array.push_back(cgp::DataSet(text));
  return parameters;
}

// The text of a reply that must be a non-empty string.
std::string ReplyText(const std::string& command, const cgp::DataSet& reply) {
  if (reply->type != cgp::DataSet::STRING || reply->text.empty())
    throw ControllerClient::UnexpectedReply(command, reply);
  return reply->text;
}

}  // namespace

void ControllerClient::RouteAccount(cgp::Address& address) {
  static const std::string kCommand = "RouteAccount";
  cgp::Address routed;
  Exchange(
      kCommand, [&address] { return OneText(address.user + "@" + address.domain); },
      [&routed](const cgp::DataSet& reply) {
        routed = cgp::SplitAddress(ReplyText(kCommand, reply));
      });
  address = std::move(routed);
}

std::string ControllerClient::ServerName() {
  static const std::string kCommand = "ServerName";
  std::string name;
  Exchange(kCommand, nullptr,
           [&name](const cgp::DataSet& reply) { name = ReplyText(kCommand, reply); });
  return name;
}

void ControllerClient::Install() {
  cgp::SetControllerLink({&ControllerClient::RouteAccount, &ControllerClient::ServerName});
}
