// Feeds arbitrary bytes to the CLI client as everything the mail server answers to one
// session: banner, login, "inline", and a few commands that parse data answers. Checks that the
// client makes the same of the same answers: the session is run twice and what each command
// gave (or the error that ended it) must be the same both times.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cgp/cli.h"
#include "kel/exception.h"
#include "loopback_peer.h"

namespace {

// What one session gave, command by command, in a text.
std::string Session(LoopbackPeer& peer, int method, const std::string& bytes) {
  std::string got;
  peer.Serve(bytes, [&] {
    try {
      cgp::CLI cli("127.0.0.1", static_cast<std::uint16_t>(peer.Port()), "filter", "secret",
                   method);
      got += cgp::CLI::PrintData(cli.GetServerRules()) + "\n";
      got += cgp::CLI::PrintData(cli.ListAccounts("example.com")) + "\n";
      got += cli.VerifyAccountPassword("user@example.com", "pass word") ? "yes\n" : "no\n";
      got += cli.CreateWebUserSession("user@example.com", "127.0.0.1", "") + "\n";
    } catch (const kel::Exception& error) {
      got += "error " + error.Message() + "\n";
    }
  });
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  static LoopbackPeer peer;
  // The first byte picks the login method, the rest is what the server says.
  const int method = data[0] % 3;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string first = Session(peer, method, bytes);
  if (Session(peer, method, bytes) != first) {
    std::fprintf(stderr, "the same answers gave another session:\n%s\n", first.c_str());
    std::abort();
  }
  return 0;
}
