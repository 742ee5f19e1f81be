// Process-wide values of the application core.
#include "cgp/core_values.h"

#include <mutex>

std::atomic<bool> ClientMode{false};
std::atomic<bool> DebugLog{false};

namespace {

// A value with the lock that guards it; each lock guards one value only and is never held
// while another lock is taken.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

Guarded<std::string>& BasePath() {
  static Guarded<std::string> base;
  return base;
}

Guarded<CLIConnection>& Connection() {
  static Guarded<CLIConnection> connection;
  return connection;
}

}  // namespace

std::string SharedBasePath() {
  std::lock_guard<std::mutex> lock(BasePath().mutex);
  return BasePath().value;
}

void SetSharedBasePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(BasePath().mutex);
  BasePath().value = path;
}

CLIConnection GetCLIConnection() {
  std::lock_guard<std::mutex> lock(Connection().mutex);
  return Connection().value;
}

void SetCLIConnection(const CLIConnection& values) {
  std::lock_guard<std::mutex> lock(Connection().mutex);
  Connection().value = values;
}
