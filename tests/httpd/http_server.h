// A test server on an ephemeral loopback port: pages given as lambdas, Listen on its own
// thread, and a raw client that sends bytes and reads the answer until the server closes.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "httpd/httpd.h"
#include "kel/sock/socket.h"
#include "support/paged_httpd.h"

namespace httpd_test {

class TestServer : public testsupport::PagedHTTPd {
 public:
  TestServer() : testsupport::PagedHTTPd("test") {}
  ~TestServer() override { StopAndJoin(); }

  // Paths that need Basic authentication, and the one user and password that pass.
  std::string protectedPrefix = "/secret";
  std::string user = "admin", password = "pw";

  bool CheckCredentials(const std::string&, const std::string& u, const std::string& p) override {
    return u == user && p == password;
  }
  bool NeedsAuthentication(const std::string& path, std::string& realm) override {
    if (path.rfind(protectedPrefix, 0) != 0) return false;
    realm = "Admin area";
    return true;
  }

  // Starts Listen on port 0 and waits (bounded) until it is bound.
  void Start(bool allowHTTP = true, bool allowHTTPS = false, const std::string& cert = "",
             const std::string& key = "") {
    thread_ =
        std::thread([=, this] { listened_ = Listen(0, allowHTTP, allowHTTPS, cert, key, ""); });
    WaitFor([this] { return BoundPort() != 0; });
  }
  void StopAndJoin() {
    Stop(true);
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_ = port_ ? port_ : BoundPort(); }
  bool Listened() const { return listened_; }

  static void WaitFor(const std::function<bool()>& condition, int seconds = 20) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition not reached";
      std::this_thread::yield();
    }
  }

 private:
  std::thread thread_;
  bool listened_ = false;
  mutable int port_ = 0;
};

inline kel::sock::Socket Connect(int port) {
  kel::sock::Socket client;
  EXPECT_TRUE(client.Create(true));
  EXPECT_TRUE(client.Connect(kel::sock::MakeAddress("127.0.0.1", port), true));
  client.SetTimeouts(0, 0, 20000);
  return client;
}

// Everything the server sends until it closes.
inline std::string ReadAll(kel::sock::Socket& client) {
  std::string all, chunk;
  while (client.Receive(chunk, false)) all += chunk;
  return all;
}

inline std::string Exchange(int port, const std::string& request) {
  kel::sock::Socket client = Connect(port);
  client.Send(request, false, false);
  std::string answer = ReadAll(client);
  client.Close();
  return answer;
}

}  // namespace httpd_test
