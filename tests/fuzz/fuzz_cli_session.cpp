// Feeds arbitrary bytes to the CLI client as everything the mail server answers to one
// session: banner, login, "inline", and a few commands that parse data answers.
#include <cstdint>
#include <string>

#include "cgp/cli.h"
#include "kel/exception.h"
#include "loopback_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static LoopbackPeer peer;
  // The first byte picks the login method, the rest is what the server says.
  const int method = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  peer.Serve(bytes, [method] {
    try {
      cgp::CLI cli("127.0.0.1", static_cast<std::uint16_t>(peer.Port()), "filter", "secret",
                   method);
      cli.GetServerRules();
      cli.ListAccounts("example.com");
      cli.VerifyAccountPassword("user@example.com", "pass word");
      cli.CreateWebUserSession("user@example.com", "127.0.0.1", "");
    } catch (const kel::Exception&) {
    }
  });
  return 0;
}
