// Process-wide values of the application core.
#include "cgp/core_values.h"

#include <mutex>

std::atomic<bool> ClientMode{false};
std::atomic<bool> DebugLog{false};

namespace {

// Each lock guards one value only and is never held while another lock is taken.
std::mutex& BasePathMutex() {
    static std::mutex m;
    return m;
}
std::string& BasePathValue() {
    static std::string value;
    return value;
}

std::mutex& ConnectionMutex() {
    static std::mutex m;
    return m;
}
CLIConnection& ConnectionValue() {
    static CLIConnection value;
    return value;
}

}  // namespace

std::string SharedBasePath() {
    std::lock_guard<std::mutex> lock(BasePathMutex());
    return BasePathValue();
}

void SetSharedBasePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(BasePathMutex());
    BasePathValue() = path;
}

CLIConnection GetCLIConnection() {
    std::lock_guard<std::mutex> lock(ConnectionMutex());
    return ConnectionValue();
}

void SetCLIConnection(const CLIConnection& values) {
    std::lock_guard<std::mutex> lock(ConnectionMutex());
    ConnectionValue() = values;
}
