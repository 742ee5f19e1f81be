// The loop of the server: one thread, one epoll set. It accepts connections, tells TLS from plain
// text by the first bytes, hands each step of a TLS handshake to the handshake workers (whose
// private-key operations would otherwise hold every other connection), reads heads and bodies
// and enforces every bound of reading (head size and deadline, body time-out and rate, silence,
// connections per address), then hands each whole request to the pool; the worker hands the
// answer back, and the loop writes it within the answer's deadline and rate. No worker waits for
// a client.
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "httpd/handshake_workers.h"
#include "httpd/httpd.h"
#include "httpd/request_reader.h"
#include "kel/datetime.h"
#include "kel/open_files.h"
#include "kel/sock/handed_listeners.h"

namespace kel {

namespace {

// Connections the kernel may hold for the listener before they are accepted.
constexpr int kListenBacklog = 511;
// How often the loop looks at the deadlines of its connections.
constexpr int kSweepMs = 50;
// Events taken from epoll at once, and connections accepted per wake-up of the listener.
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerWake = 64;
// Pause of the accepting after a failure for want of resources (descriptors, memory), so that
// the loop does not spin while they are short.
constexpr int kAcceptRetryMs = 10;
// After an early answer (400, 403, 413, 503 ...): how long, and how many bytes, of what the
// client still sends are read and dropped before the close, so that closing with them unread
// does not reset the connection before the client has read the answer.
constexpr int kLingerMs = 2000;
constexpr std::size_t kLingerBytes = 1u << 20;
// Bytes of a refused new client's request dropped before its 503, for the same reason.
constexpr std::size_t kRefusedDrainBytes = 64u << 10;
// The text of a 503: the server or the client's address is busy.
constexpr char kBusyText[] = "Service Unavailable, please try again later";
// Once the server stops, how long the loop goes on writing the answers the workers handed over
// before it closes what is left.
constexpr int kStopAnswerMs = 2000;

bool IsLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

void ReleaseCredentials(sock::TLSCredentials* credentials) {
  credentials->Release();
  delete credentials;
}

// Open connections may need more descriptors than a default soft limit of 1024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t wanted = kMaxOpenConnections + 1024;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, std::max<rlim_t>(limit.rlim_cur, wanted));
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

class HTTPd::Loop {
 public:
  Loop(HTTPd& server, sock::Socket listener, std::shared_ptr<const sock::TLSCredentials> tls,
       bool allowHTTP, bool allowHTTPS)
      : server_(server),
        listener_(std::move(listener)),
        tls_(std::move(tls)),
        allowHTTP_(allowHTTP),
        allowHTTPS_(allowHTTPS),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Loop() {
    handshakes_.reset();  // its threads end before the connections they step go
    while (!open_.empty()) Close(open_.begin()->first);
    if (epoll_ >= 0) ::close(epoll_);
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Run();

 private:
  enum class Phase { kDetect, kHandshake, kHead, kBody, kHeld, kAnswer, kLinger };

  struct Client {
    std::unique_ptr<RequestReader> reader;
    sock::Socket socket;  // a copy of the request's socket: the same connection
    std::uint32_t address = 0;
    Phase phase = Phase::kDetect;
    std::uint32_t events = 0;
    SteadyClock::time_point acceptedAt;
    SteadyClock::time_point lastInput;
    SteadyClock::time_point bodyStart;
    SteadyClock::time_point until;  // a held request's next question, an answer's or linger's end
    std::string out;                // an answer: an early one, or one a worker handed over
    std::size_t sent = 0;
    bool handedBack = false;  // out came from a worker: its deadline and rate apply
    SteadyClock::time_point answerStart;
    std::size_t drained = 0;
    std::size_t held = 0;      // bytes of a handed-back answer counted in answerBytes_
    std::uint64_t serial = 0;  // tells this connection from a later one on the same descriptor
    bool onWorker = false;     // a step of its handshake is with the handshake workers
    bool detached = false;     // out of the epoll set meanwhile
  };

  void Accept();
  void PauseAccepting();
  void Refuse(int fd);
  // Room for a new connection of address: at the cap of its own address, its oldest connection
  // still before the end of its head; at the server's cap, the oldest connection of any kind of
  // the address that holds the most, when that address holds more than this one would.
  bool MakeRoom(std::uint32_t address);
  bool MakeRoomForNewcomer(std::uint32_t address);
  // Closes a connection pushed out for another: a plain request whose head was read (its body
  // coming, or held) is told 503 first, as far as its socket takes it at once.
  void Evict(int fd);
  // Past the bytes that answers may hold over all clients, the oldest answers of the address
  // with the most are dropped (never newest, the one just handed back).
  void BoundAnswerBytes(int newest);
  // The memory the connections took goes back to the system once most of them are gone.
  void ReturnMemory();
  void ReleaseIdle();
  void Watch(int fd, Client& client, std::uint32_t events);
  void Advance(int fd);
  void Detect(int fd, Client& client);
  // Hands the next step of the handshake to the workers; the connection is not watched until
  // the step is done (TakeHandshakes).
  void HandOverHandshake(int fd, Client& client, bool begin);
  void TakeHandshakes();
  void Read(int fd, Client& client);
  void Step(int fd, Client& client, RequestReader::Step step);
  void Whole(int fd, Client& client);
  void StartAnswer(int fd, Client& client, HTTP::Response& response);
  // The answers the workers finished: each is written from now on.
  void TakeAnswers();
  // After a stop: the answers already handed over are written for a short while more.
  void FinishAnswers();
  bool AnswerTooSlow(const Client& client, SteadyClock::time_point now) const;
  void Answer(int fd, Client& client);
  void Linger(int fd, Client& client);
  void Sweep(bool recheckHeld);
  void Close(int fd);
  // open_ and the index by address, kept together.
  Client& Add(int fd, std::uint32_t address, SteadyClock::time_point acceptedAt);
  void Forget(int fd);

  HTTPd& server_;
  sock::Socket listener_;
  std::shared_ptr<const sock::TLSCredentials> tls_;
  bool allowHTTP_;
  bool allowHTTPS_;
  int epoll_;
  std::map<int, Client> open_;
  // The connections of open_ by client address, oldest first.
  std::unordered_map<std::uint32_t, std::set<std::pair<SteadyClock::time_point, int>>> byPeer_;
  std::size_t answerBytes_ = 0;  // of the answers handed back, still being written
  std::size_t peakOpen_ = 0;     // the most connections open since memory last went back
  bool acceptPaused_ = false;
  SteadyClock::time_point acceptAgain_;
  unsigned reliefServed_ = server_.reliefAsked_.load();
  std::uint64_t serials_ = 0;
  // Made at the first TLS client; its workers set handshakesDone_ and wake the loop.
  std::unique_ptr<HandshakeWorkers> handshakes_;
  std::atomic<bool> handshakesDone_{false};
};

void HTTPd::Loop::Run() {
  const int listenFd = listener_.Handle();
  if (epoll_ < 0 || listenFd < 0) return;
  epoll_event entry{};
  entry.events = EPOLLIN;
  entry.data.fd = listenFd;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd, &entry);
  entry.data.fd = server_.wakeFd_;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.wakeFd_, &entry);

