// Feeds arbitrary bytes to the IMAP client as everything a server answers to one session:
// greeting, login, select, search, fetch, copy, delete, expunge and idle.
#include <cstdint>
#include <sstream>
#include <string>

#include "kel/exception.h"
#include "kel/imap.h"
#include "loopback_peer.h"
#include "quiet_output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger answers add nothing but time
  SilenceStandardOutput();       // an answer of the wrong shape writes a log line
  static LoopbackPeer peer;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  peer.Serve(bytes, [] {
    ImapSession session;
    try {
      session.Connect("127.0.0.1", peer.Port());
      session.Login("user", "password");
      session.Select("Drop/Good");
      const auto numbers = session.SearchUndeleted();
      std::ostringstream message;
      session.Fetch(numbers.empty() ? 1 : numbers.front(), message);
      session.Copy(numbers, "Scan");
      session.Delete(numbers);
      session.Expunge();
      session.Idle();
    } catch (const kel::Exception&) {
    }
    session.LastResponse();
    session.Logout();
  });
  return 0;
}
