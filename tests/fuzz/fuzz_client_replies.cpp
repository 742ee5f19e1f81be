// Feeds arbitrary bytes to the client's readers of controller replies as one reply line (parsed
// as the link parses it), checking what each promises: a finite score, the record's untravelling
// flags untouched, flags and learn domain only from a full "m", no empty domain in an alias table.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cgp/dataset.h"
#include "cluster/client_replies.h"
#include "cluster/control_protocol.h"
#include "scan/message_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  constexpr std::size_t kMaxNodes = 100000;
  bool too_large = false;
  const cgp::DataSet reply = cgp::DataSet::FromStringBounded(
      std::string(reinterpret_cast<const char*>(data), size), kMaxNodes, too_large);
  if (reply.Get() == nullptr) return 0;

  std::string log;
  if (!std::isfinite(client_reply::ReadScore(*reply.Get(), log))) __builtin_trap();

  MessageInfo info;
  info.invalidLocalHeaders = info.directReply = true;
  info.learnDomain = "before";
  info.listLevel = "user";
  client_reply::ReadMessageInfo(*reply.Get(), info, log);
  if (!info.invalidLocalHeaders || !info.directReply || info.listLevel != "user") __builtin_trap();
  const cgp::data_set* flags = client_reply::Find(*reply.Get(), control::kReplyMessageFlags);
  const bool full = flags != nullptr && flags->array.size() > control::kMessageInfoWireFlags;
  if (!full && info.learnDomain != "before") __builtin_trap();

  if (const cgp::data_set* domains = client_reply::Find(*reply.Get(), control::kReplyDomains)) {
    for (const auto& [domain, aliases] : client_reply::AliasTableOf(*domains)) {
      if (domain.empty() || aliases.count("") != 0) __builtin_trap();
    }
  }
  client_reply::NumberOf(client_reply::Find(*reply.Get(), control::kReplyDomainsTime));
  return 0;
}