  {
    MutexLock lock(server_.answersMutex_);
    server_.answering_ = true;
  }
  epoll_event events[kMaxEvents];
  SteadyClock::time_point nextSweep = SteadyClock::now();
  while (!server_.stopped_) {
    const int count = ::epoll_wait(epoll_, events, kMaxEvents, kSweepMs);
    for (int i = 0; i < count && !server_.stopped_; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listenFd) {
        Accept();
      } else if (fd == server_.wakeFd_) {
        std::uint64_t value;
        while (::read(server_.wakeFd_, &value, sizeof value) > 0) {
        }
      } else if (auto found = open_.find(fd); found != open_.end()) {
        // A held request whose client is gone is dropped at once: it would otherwise keep its
        // place among its address's login tries, and run when its turn came, for no one.
        if (found->second.phase == Phase::kHeld &&
            (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)))
          Close(fd);
        else
          Advance(fd);
      }
    }
    if (server_.answersWaiting_.exchange(false)) TakeAnswers();
    if (handshakesDone_.exchange(false)) TakeHandshakes();
    if (server_.reliefAsked_.load() != reliefServed_) ReleaseIdle();
    const bool recheck = server_.recheckHeld_.exchange(false);
    if (recheck || SteadyClock::now() >= nextSweep) {
      Sweep(recheck);
      nextSweep = SteadyClock::now() + std::chrono::milliseconds(kSweepMs);
    }
  }
  FinishAnswers();
}

