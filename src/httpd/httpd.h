// The embedded HTTP/1.1 server: one port for plain HTTP and HTTPS, one request per connection
// ("Connection:close"), one event loop that reads every request and writes every answer, and a
// pool of workers that turn whole requests into answers. Deriving servers supply the credential
// checks and route each request to its page in HandleGet/HandlePost; pages answer by writing into
// a kel::HTTP::Response with the manipulators below. Network faults never throw out of the
// server: a broken request ends that connection only. Listen returns false when the port cannot be
// bound.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "httpd/http_response.h"
#include "httpd/http_variables.h"
#include "kel/clock.h"
#include "kel/log.h"
#include "kel/mutex.h"
#include "kel/sock/socket.h"
#include "kel/threadpool.h"

namespace kel {

// Most workers that serve requests at once.
inline constexpr int kHttpWorkers = 50;
// Requests in progress (running or queued) beyond which a whole request is answered 503.
inline constexpr unsigned kMaxRequestsInProgress = 250;
// Reading a request holds no worker: one event loop reads every head and body and hands a whole
// request to the pool. These bound what a client may hold of that loop.
// How long a client may stay silent while its request is read.
inline constexpr int kHttpReadTimeoutMs = 30000;
// How long a client may take from its accept to the blank line that ends its request head, TLS
// handshake included: one byte now and then must not keep a connection for ever.
inline constexpr int kRequestHeadDeadlineMs = 30000;
// Largest request head, in KiB (nginx allows 4 buffers of 8 KiB); a longer one is answered
// "400 Bad Request" and never held whole.
inline constexpr std::size_t kMaxHeadKiB = 32;
inline constexpr std::size_t kMaxHeadBytes = kMaxHeadKiB * 1024;
// The body must come within kBodyTimeoutMs of the end of the head, plus one second for every
// kMinBodyBytesPerSecond bytes that arrived: a trickle slower than that is dropped.
inline constexpr int kBodyTimeoutMs = 30000;
inline constexpr std::size_t kMinBodyBytesPerSecond = 500;
// Connections of one client address at once, counted in every state (TLS handshake, head,
// body, waiting, on a worker, answering). Past it the oldest of that address still sending its
// head is dropped for the new one; when none is, the new one gets 503.
inline constexpr std::size_t kMaxConnectionsPerAddress = 16;
// At the server's cap (below) each address gets its fair share: the address that holds the most
// connections gives up its oldest one, in whatever state the loop holds it, for a newcomer from
// an address that holds fewer (always for one that holds none); otherwise the newcomer gets 503.
// Connections open at once over all addresses, however high the descriptor limit.
inline constexpr std::size_t kMaxOpenConnections = 4096;
// The connections also take at most this share, in percent, of the process's descriptor limit,
// and never the last kDescriptorReserve descriptors of it: those are left to the rest of the
// program (the scan and its message file, the token sets, SQLite, the CLI, IMAP, the cluster
// link and its command server) and to the files the page workers open. However low the limit,
// the server may keep kMinOpenConnections. Past the cap the address that holds the most makes
// room (see kMaxConnectionsPerAddress).
inline constexpr unsigned kWebDescriptorShare = 50;
inline constexpr std::size_t kDescriptorReserve = 256;
inline constexpr std::size_t kMinOpenConnections = kMaxConnectionsPerAddress;
// How long a release of idle connections (ReleaseIdleConnections) waits for the reading loop.
inline constexpr int kReleaseWaitMs = 5000;
// Answers are written by the same loop, never by a worker: a worker hands the finished answer
// over, so a client that takes it slowly holds a descriptor and the answer's bytes, never a
// worker. The whole answer must be taken within kAnswerDeadlineMs, and from the end of its first
// kAnswerGraceMs on, at kMinAnswerBytesPerSecond on average at least; past either the connection
// is dropped.
inline constexpr int kAnswerDeadlineMs = 60000;
inline constexpr int kAnswerGraceMs = 1000;
inline constexpr std::size_t kMinAnswerBytesPerSecond = 500;
// Bytes of the answers waiting for their readers, over all clients; past it the oldest answers of
// the address with the most are dropped, so that readers who do not read cannot fill the memory.
inline constexpr std::size_t kMaxAnswerBytesHeld = 64u << 20;
// Once this many connections were open at once and no more than kMemoryReturnLow are left, the
// memory their flood took goes back to the system.
inline constexpr std::size_t kMemoryReturnHigh = 256;
inline constexpr std::size_t kMemoryReturnLow = 16;
// How long one write may wait for the client where an answer is written on a blocking socket:
// HandleConnection, and a worker that finishes after the loop has stopped.
inline constexpr int kHttpSendTimeoutMs = 30000;
// Largest request body: an upload of a client that may upload. The server decides from the head
// how much of this a request may use (see CheckHead); a body announced past its share is answered
// "413 Request Entity Too Large" before any of it is read.
inline constexpr std::size_t kMaxRequestBytes = 16u << 20;
// Form fields held in memory (a URL-encoded body, the text fields of a multipart body); more is
// answered "413 Request Entity Too Large". Only uploaded files, streamed to disk, may use the
// rest of kMaxRequestBytes.
inline constexpr std::size_t kMaxFormBytes = 1u << 20;
// Header block of one multipart part.
inline constexpr std::size_t kMaxPartHeaderBytes = 64u << 10;

class HTTPd {
 public:
  using Variables = HTTP::Variables;  // http_variables.h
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
  };

