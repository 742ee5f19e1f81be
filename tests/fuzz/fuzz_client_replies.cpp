// Feeds arbitrary bytes to the client as one reply line of its controller, through what the link
// does with it: the bounded parse with each request's bound on values, then the readers of the
// replies. Checks what each promises: a finite score, the record's untravelling flags untouched,
// flags and learn domain only from a full "m", no empty or blank domain in an alias table, and a
// log block whose every line is a request log line without control bytes, cut to its bound.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/dataset.h"
#include "cluster/client_replies.h"
#include "cluster/control_protocol.h"
#include "cluster/controller_client.h"
#include "fuzz/quiet_output.h"
#include "kel/strings.h"
#include "scan/message_info.h"

namespace {

// Every line begins with the request placeholder, holds no control byte but a tab, and is no
// longer than its bound (the placeholder, a blank and the cut mark added).
void CheckLogBlock(const std::string& log) {
  if (log.empty()) return;
  for (const std::string& line : kel::Split(log, "\n")) {
    if (!line.starts_with("%i")) __builtin_trap();
    if (line.size() > control::kMaxPeerLogLine + 3 + sizeof control::kCutMark) __builtin_trap();
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\t') || byte == 0x7F) __builtin_trap();
    }
  }
}

// The reply as the link parses it for a request with this bound; null when the link refuses it.
cgp::DataSet Parse(const std::string& line, std::size_t max_nodes) {
  try {
    const cgp::DataSet reply = ParseControllerReply("Fuzz", line, max_nodes);
    if (reply.Get() == nullptr || reply->IsEmpty()) __builtin_trap();
    return reply;
  } catch (const ControllerException& e) {
    if (!e.Message().starts_with("Fuzz: ")) __builtin_trap();
    if (e.Message().size() > 2 * control::kMaxPeerLogLine) __builtin_trap();
    return cgp::DataSet();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  SilenceStandardOutput();
  const std::string line(reinterpret_cast<const char*>(data), size);

  const cgp::DataSet small = Parse(line, kSmallReplyNodes);
  if (small.Get() != nullptr) {
    std::string log;
    if (!std::isfinite(client_reply::ReadScore(*small.Get(), log))) __builtin_trap();
    CheckLogBlock(log);

    MessageInfo info;
    info.invalidLocalHeaders = info.directReply = true;
    info.learnDomain = "before";
    info.listLevel = "user";
    client_reply::ReadMessageInfo(*small.Get(), info, log);
    CheckLogBlock(log);
    if (!info.invalidLocalHeaders || !info.directReply || info.listLevel != "user")
      __builtin_trap();
    const cgp::data_set* flags = client_reply::Find(*small.Get(), control::kReplyMessageFlags);
    const bool full = flags != nullptr && flags->array.size() > control::kMessageInfoWireFlags;
    if (!full && info.learnDomain != "before") __builtin_trap();
    if (info.recipients.size() > client_reply::kMaxReplyAddresses) __builtin_trap();
  }

  const cgp::DataSet domains = Parse(line, kDomainsReplyNodes);
  if (domains.Get() != nullptr) {
    if (const cgp::data_set* table = client_reply::Find(*domains.Get(), control::kReplyDomains)) {
      for (const auto& [domain, aliases] : client_reply::AliasTableOf(*table)) {
        if (!client_reply::IsDomainName(domain)) __builtin_trap();
        for (const std::string& alias : aliases)
          if (!client_reply::IsDomainName(alias)) __builtin_trap();
      }
    }
    client_reply::NumberOf(client_reply::Find(*domains.Get(), control::kReplyDomainsTime));
  }
  return 0;
}