void HTTPd::Loop::TakeAnswers() {
  std::vector<FinishedAnswer> answers;
  {
    MutexLock lock(server_.answersMutex_);
    answers.swap(server_.answers_);
  }
  const SteadyClock::time_point now = SteadyClock::now();
  for (FinishedAnswer& answer : answers) {
    sock::Socket& socket = answer.connection.socket;
    const int fd = socket.Handle();
    // The descriptor stayed open while the worker had it, so no other connection holds its
    // number; anything else is a fault, and the answer is dropped rather than mixed up.
    if (fd < 0 || open_.count(fd) != 0) {
      socket.Close();
      server_.UncountConnection(answer.connection.remoteAddress);
      continue;
    }
    Client& client = Add(fd, answer.connection.remoteAddress, answer.connection.acceptedAt);
    client.socket = socket;
    client.socket.SetNonBlocking(true, false);
    client.phase = Phase::kAnswer;
    client.handedBack = true;
    client.out = std::move(answer.bytes);
    client.held = client.out.size();
    answerBytes_ += client.held;
    client.sent = 0;
    client.answerStart = now;
    client.until = now + std::chrono::milliseconds(server_.answerDeadlineMs_.load());
    epoll_event entry{};
    entry.events = client.events = EPOLLOUT;
    entry.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry);
    Answer(fd, client);
    if (answerBytes_ > server_.maxAnswerBytes_.load()) BoundAnswerBytes(fd);
  }
}

void HTTPd::Loop::FinishAnswers() {
  {
    // From here on a worker that finishes writes its answer itself.
    MutexLock lock(server_.answersMutex_);
    server_.answering_ = false;
  }
  TakeAnswers();
  const SteadyClock::time_point until =
      SteadyClock::now() + std::chrono::milliseconds(kStopAnswerMs);
  epoll_event events[kMaxEvents];
  for (;;) {
    bool writing = false;
    for (const auto& [fd, client] : open_)
      writing = writing || (client.phase == Phase::kAnswer && client.handedBack);
    const int left = MillisecondsLeft(until);
    if (!writing || left <= 0) break;
    const int count = ::epoll_wait(epoll_, events, kMaxEvents, std::min(left, kSweepMs));
    for (int i = 0; i < count; ++i) {
      auto found = open_.find(events[i].data.fd);
      if (found != open_.end() && found->second.phase == Phase::kAnswer)
        Answer(found->first, found->second);
    }
  }
}

bool HTTPd::Loop::AnswerTooSlow(const Client& client, SteadyClock::time_point now) const {
  const auto grace = std::chrono::milliseconds(server_.answerGraceMs_.load());
  if (now < client.answerStart + grace) return false;
  const auto counted =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - client.answerStart - grace);
  return client.sent * 1000 <
         server_.minAnswerRate_.load() * static_cast<std::size_t>(counted.count());
}

void HTTPd::Loop::Accept() {
  // While the program frees descriptors for a message, new clients wait in the backlog.
  if (server_.acceptHolds_.load() > 0) return PauseAccepting();
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener_.Handle(), reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        PauseAccepting();
      return;
    }
    const std::uint32_t peer = address.sin_addr.s_addr;
    const Room room = server_.CountConnection(peer);
    const bool roomMade = room == Room::kAddressFull  ? MakeRoom(peer)
                          : room == Room::kServerFull ? MakeRoomForNewcomer(peer)
                                                      : true;
    if (room != Room::kCounted && !(roomMade && server_.CountConnection(peer) == Room::kCounted)) {
      Refuse(fd);
      continue;
    }
    auto request = std::make_unique<Request>();
    request->connection.socket = sock::Socket(fd);
    request->connection.remoteAddress = peer;
    request->connection.server = &server_;
    request->connection.credentials = tls_;
    request->connection.allowHTTP = allowHTTP_;
    request->connection.allowHTTPS = allowHTTPS_;
    request->address = sock::AddressToString(address.sin_addr);
    Client& client = Add(fd, peer, SteadyClock::now());
    client.socket = request->connection.socket;
    client.socket.SetNonBlocking(true, false);
    client.reader = std::make_unique<RequestReader>(server_, std::move(request));
    client.reader->Request().connection.acceptedAt = client.acceptedAt;
    epoll_event entry{};
    entry.events = client.events = EPOLLIN;
    entry.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry);
  }
}

