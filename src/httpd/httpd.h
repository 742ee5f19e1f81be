// The embedded HTTP/1.1 server: one port for plain HTTP and HTTPS, one request per connection
// ("Connection:close"), a pool of workers, pages registered by name. Deriving servers supply
// the credential checks and may wrap HandleGet/HandlePost; page handlers answer by writing into
// a kel::HTTP::Response with the manipulators below.
// Network faults never throw out of the server: a broken request ends that connection only.
// Listen returns false when the port cannot be bound.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/http_response.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/sock/socket.h"
#include "kel/threadpool.h"

namespace kel {

// Most workers that serve requests at once.
inline constexpr int kHttpWorkers = 50;
// Requests in progress (running or queued) beyond which a new connection is answered 503.
inline constexpr unsigned kMaxRequestsInProgress = 250;
// How long one read (and the first bytes and TLS handshake of a new client) may wait: an idle
// client must not hold a worker.
inline constexpr int kHttpReadTimeoutMs = 30000;
// How long a client may take from its accept to the blank line that ends its request head. Each
// read is bounded by kHttpReadTimeoutMs too, but a client that sends one byte now and then would
// reset that bound for ever and keep its worker.
inline constexpr int kRequestHeadDeadlineMs = 30000;
// Connections of one client address served or queued at once. Past it the oldest of that
// address still sending its request head is dropped for the new one, so that a few slow sockets
// cannot hold every worker; when none of them is still sending its head, the new one gets 503.
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;
// How long one write may wait for the client to take the answer.
inline constexpr int kHttpSendTimeoutMs = 30000;
// Header block and body together. A header block that reaches this is dropped without an
// answer; a body that would is answered "413 Request Entity Too Large" before it is read.
inline constexpr std::size_t kMaxRequestBytes = 16u << 20;
// Form fields held in memory (a URL-encoded body, the text fields of a multipart body); more is
// answered "413 Request Entity Too Large". Only uploaded files, streamed to disk, may use the
// rest of kMaxRequestBytes.
inline constexpr std::size_t kMaxFormBytes = 1u << 20;
// Header block of one multipart part.
inline constexpr std::size_t kMaxPartHeaderBytes = 64u << 10;

class HTTPd {
 public:
  // Request variables: name to its values in the order added.
  using Variables = std::unordered_map<std::string, std::vector<std::string>>;
  using ViewHandler =
      std::function<HTTP::Response&(const std::string&, Variables&, HTTP::Response&)>;
  using ApplyHandler = std::function<std::pair<std::string, std::string>(
      const std::string&, Variables&, ptr<HTTP::UserData>&)>;

  struct PageEntry {
    ViewHandler view;
    ApplyHandler apply;  // empty for a page that takes no posts
  };

  // One accepted connection.
  struct Connection {
    sock::Socket socket;
    std::uint32_t remoteAddress = 0;  // network byte order, as accept delivers it
    HTTPd* server = nullptr;
    bool tls = false;
    std::shared_ptr<const sock::TLSCredentials> credentials;
    bool allowHTTP = true;
    bool allowHTTPS = true;
    // Where the request-head deadline counts from.
    kel::SteadyClock::time_point acceptedAt = kel::SteadyClock::now();
    std::uint64_t trackId = 0;  // its entry among the connections of its address; 0: none
  };

  explicit HTTPd(const std::string& serverName);
  virtual ~HTTPd();
  HTTPd(const HTTPd&) = delete;
  HTTPd& operator=(const HTTPd&) = delete;

  virtual bool CheckCredentials(const std::string& path, const std::string& user,
                                const std::string& password) = 0;
  // Whether the path needs Basic authentication; the callee may change the realm.
  virtual bool NeedsAuthentication(const std::string& path, std::string& realm) = 0;
  virtual HTTP::Response& HandleGet(const std::string& path, Variables& variables,
                                    HTTP::Response& response);
  virtual HTTP::Response& HandlePost(const std::string& path, Variables& variables,
                                     HTTP::Response& response);
  // Ends Listen; every connection still queued is closed (none is lost), running requests
  // finish. With wait, returns once every worker has ended. Callable from any thread.
  virtual void Stop(bool wait);
  virtual bool IsStopped() const { return stopped_; }
  // The page for a path: "/" dropped, then the name, then the name cut at its last "."
  // (index.page finds index). An empty entry when there is none.
  virtual const PageEntry& FindPage(std::string path) const;

  // The first registration of a name stays. Pages are registered before Listen.
  void RegisterPage(const std::string& name, ViewHandler view, ApplyHandler apply = nullptr);
  template <class T>
  void RegisterPage(const std::string& name, T* object,
                    HTTP::Response& (T::*view)(const std::string&, Variables&, HTTP::Response&),
                    std::pair<std::string, std::string> (T::*apply)(
                        const std::string&, Variables&, ptr<HTTP::UserData>&) = nullptr) {
    using namespace std::placeholders;
    RegisterPage(name, std::bind(view, object, _1, _2, _3),
                 apply ? ApplyHandler(std::bind(apply, object, _1, _2, _3)) : ApplyHandler());
  }

  // Serves on 0.0.0.0:port until stopped; true after a stop, false when the port cannot be
  // bound. TLS needs the PEM certificate and key (and an optional chain); a text that does not
  // load switches HTTPS off for this run.
  bool Listen(int port, bool allowHTTP, bool allowHTTPS, const std::string& certificate,
              const std::string& key, const std::string& chain);
  // Clears the stop flag and makes a new pool, so that Listen can run again. The old pool is
  // joined by the next Reset or Stop(true), not here: the request that asked for a restart may
  // still be running on it, waiting for the new listener before it answers.
  void Reset();

