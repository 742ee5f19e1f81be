// Feeds arbitrary bytes to the IMAP client as everything a server answers to one session:
// greeting, login, select, search, fetch, copy, delete, expunge and idle. Checks that the client
// makes the same of the same answers: the session is run twice and what each step gave (or the
// error that ended it) must be the same both times.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kel/exception.h"
#include "kel/imap.h"
#include "loopback_peer.h"
#include "quiet_output.h"

namespace {

// What one session gave, step by step, in a text.
std::string Session(LoopbackPeer& peer, const std::string& bytes) {
  std::string got;
  peer.Serve(bytes, [&] {
    ImapSession session;
    try {
      session.Connect("127.0.0.1", peer.Port());
      session.Login("user", "password");
      session.Select("Drop/Good");
      const auto numbers = session.SearchUndeleted();
      for (int number : numbers) got += std::to_string(number) + " ";
      std::ostringstream message;
      got +=
          session.Fetch(numbers.empty() ? 1 : numbers.front(), message) ? "\nfetched " : "\nnot ";
      got += message.str() + "\n";
      session.Copy(numbers, "Scan");
      session.Delete(numbers);
      session.Expunge();
      session.Idle();
    } catch (const kel::Exception& error) {
      got += "error " + error.Message() + "\n";
    }
    got += "last " + session.LastResponse() + "\n";
    session.Logout();
  });
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger answers add nothing but time
  SilenceStandardOutput();       // an answer of the wrong shape writes a log line
  static LoopbackPeer peer;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string first = Session(peer, bytes);
  if (Session(peer, bytes) != first) {
    std::fprintf(stderr, "the same answers gave another session:\n%s\n", first.c_str());
    std::abort();
  }
  return 0;
}