// Stops watching the listener for a moment rather than spin on it; the sweep watches it again.
void HTTPd::Loop::PauseAccepting() {
  epoll_event entry{};
  entry.data.fd = listener_.Handle();
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_.Handle(), &entry);
  acceptPaused_ = true;
  acceptAgain_ = SteadyClock::now() + std::chrono::milliseconds(kAcceptRetryMs);
}

// A new client beyond the bounds: answered 503 at once, as far as its socket takes it.
void HTTPd::Loop::Refuse(int fd) {
  char scratch[4096];
  std::size_t drained = 0;
  while (drained < kRefusedDrainBytes) {
    const ssize_t count = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count <= 0) break;
    drained += static_cast<std::size_t>(count);
  }
  HTTP::Response response;
  response << Code(503) << kBusyText;
  const std::string bytes = server_.BuildAnswer(response, 0, std::string());
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// At the cap of its address, the oldest connection of that address that is still before the
// end of its head makes room for the new one: a few stalled sockets then cannot lock out the
// address's real requests.
bool HTTPd::Loop::MakeRoom(std::uint32_t address) {
  const auto mine = byPeer_.find(address);
  if (mine == byPeer_.end()) return false;
  for (const auto& [acceptedAt, fd] : mine->second) {
    if (open_.at(fd).phase <= Phase::kHead) {
      Close(fd);
      return true;
    }
  }
  return false;
}

// At the server's cap every address gets its fair share: the address that holds the most gives
// up its oldest connection, whatever it is doing, as long as it holds more than the newcomer's
// would then hold; a newcomer from an address that holds none is always let in. A flood from
// many addresses thus pushes out its own connections and never locks out another address.
// Connections on a worker are not in the loop's hands and stay.
bool HTTPd::Loop::MakeRoomForNewcomer(std::uint32_t address) {
  const auto mine = byPeer_.find(address);
  const std::size_t held = mine == byPeer_.end() ? 0 : mine->second.size();
  const std::set<std::pair<SteadyClock::time_point, int>>* most = nullptr;
  for (const auto& [peer, connections] : byPeer_) {
    if (most == nullptr || connections.size() > most->size() ||
        (connections.size() == most->size() && *connections.begin() < *most->begin()))
      most = &connections;
  }
  if (most == nullptr || (held > 0 && most->size() <= held + 1)) return false;
  Evict(most->begin()->second);
  return true;
}