  // Headers of one request: lower-cased name to value, in the order received.
  using HeaderTable = std::multimap<std::string, std::string>;

  // One request as the reader gathered it: its connection, its head, the variables of its query,
  // headers and form, and the files of its uploads (removed with the request, whatever happens).
  struct Request {
    Request() = default;
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    Connection connection;
    std::string address;  // the peer's address as dotted text
    bool get = false;
    HeaderTable headers;
    std::string path;
    std::string query;
    Variables variables;
    bool authorized = false;
    std::string realm;  // of a refused authorization
    int compression = 0;
    std::int64_t ifModifiedSince = 0;
    std::string ifNoneMatch;
    bool bodyTooLarge = false;  // the form went past what may be held: answered 413
    std::vector<std::string> files;
    // Whatever the server keeps for the request while it lives (see AdmitRequest).
    std::shared_ptr<void> admission;
  };

  // What the server makes of a request head before any byte of its body is stored.
  struct HeadVerdict {
    int refuse = 0;      // a status answered at once (the body is never read); 0: go on
    std::string answer;  // the refusal's body (a redirect's location)
    std::size_t maxBody = kMaxRequestBytes;
    bool storeFiles = true;  // whether file parts may be written to disk
  };

  explicit HTTPd(const std::string& serverName);
  virtual ~HTTPd();
  HTTPd(const HTTPd&) = delete;
  HTTPd& operator=(const HTTPd&) = delete;

  virtual bool CheckCredentials(const std::string& path, const std::string& user,
                                const std::string& password) = 0;
  // Whether the path needs Basic authentication; the callee may change the realm.
  virtual bool NeedsAuthentication(const std::string& path, std::string& realm) = 0;
  // The answer to a whole GET (or HEAD) and to a whole POST: the deriving server routes the path
  // to its page.
  virtual HTTP::Response& HandleGet(const std::string& path, Variables& variables,
                                    HTTP::Response& response) = 0;
  virtual HTTP::Response& HandlePost(const std::string& path, Variables& variables,
                                     HTTP::Response& response) = 0;
  // Ends Listen; every connection still queued is closed (none is lost), running requests
  // finish. With wait, returns once every worker has ended. Callable from any thread.
  virtual void Stop(bool wait);
  virtual bool IsStopped() const { return stopped_; }
  // Content type and caching of a static file's name (".css", ".js", images, ".txt"), set
  // before its view runs.
  static void MarkFileType(const std::string& path, HTTP::Response& response);
  // What a page shown again in place after a post is given: the request's own variables (its
  // headers, method and address), without the posted fields.
  static Variables WithoutPostedFields(const Variables& variables);