  // The port the listening socket is bound to (useful after Listen on port 0), 0 when none.
  int BoundPort() const { return boundPort_; }
  // How many times Listen has bound its socket: a restart is done once this has changed.
  unsigned ListenCount() const { return listens_; }
  const std::string& ServerName() const { return serverName_; }
  // Requests accepted and not yet finished (running or queued).
  unsigned RequestsInProgress() const;

  // How long one read or the TLS decision may wait (kHttpReadTimeoutMs unless changed).
  void SetReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }
  // How long a request head may take from the accept (kRequestHeadDeadlineMs unless changed).
  void SetHeadDeadline(int milliseconds) { headDeadlineMs_ = milliseconds; }
  // Connections of one address at once (kMaxConnectionsPerAddress unless changed; 0: no cap).
  // Set before Listen.
  void SetConnectionsPerAddress(std::size_t count) { connectionsPerAddress_ = count; }

  // Folder for uploaded files; by default a private folder made under the temporary folder on
  // first use and removed with the server. Set before Listen.
  void SetUploadFolder(const std::string& folder);
  // A new, empty, private file (0600, never an existing name) in the upload folder; its path,
  // or empty when none could be made.
  std::string TempFileName();

  // Serves one accepted connection from the first byte to the close; never throws for
  // network faults.
  static void HandleConnection(HTTPd& server, Connection& connection, const std::string& address);
  static void WriteResponse(HTTPd& server, Connection& connection, HTTP::Response& response,
                            std::int64_t ifModifiedSince, const std::string& ifNoneMatch);
  // Answers 413 with the error page to a request whose body goes past kMaxRequestBytes, then
  // takes in (and drops) a bounded part of the body before closing.
  static void RefuseTooLarge(HTTPd& server, Connection& connection);

  // The first value of a variable, or an empty text.
  static const std::string& GetVar(const std::string& name, const Variables& variables);
  static bool HasVar(const std::string& name, const Variables& variables);
  static void AddVar(Variables& variables, const std::string& name, const std::string& value);
  // Fields split at "&", each at "=": the name lower-cased (not decoded), the value decoded.
  static void DecodeUrlEncoded(const std::string& data, Variables& variables);
  // "+" to blank, "%xx" to its byte; a bad or cut escape becomes one blank.
  static void UrlDecode(std::string& text);
  // A new private file for an upload: its descriptor (or -1) and its path.
  int MakeUploadFile(std::string& path);

  // Manipulators written into a response.
  class Code : public ostream_func {
   public:
    explicit Code(int value) : value_(value) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    int value_;
  };
  class ContentType : public ostream_func {
   public:
    explicit ContentType(const std::string& value) : value_(value) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    const std::string& value_;
  };
  class Charset : public ostream_func {
   public:
    explicit Charset(const std::string& value) : value_(value) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    const std::string& value_;
  };
  class Etag : public ostream_func {
   public:
    explicit Etag(std::string value) : value_(std::move(value)) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    std::string value_;
  };
  class LastModified : public ostream_func {
   public:
    explicit LastModified(std::int64_t value) : value_(value) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    std::int64_t value_;
  };
  class AllowCache : public ostream_func {
   public:
    explicit AllowCache(bool value) : value_(value) {}
    std::ostream& operator()(std::ostream& out) const override;

   private:
    bool value_;
  };

  static Variables& EmptyVariables();

 private:
  static void ConnectionTask(void* ticket);
  void ServeConnection(Connection& connection);
  void FinishConnection(Connection* connection);
  void RefuseOverload(Connection& connection);
  void CloseQueued();
  // Enters a new connection among those of its address, dropping the oldest one still sending
  // its head when the address is at kMaxConnectionsPerAddress; false when it may not be served.
  // connectionsMutex_ is held by the caller.
  bool TrackAddress(Connection& connection);
  void UntrackAddress(const Connection& connection);
  // The head is whole: the connection is no longer one that a newer one may push out.
  void NoteHeadComplete(const Connection& connection);

  std::string serverName_;
  std::atomic<bool> stopped_{false};
  std::map<std::string, PageEntry> pages_;
  ptr<ThreadPool> pool_;
  ptr<ThreadPool> retired_;  // the pool a Reset replaced, joined by the next Reset or Stop(true)
  sock::Socket listening_;
  std::atomic<int> boundPort_{0};
  std::atomic<unsigned> listens_{0};
  std::atomic<int> readTimeoutMs_{kHttpReadTimeoutMs};
  std::atomic<int> headDeadlineMs_{kRequestHeadDeadlineMs};
  std::size_t connectionsPerAddress_ = kMaxConnectionsPerAddress;

  // Lock order: the process-wide queue lock (httpd.cpp), then connectionsMutex_, then
  // listenMutex_ or uploadMutex_; none is held while a page handler runs or while the network
  // is used.
  mutable MutexInterface connectionsMutex_;  // guards inProgress_, byAddress_, nextTrackId_
  unsigned inProgress_ = 0;
  // A connection as its address's entry sees it: a copy of its socket shares the connection, so
  // closing the copy wakes the worker that reads it, and never touches a reused descriptor.
  struct TrackedConnection {
    std::uint64_t id;
    sock::Socket socket;
    bool headComplete = false;
    bool dropped = false;
  };
  std::unordered_map<std::uint32_t, std::deque<TrackedConnection>> byAddress_;
  std::uint64_t nextTrackId_ = 1;
  MutexInterface listenMutex_;  // guards replacing and closing listening_

  MutexInterface uploadMutex_;  // guards uploadFolder_, ownsUploadFolder_
  std::string uploadFolder_;
  bool ownsUploadFolder_ = false;
};

}  // namespace kel