void HTTPd::Loop::Evict(int fd) {
  const Client& client = open_.at(fd);
  const bool headRead = client.phase == Phase::kBody || client.phase == Phase::kHeld;
  if (headRead && !client.socket.IsTLS()) {
    HTTP::Response response;
    response << Code(503) << kBusyText;
    const std::string bytes = server_.BuildAnswer(response, 0, std::string());
    (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Close(fd);
}

void HTTPd::Loop::BoundAnswerBytes(int newest) {
  std::unordered_map<std::uint32_t, std::vector<std::pair<SteadyClock::time_point, int>>> answers;
  for (const auto& [fd, client] : open_) {
    if (fd != newest && client.held > 0)
      answers[client.address].emplace_back(client.answerStart, fd);
  }
  for (auto& [peer, list] : answers) std::sort(list.rbegin(), list.rend());  // oldest last
  std::size_t dropped = 0;
  const std::size_t bound = server_.maxAnswerBytes_.load();
  while (answerBytes_ > bound) {
    std::vector<std::pair<SteadyClock::time_point, int>>* most = nullptr;
    for (auto& [peer, list] : answers)
      if (!list.empty() && (most == nullptr || list.size() > most->size())) most = &list;
    if (most == nullptr) break;
    Close(most->back().second);
    most->pop_back();
    ++dropped;
  }
  if (dropped > 0)
    logline("Httpd") << "Answers waiting for their readers passed " << bound
                     << " bytes: " << dropped << " dropped";
}

// Closing thousands of connections (a flood of TLS handshakes, of unread answers) leaves their
// memory with the allocator, which keeps it for the process; once the flood is over it goes back.
// Looked at on the sweep, never per request.
void HTTPd::Loop::ReturnMemory() {
  const std::size_t open = open_.size();
  if (peakOpen_ < server_.trimHigh_.load() || open > server_.trimLow_.load()) return;
  peakOpen_ = open;
  ::malloc_trim(0);
  ++server_.memoryReturns_;
}

// Closes every connection that holds a descriptor without a whole request to show for it, and
// accepts nothing until the release is resumed (see HTTPd::ReleaseIdleConnections).
void HTTPd::Loop::ReleaseIdle() {
  const unsigned asked = server_.reliefAsked_.load();
  std::vector<int> idle;
  for (const auto& [fd, client] : open_)
    if (client.phase <= Phase::kHead || client.phase == Phase::kLinger) idle.push_back(fd);
  for (int fd : idle) Close(fd);
  PauseAccepting();
  reliefServed_ = asked;
  {
    std::lock_guard<std::mutex> lock(server_.reliefMutex_);
    server_.reliefServed_ = asked;
    server_.released_ = idle.size();
  }
  server_.reliefDone_.notify_all();
}

void HTTPd::Loop::Watch(int fd, Client& client, std::uint32_t events) {
  if (client.events == events && !client.detached) return;
  epoll_event entry{};
  entry.events = client.events = events;
  entry.data.fd = fd;
  ::epoll_ctl(epoll_, client.detached ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &entry);
  client.detached = false;
}

void HTTPd::Loop::Advance(int fd) {
  Client& client = open_.at(fd);
  switch (client.phase) {
    case Phase::kDetect:
      return Detect(fd, client);
    case Phase::kHandshake:
      if (!client.onWorker) HandOverHandshake(fd, client, false);
      return;
    case Phase::kHead:
    case Phase::kBody:
      return Read(fd, client);
    case Phase::kHeld:
      return;
    case Phase::kAnswer:
      return Answer(fd, client);
    case Phase::kLinger:
      return Linger(fd, client);
  }
}

void HTTPd::Loop::Detect(int fd, Client& client) {
  char first[3];
  ssize_t count;
  do {
    count = ::recv(fd, first, sizeof first, MSG_PEEK | MSG_DONTWAIT);
  } while (count < 0 && errno == EINTR);
  if (count < 0 && sock::IsWouldBlock(count)) return;
  if (count <= 0) return Close(fd);
  // Decided on whatever arrived first: a client may send one letter and wait.
  bool plain = true;
  for (ssize_t i = 0; i < count; ++i)
    plain = plain && IsLetter(static_cast<unsigned char>(first[i]));
  Connection& connection = client.reader->Request().connection;
  if (plain) {
    if (!allowHTTP_) {
      HTTP::Response response;
      response << Code(403) << "Secure connection required";
      return StartAnswer(fd, client, response);
    }
    client.phase = Phase::kHead;
    return Read(fd, client);
  }
  if (!allowHTTPS_ || tls_->certificate == nullptr || tls_->key == nullptr) return Close(fd);
  connection.tls = true;
  client.phase = Phase::kHandshake;
  HandOverHandshake(fd, client, true);
}

void HTTPd::Loop::HandOverHandshake(int fd, Client& client, bool begin) {
  if (handshakes_ == nullptr) {
    handshakes_ = std::make_unique<HandshakeWorkers>(
        tls_, kHandshakeWorkers,
        [this] {
          handshakesDone_ = true;
          const std::uint64_t one = 1;
          (void)!::write(server_.wakeFd_, &one, sizeof one);
        },
        server_.handshakeHook_);
  }
  // Level-triggered epoll would report a hang-up again and again while the step is away.
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  client.detached = true;
  client.onWorker = true;
  handshakes_->Add({fd, client.serial, client.address, client.socket, begin});
}

void HTTPd::Loop::TakeHandshakes() {
  for (const HandshakeWorkers::Done& done : handshakes_->TakeDone()) {
    auto found = open_.find(done.fd);
    // Closed meanwhile (a deadline, room made for another), perhaps its descriptor taken again.
    if (found == open_.end() || found->second.serial != done.serial || !found->second.onWorker)
      continue;
    Client& client = found->second;
    client.onWorker = false;
    switch (done.io) {
      case sock::Socket::Io::kDone:
        client.phase = Phase::kHead;
        Watch(done.fd, client, EPOLLIN);
        Read(done.fd, client);
        break;
      case sock::Socket::Io::kWantRead:
        Watch(done.fd, client, EPOLLIN);
        break;
      case sock::Socket::Io::kWantWrite:
        Watch(done.fd, client, EPOLLOUT);
        break;
      default:
        Close(done.fd);
        break;
    }
  }
}

void HTTPd::Loop::Read(int fd, Client& client) {
  std::string chunk;
  while (client.phase == Phase::kHead || client.phase == Phase::kBody) {
    chunk.clear();
    const sock::Socket::Io io = client.socket.ReadSome(chunk);
    switch (io) {
      case sock::Socket::Io::kDone:
        client.lastInput = SteadyClock::now();
        Step(fd, client,
             client.phase == Phase::kHead ? client.reader->FeedHead(chunk)
                                          : client.reader->FeedBody(chunk));
        if (open_.count(fd) == 0) return;  // closed meanwhile
        break;
      case sock::Socket::Io::kWantRead:
        return Watch(fd, client, EPOLLIN);
      case sock::Socket::Io::kWantWrite:
        return Watch(fd, client, EPOLLOUT);
      case sock::Socket::Io::kClosed:
        return Step(fd, client, client.reader->EndOfInput());
      case sock::Socket::Io::kFailed:
        return Close(fd);
    }
  }
}

void HTTPd::Loop::Step(int fd, Client& client, RequestReader::Step step) {
  if (step == RequestReader::Step::kHead) {
    HeadVerdict verdict;
    try {
      verdict = server_.CheckHead(client.reader->Request());
    } catch (const std::exception& error) {
      logline("Httpd") << "A request head could not be checked: " << error.what();
      verdict.refuse = 500;
    }
    step = client.reader->StartBody(verdict);
    if (step == RequestReader::Step::kMore) {
      client.phase = Phase::kBody;
      client.bodyStart = SteadyClock::now();
    }
  }
  switch (step) {
    case RequestReader::Step::kMore:
    case RequestReader::Step::kHead:
      return;
    case RequestReader::Step::kWhole:
      client.phase = Phase::kHeld;
      client.until = SteadyClock::now();
      Watch(fd, client, EPOLLRDHUP);
      return Whole(fd, client);
    case RequestReader::Step::kAnswer:
      return StartAnswer(fd, client, client.reader->Answer());
    case RequestReader::Step::kDrop:
      return Close(fd);
  }
}

// A whole request: held while the server says so, then handed to a worker, or answered 503
// when too many are in progress.
void HTTPd::Loop::Whole(int fd, Client& client) {
  SteadyClock::time_point retryAt = SteadyClock::now();
  Admission admitted = Admission::kGo;
  try {
    admitted = server_.AdmitRequest(client.reader->Request(), retryAt);
  } catch (const std::exception& error) {
    logline("Httpd") << "A request could not be admitted: " << error.what();
  }
  if (admitted == Admission::kHold) {
    client.until = retryAt;
    return;
  }
  std::unique_ptr<Request> request = client.reader->Take();
  if (admitted == Admission::kGo) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    // The worker never touches the socket: it hands its answer back (TakeAnswers).
    if (server_.Dispatch(request)) {
      Forget(fd);  // the worker owns the connection and its count now
      return;
    }
    epoll_event entry{};
    entry.events = client.events = 0;
    entry.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry);
  }
  request.reset();  // its uploads and admission go; the socket stays with the client entry
  HTTP::Response response;
  response << Code(503) << kBusyText;
  StartAnswer(fd, client, response);
}