  // Called on the reading loop once a head is whole, before any byte of its body is stored:
  // must decide at once, without blocking (no network, no lock held for long). The default
  // takes every request with the whole body bound and uploads.
  virtual HeadVerdict CheckHead(const Request& request);
  // Called on the reading loop once a request is whole: kGo hands it to a worker now; kHold
  // holds it, without a worker, until retryAt (or until WakeHeldRequests) and asks again; kRefuse
  // answers it 503 at once. The server may keep what it needs in request.admission, released
  // once the request is handled and before its answer is written (with the request, when it is
  // dropped unhandled).
  enum class Admission { kGo, kHold, kRefuse };
  virtual Admission AdmitRequest(Request& request, kel::SteadyClock::time_point& retryAt);
  // Makes the reading loop ask again about every request it holds.
  void WakeHeldRequests();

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
  // Whether the running Listen answers HTTPS (allowed, and its certificate and key loaded).
  bool ServesHTTPS() const { return servesHTTPS_; }
  const std::string& ServerName() const { return serverName_; }
  // Whole requests handed to the pool and not yet finished (running or queued).
  unsigned RequestsInProgress() const;
  // Connections open in any state, the reading loop's and the workers'.
  std::size_t OpenConnections() const;

  // The bounds of reading a request, each its constant unless changed; set before Listen.
  // How long a client may stay silent while its request is read (kHttpReadTimeoutMs).
  void SetReadTimeout(int milliseconds) { readTimeoutMs_ = milliseconds; }
  // How long a request head may take from the accept (kRequestHeadDeadlineMs).
  void SetHeadDeadline(int milliseconds) { headDeadlineMs_ = milliseconds; }
  // The body's time-out and minimum rate (kBodyTimeoutMs, kMinBodyBytesPerSecond).
  void SetBodyTimeout(int milliseconds, std::size_t minBytesPerSecond) {
    bodyTimeoutMs_ = milliseconds;
    minBodyRate_ = minBytesPerSecond;
  }
  // Connections of one address at once (kMaxConnectionsPerAddress; 0: no cap).
  void SetConnectionsPerAddress(std::size_t count) { connectionsPerAddress_ = count; }
  // The bounds of writing an answer: the deadline of the whole answer, the grace before the
  // rate counts, the minimum rate (kAnswerDeadlineMs, kAnswerGraceMs, kMinAnswerBytesPerSecond).
  void SetAnswerBounds(int deadlineMs, int graceMs, std::size_t minBytesPerSecond) {
    answerDeadlineMs_ = deadlineMs;
    answerGraceMs_ = graceMs;
    minAnswerRate_ = minBytesPerSecond;
  }
  // The bytes that answers waiting for their readers may hold over all clients
  // (kMaxAnswerBytesHeld).
  void SetAnswerBytesHeld(std::size_t bytes) { maxAnswerBytes_ = bytes; }
  // When the memory of a flood of connections goes back: after high were open at once, once no
  // more than low are (kMemoryReturnHigh, kMemoryReturnLow). Set before Listen.
  void SetMemoryReturn(std::size_t high, std::size_t low) {
    trimHigh_ = high;
    trimLow_ = low;
  }
  // How many times that memory went back.
  unsigned MemoryReturns() const { return memoryReturns_; }
  // Header lines ("Name: value" and CR LF each) that every answer of this server carries, the
  // early answers of the loop among them. Set before Listen.
  void SetAnswerHeaders(const std::string& lines) { answerHeaders_ = lines; }
  // The share of the descriptor limit, in percent, and the reserve that the connections leave
  // (kWebDescriptorShare, kDescriptorReserve); the cap follows from the limit when Listen starts.
  void SetDescriptorBudget(unsigned sharePercent, std::size_t reserve) {
    sharePercent_ = sharePercent;
    reserve_ = reserve;
  }
  // The connections allowed under a descriptor limit with that share and reserve.
  static std::size_t ConnectionCap(std::uint64_t limit, unsigned sharePercent, std::size_t reserve);
  // The cap of the running (or last) Listen.
  std::size_t ConnectionCap() const;

