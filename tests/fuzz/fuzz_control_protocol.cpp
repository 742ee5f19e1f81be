// Feeds arbitrary bytes to the control protocol's line readers as a controller's greeting and
// reply, and as a client's login and command line, checking what each promises of its result.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cluster/control_protocol.h"
#include "cluster/controller_client.h"
#include "kel/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;  // larger inputs add nothing but time
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string challenge = control::FindChallenge(text);
  if (!challenge.empty() && (challenge.front() != '<' || challenge.back() != '>' ||
                             text.find(challenge) == std::string::npos))
    __builtin_trap();

  try {
    if (ParseControllerReply("GetScore", text)->IsEmpty()) __builtin_trap();
  } catch (const ControllerException& e) {
    if (!kel::StartsWith(e.Message(), "GetScore: ")) __builtin_trap();
  }
  const std::string logged = EscapeControllerMessage(text);
  if (logged.find_first_of("\r\n") != std::string::npos) __builtin_trap();

  static const std::string expected = control::LoginLine("<1.2@x>", "secret");
  const control::LoginAnswer login = control::AnswerLoginLine(text, expected);
  if (login.outcome == control::LoginAnswer::kProceed && !kel::EqualsNoCase(text, expected))
    __builtin_trap();

  const control::CommandRequest request = control::SplitCommandLine(text);
  control::FindSessionCommand(request.word);
  const std::set<std::uint8_t> counts = {1, 4, 5};
  std::vector<cgp::DataSet> parameters;
  if (control::CheckParameters(request, counts, parameters, 256).empty() &&
      counts.count(static_cast<std::uint8_t>(parameters.size())) == 0)
    __builtin_trap();
  return 0;
}