void HTTPd::Loop::StartAnswer(int fd, Client& client, HTTP::Response& response) {
  client.out = server_.BuildAnswer(response, 0, std::string());
  client.sent = 0;
  client.phase = Phase::kAnswer;
  client.until = SteadyClock::now() + std::chrono::milliseconds(kLingerMs);
  Answer(fd, client);
}

void HTTPd::Loop::Answer(int fd, Client& client) {
  switch (client.socket.WriteSome(client.out, client.sent)) {
    case sock::Socket::Io::kDone:
      break;
    case sock::Socket::Io::kWantWrite:
      return Watch(fd, client, EPOLLOUT);
    case sock::Socket::Io::kWantRead:
      return Watch(fd, client, EPOLLIN);
    default:
      return Close(fd);
  }
  client.out.clear();
  client.out.shrink_to_fit();
  answerBytes_ -= client.held;
  client.held = 0;
  if (client.socket.IsTLS()) return Close(fd);
  ::shutdown(fd, SHUT_WR);
  client.phase = Phase::kLinger;
  client.until = SteadyClock::now() + std::chrono::milliseconds(kLingerMs);
  Watch(fd, client, EPOLLIN);
  Linger(fd, client);
}

void HTTPd::Loop::Linger(int fd, Client& client) {
  char scratch[16384];
  for (;;) {
    const ssize_t count = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && sock::IsWouldBlock(count)) return;
    if (count <= 0) return Close(fd);
    client.drained += static_cast<std::size_t>(count);
    if (client.drained >= kLingerBytes) return Close(fd);
  }
}