  // For a program out of descriptors: the reading loop closes every connection that is still
  // before the end of its head (or lingering after an early answer) and accepts nothing until
  // ResumeAccepting. Returns how many it closed, once it has (bounded by kReleaseWaitMs; 0 when
  // no loop runs). Callable from any thread but the loop's; each call needs one ResumeAccepting.
  std::size_t ReleaseIdleConnections();
  void ResumeAccepting();

  // Called on a handshake worker before each step of a TLS handshake; set before Listen. A test
  // holds a handshake with it to see the loop serve other connections meanwhile.
  void SetHandshakeHook(std::function<void()> hook) { handshakeHook_ = std::move(hook); }

  // Folder for uploaded files; by default a private folder made under the temporary folder on
  // first use and removed with the server. Set before Listen.
  void SetUploadFolder(const std::string& folder);
  // A new, empty, private file (0600, never an existing name) in the upload folder; its path,
  // or empty when none could be made.
  std::string TempFileName();

  // Serves one accepted connection from the first byte to the close on the calling thread,
  // with the connection's blocking socket and its time-outs (the server itself reads on its
  // loop); never throws for network faults.
  static void HandleConnection(HTTPd& server, Connection& connection, const std::string& address);
  // Dispatches a whole request to its page: the bytes of its answer. The request's uploads and
  // admission are gone when it returns.
  static std::string AnswerRequest(HTTPd& server, Request& request);
  // AnswerRequest, then writes the answer on the connection's blocking socket and closes it.
  static void ServeRequest(HTTPd& server, Request& request);
  static void WriteResponse(HTTPd& server, Connection& connection, HTTP::Response& response,
                            std::int64_t ifModifiedSince, const std::string& ifNoneMatch);

  // The first value of a variable, or an empty text (http_variables.h).
  static const std::string& GetVar(const std::string& name, const Variables& variables) {
    return HTTP::GetVar(name, variables);
  }
  static bool HasVar(const std::string& name, const Variables& variables) {
    return HTTP::HasVar(name, variables);
  }
  static void AddVar(Variables& variables, const std::string& name, const std::string& value);
  // Fields split at "&", each at "=": the name lower-cased (not decoded), the value decoded.
  static void DecodeUrlEncoded(const std::string& data, Variables& variables);
  // "+" to blank, "%xx" to its byte; a bad or cut escape becomes one blank.
  static void UrlDecode(std::string& text);
  // A new private file for an upload: its descriptor (or -1) and its path.
  int MakeUploadFile(std::string& path);

  // Manipulators written into a response (http_response.h).
  using Code = HTTP::Code;
  using ContentType = HTTP::ContentType;
  using Charset = HTTP::Charset;
  using Etag = HTTP::Etag;
  using LastModified = HTTP::LastModified;
  using AllowCache = HTTP::AllowCache;

  static Variables& EmptyVariables();

 private:
  class Loop;
  friend class Loop;

  // Hands a whole request to the pool; false (the request left with the caller) when
  // kMaxRequestsInProgress are in progress already.
  bool Dispatch(std::unique_ptr<Request>& request);
  static void ConnectionTask(void* ticket);
  // A request handed to the pool has ended. Its answer goes to the loop, which writes it; with
  // no answer (or no loop to take it, after a stop) the connection is closed and uncounted here.
  void FinishRequest(Request* request, std::string answer = std::string());
  // The bytes of an answer with this server's headers.
  std::string BuildAnswer(const HTTP::Response& response, std::int64_t ifModifiedSince,
                          const std::string& ifNoneMatch) const;
  void CloseQueued();
  // Counts a new connection of an address, unless the address or the server is full.
  enum class Room { kCounted, kAddressFull, kServerFull };
  Room CountConnection(std::uint32_t address);
  void UncountConnection(std::uint32_t address);

