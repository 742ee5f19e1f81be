// Feeds arbitrary bytes to the command server as one line of a logged-in client: the session
// commands, the registry look-up, the parameter checks and the parameter forms the commands read
// (token counts, referenced identifiers, flags, numbers), with handlers that throw as the real
// ones may. Every answer must be one line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cluster/command_server.h"
#include "cluster/control_protocol.h"
#include "kel/exception.h"
#include "kel/strings.h"
#include "quiet_output.h"

namespace {

CommandServer& Server() {
  static CommandServer* const server = [] {
    SilenceStandardOutput();  // the failures of handlers are logged on standard output
    auto* made = new CommandServer();
    made->RegisterCommand(
        "GetScore",
        [](std::vector<cgp::DataSet> p) {
          cgp::DataSet reply(cgp::DataSet::DICTIONARY);
          std::int64_t sum = 0;
          for (const auto& [token, count] : control::ParseTokenCounts(p[0]->text)) sum += count;
          reply->dictionary["r"] = cgp::DataSet(static_cast<long long>(sum));
          reply->dictionary["w"] = cgp::DataSet(p[2]->text);
          if (p[4]->GetBool()) throw kel::Exception(p[1]->text);
          return reply;
        },
        6);
    made->RegisterCommand(
        "GetMessageInfo",
        [](std::vector<cgp::DataSet> p) {
          cgp::DataSet reply(cgp::DataSet::ARRAY);
          for (std::uint64_t id : control::ParseReferencedIds(p[10]->text)) {
            if (id >> 48 != 0) __builtin_trap();
            reply->array.emplace_back(static_cast<unsigned long long>(id));
          }
          return reply;
        },
        11);
    made->RegisterCommand(
        "StatisticsMessageComplete",
        [](std::vector<cgp::DataSet> p) {
          return cgp::DataSet(kel::FromString<int>(p[0]->text) + p.size());
        },
        4);
    made->RegisterCommand(
        "StatisticsMessageComplete", [](std::vector<cgp::DataSet>) { return cgp::DataSet(); }, 5);
    made->RegisterCommand(
        "ServerName", [](std::vector<cgp::DataSet>) { return cgp::DataSet("main.example"); }, 0);
    return made;
  }();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  const std::string line(reinterpret_cast<const char*>(data), size);
  bool close = false;
  const std::string reply = Server().HandleCommandLine(line, close);
  if (reply.empty() || reply.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  if (close != (control::FindSessionCommand(control::SplitCommandLine(line).word) ==
                control::SessionCommand::kQuit))
    __builtin_trap();
  return 0;
}