// Deadlines, held requests and a paused listener.
void HTTPd::Loop::Sweep(bool recheckHeld) {
  const SteadyClock::time_point now = SteadyClock::now();
  if (acceptPaused_ && now >= acceptAgain_ && server_.acceptHolds_.load() == 0) {
    epoll_event entry{};
    entry.events = EPOLLIN;
    entry.data.fd = listener_.Handle();
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, listener_.Handle(), &entry);
    acceptPaused_ = false;
  }
  const auto silence = std::chrono::milliseconds(server_.readTimeoutMs_.load());
  const auto headTime = std::chrono::milliseconds(server_.headDeadlineMs_.load());
  const auto bodyTime = std::chrono::milliseconds(server_.bodyTimeoutMs_.load());
  const std::size_t rate = std::max<std::size_t>(server_.minBodyRate_.load(), 1);
  std::vector<int> expired, held;
  for (auto& [fd, client] : open_) {
    switch (client.phase) {
      case Phase::kDetect:
      case Phase::kHandshake:
      case Phase::kHead:
        if (now >= client.acceptedAt + headTime || now >= client.lastInput + silence)
          expired.push_back(fd);
        break;
      case Phase::kBody: {
        // The time-out grows by one second for every `rate` bytes that came.
        const auto earned = std::chrono::milliseconds(client.reader->BodyReceived() * 1000 / rate);
        if (now >= client.bodyStart + bodyTime + earned || now >= client.lastInput + silence) {
          logline("Httpd") << "A request body from " << client.reader->Request().address
                           << " came too slowly: dropped";
          expired.push_back(fd);
        }
        break;
      }
      case Phase::kHeld:
        if (now >= client.until) held.push_back(fd);
        break;
      case Phase::kAnswer:
        if (now >= client.until || (client.handedBack && AnswerTooSlow(client, now))) {
          if (client.handedBack) {
            in_addr peer{};
            peer.s_addr = client.address;
            logline("Httpd") << "An answer to " << sock::AddressToString(peer)
                             << " was taken too slowly ("
                             << (now >= client.until ? "past its deadline" : "below the rate")
                             << ", " << client.sent << " of " << client.out.size()
                             << " bytes): dropped";
          }
          expired.push_back(fd);
        }
        break;
      case Phase::kLinger:
        if (now >= client.until) expired.push_back(fd);
        break;
    }
  }
  for (int fd : expired) Close(fd);
  ReturnMemory();
  // Every held request is asked again after a wake-up: whatever held it may have gone.
  if (recheckHeld) {
    held.clear();
    for (const auto& [fd, client] : open_)
      if (client.phase == Phase::kHeld) held.push_back(fd);
  }
  for (int fd : held) {
    auto found = open_.find(fd);
    if (found != open_.end() && found->second.phase == Phase::kHeld) Whole(fd, found->second);
  }
}