  std::string serverName_;
  std::atomic<bool> stopped_{false};
  ptr<ThreadPool> pool_;
  ptr<ThreadPool> retired_;  // the pool a Reset replaced, joined by the next Reset or Stop(true)
  sock::Socket listening_;
  std::atomic<int> boundPort_{0};
  std::atomic<unsigned> listens_{0};
  std::atomic<bool> servesHTTPS_{false};
  std::atomic<int> readTimeoutMs_{kHttpReadTimeoutMs};
  std::atomic<int> headDeadlineMs_{kRequestHeadDeadlineMs};
  std::atomic<int> bodyTimeoutMs_{kBodyTimeoutMs};
  std::atomic<std::size_t> minBodyRate_{kMinBodyBytesPerSecond};
  std::size_t connectionsPerAddress_ = kMaxConnectionsPerAddress;
  std::atomic<int> answerDeadlineMs_{kAnswerDeadlineMs};
  std::atomic<int> answerGraceMs_{kAnswerGraceMs};
  std::atomic<std::size_t> minAnswerRate_{kMinAnswerBytesPerSecond};
  std::atomic<std::size_t> maxAnswerBytes_{kMaxAnswerBytesHeld};
  std::atomic<std::size_t> trimHigh_{kMemoryReturnHigh};
  std::atomic<std::size_t> trimLow_{kMemoryReturnLow};
  std::atomic<unsigned> memoryReturns_{0};
  std::string answerHeaders_;
  std::function<void()> handshakeHook_;
  unsigned sharePercent_ = kWebDescriptorShare;
  std::size_t reserve_ = kDescriptorReserve;
  // Wakes the reading loop: a stop, or held requests to ask about again.
  int wakeFd_ = -1;
  std::atomic<bool> recheckHeld_{false};

  // Lock order: the process-wide queue lock (httpd.cpp), then connectionsMutex_, then
  // listenMutex_ or uploadMutex_; answersMutex_ and reliefMutex_ are leaves. None is held while a
  // page handler runs or while the network is used.
  mutable MutexInterface connectionsMutex_;  // guards inProgress_, open_, byAddress_, maxOpen_
  unsigned inProgress_ = 0;
  std::size_t open_ = 0;
  std::size_t maxOpen_ = kMaxOpenConnections;
  std::unordered_map<std::uint32_t, std::size_t> byAddress_;  // open connections per address
  MutexInterface listenMutex_;  // guards replacing and closing listening_

  // Answers the workers finished, for the loop to write. answering_: a loop runs that takes
  // them (else a worker writes its answer itself).
  struct FinishedAnswer {
    Connection connection;
    std::string bytes;
  };
  MutexInterface answersMutex_;  // guards answers_ and answering_ (a leaf)
  std::vector<FinishedAnswer> answers_;
  bool answering_ = false;
  std::atomic<bool> answersWaiting_{false};
  // Releases of idle connections asked of the reading loop: asked counts the calls, the loop
  // sets served to the last it has done (and released to what it closed) under reliefMutex_, a
  // leaf lock; holds counts the releases not yet resumed, while which nothing is accepted.
  std::atomic<unsigned> reliefAsked_{0};
  std::atomic<int> acceptHolds_{0};
  std::mutex reliefMutex_;
  std::condition_variable reliefDone_;
  unsigned reliefServed_ = 0;
  std::size_t released_ = 0;
  bool loopRunning_ = false;

  MutexInterface uploadMutex_;  // guards uploadFolder_, ownsUploadFolder_
  std::string uploadFolder_;
  bool ownsUploadFolder_ = false;
};

}  // namespace kel