void HTTPd::Loop::Close(int fd) {
  auto found = open_.find(fd);
  if (found == open_.end()) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  const std::uint32_t address = found->second.address;
  found->second.socket.Close();
  Forget(fd);  // a request's uploads and admission go with it
  server_.UncountConnection(address);
}

HTTPd::Loop::Client& HTTPd::Loop::Add(int fd, std::uint32_t address,
                                      SteadyClock::time_point acceptedAt) {
  Client& client = open_[fd];
  client.address = address;
  client.serial = ++serials_;
  client.acceptedAt = client.lastInput = acceptedAt;
  byPeer_[address].emplace(acceptedAt, fd);
  peakOpen_ = std::max(peakOpen_, open_.size());
  return client;
}

void HTTPd::Loop::Forget(int fd) {
  auto found = open_.find(fd);
  if (found == open_.end()) return;
  Client& client = found->second;
  answerBytes_ -= client.held;
  auto peer = byPeer_.find(client.address);
  if (peer != byPeer_.end()) {
    peer->second.erase({client.acceptedAt, fd});
    if (peer->second.empty()) byPeer_.erase(peer);
  }
  open_.erase(found);
}

bool HTTPd::Listen(int port, bool allowHTTP, bool allowHTTPS, const std::string& certificate,
                   const std::string& key, const std::string& chain) {
  sock::Startup();
  RaiseDescriptorLimit();
  {
    MutexLock lock(connectionsMutex_);
    maxOpen_ = ConnectionCap(CurrentOpenFileLimit(), sharePercent_, reserve_);
  }
  std::shared_ptr<sock::TLSCredentials> credentials(new sock::TLSCredentials(),
                                                    &ReleaseCredentials);
  if (allowHTTPS && !certificate.empty() && !key.empty()) {
    credentials->certificate = sock::LoadCertificate(certificate);
    credentials->key = sock::LoadPrivateKey(key);
    if (credentials->certificate == nullptr || credentials->key == nullptr) {
      logline("Httpd") << "The certificate or private key does not load; HTTPS is off";
      allowHTTPS = false;
    } else if (!chain.empty()) {
      credentials->chain = sock::LoadCertificateChain(chain);
    }
  }

  sock::Socket listener;
  {
    MutexLock lock(listenMutex_);
    listening_.Close();
    if (stopped_) return true;
    // A stop or wake-up of an earlier run must not end this one.
    std::uint64_t value;
    while (wakeFd_ >= 0 && ::read(wakeFd_, &value, sizeof value) > 0) {
    }
    if (!sock::OpenListener(listening_, sock::MakeAddress("0.0.0.0", port), "Httpd")) return false;
    // The socket layer listens with a backlog of 5; a burst of browsers (a page and its style
    // sheets, scripts and images) would overflow it and wait a second for the retry.
    ::listen(listening_.Handle(), kListenBacklog);
    listening_.SetNonBlocking(true, false);
    listener = listening_;
    servesHTTPS_ = allowHTTPS && credentials->certificate != nullptr;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      boundPort_ = ntohs(bound.sin_port);
    ++listens_;
  }

  {
    Loop loop(*this, listener, credentials, allowHTTP, allowHTTPS);
    {
      std::lock_guard<std::mutex> lock(reliefMutex_);
      loopRunning_ = true;
    }
    if (!stopped_) loop.Run();
    {
      std::lock_guard<std::mutex> lock(reliefMutex_);
      loopRunning_ = false;
    }
    reliefDone_.notify_all();
  }

  {
    MutexLock lock(listenMutex_);
    listening_.Close();
  }
  boundPort_ = 0;
  servesHTTPS_ = false;
  // A request queued while Stop ran may have been dropped by the stopping pool.
  if (stopped_) CloseQueued();
  return true;
}

}  // namespace kel
