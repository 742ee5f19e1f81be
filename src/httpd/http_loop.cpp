// The loop of the server: one thread, one epoll set. It accepts connections, tells TLS from plain
// text by the first bytes, makes TLS handshakes, reads heads and bodies and enforces every bound
// of reading (head size and deadline, body time-out and rate, silence, connections per address),
// then hands each whole request to the pool; the worker hands the answer back, and the loop
// writes it within the answer's deadline and rate. No worker waits for a client.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "httpd/httpd.h"
#include "httpd/request_reader.h"
#include "kel/datetime.h"
#include "kel/open_files.h"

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
  };

  void Accept();
  void PauseAccepting();
  void Refuse(int fd);
  bool MakeRoom(std::uint32_t address, bool anyAddress);
  void ReleaseIdle();
  void Watch(int fd, Client& client, std::uint32_t events);
  void Advance(int fd);
  void Detect(int fd, Client& client);
  void Handshake(int fd, Client& client);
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

  HTTPd& server_;
  sock::Socket listener_;
  std::shared_ptr<const sock::TLSCredentials> tls_;
  bool allowHTTP_;
  bool allowHTTPS_;
  int epoll_;
  std::map<int, Client> open_;
  bool acceptPaused_ = false;
  SteadyClock::time_point acceptAgain_;
  unsigned reliefServed_ = server_.reliefAsked_.load();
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
        // A held request whose client is gone is dropped: its hang-up is reported whatever
        // the watched events, and would wake the loop again and again.
        if (found->second.phase == Phase::kHeld && (events[i].events & (EPOLLHUP | EPOLLERR)))
          Close(fd);
        else
          Advance(fd);
      }
    }
    if (server_.answersWaiting_.exchange(false)) TakeAnswers();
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
    Client& client = open_[fd];
    client.socket = socket;
    client.socket.SetNonBlocking(true, false);
    client.address = answer.connection.remoteAddress;
    client.acceptedAt = client.lastInput = answer.connection.acceptedAt;
    client.phase = Phase::kAnswer;
    client.handedBack = true;
    client.out = std::move(answer.bytes);
    client.sent = 0;
    client.answerStart = now;
    client.until = now + std::chrono::milliseconds(server_.answerDeadlineMs_.load());
    epoll_event entry{};
    entry.events = client.events = EPOLLOUT;
    entry.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry);
    Answer(fd, client);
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
    if (room != Room::kCounted && !(MakeRoom(peer, room == Room::kServerFull) &&
                                    server_.CountConnection(peer) == Room::kCounted)) {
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
    Client& client = open_[fd];
    client.socket = request->connection.socket;
    client.socket.SetNonBlocking(true, false);
    client.address = peer;
    client.acceptedAt = client.lastInput = SteadyClock::now();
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
  response << Code(503) << "Service Unavailable, please try again later";
  const std::string bytes = server_.BuildAnswer(response, 0, std::string());
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

// At the cap of its address, the oldest connection of that address that is still before the
// end of its head makes room for the new one: a few stalled sockets then cannot lock out the
// address's real requests. At the server's cap (anyAddress) the room is taken from the address
// that holds the most such connections, so that a flood from a few addresses pushes out its own
// stalled sockets and not the one connection of another address.
bool HTTPd::Loop::MakeRoom(std::uint32_t address, bool anyAddress) {
  struct Stalled {
    std::size_t count = 0;
    int oldest = -1;
  };
  std::unordered_map<std::uint32_t, Stalled> byAddress;
  for (const auto& [fd, client] : open_) {
    if ((!anyAddress && client.address != address) || client.phase > Phase::kHead) continue;
    Stalled& stalled = byAddress[client.address];
    ++stalled.count;
    if (stalled.oldest < 0 || client.acceptedAt < open_.at(stalled.oldest).acceptedAt)
      stalled.oldest = fd;
  }
  const Stalled* most = nullptr;
  for (const auto& [peer, stalled] : byAddress) {
    if (most == nullptr || stalled.count > most->count ||
        (stalled.count == most->count &&
         open_.at(stalled.oldest).acceptedAt < open_.at(most->oldest).acceptedAt))
      most = &stalled;
  }
  if (most == nullptr) return false;
  Close(most->oldest);
  return true;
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
  if (client.events == events) return;
  epoll_event entry{};
  entry.events = client.events = events;
  entry.data.fd = fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &entry);
}

void HTTPd::Loop::Advance(int fd) {
  Client& client = open_.at(fd);
  switch (client.phase) {
    case Phase::kDetect:
      return Detect(fd, client);
    case Phase::kHandshake:
      return Handshake(fd, client);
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
  if (!allowHTTPS_ || !client.socket.BeginServerTLS(*tls_)) return Close(fd);
  connection.tls = true;
  client.phase = Phase::kHandshake;
  Handshake(fd, client);
}

void HTTPd::Loop::Handshake(int fd, Client& client) {
  switch (client.socket.StepServerTLS()) {
    case sock::Socket::Io::kDone:
      client.phase = Phase::kHead;
      return Read(fd, client);
    case sock::Socket::Io::kWantRead:
      return Watch(fd, client, EPOLLIN);
    case sock::Socket::Io::kWantWrite:
      return Watch(fd, client, EPOLLOUT);
    default:
      return Close(fd);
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
      Watch(fd, client, 0);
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
  bool admitted = true;
  try {
    admitted = server_.AdmitRequest(client.reader->Request(), retryAt);
  } catch (const std::exception& error) {
    logline("Httpd") << "A request could not be admitted: " << error.what();
  }
  if (!admitted) {
    client.until = retryAt;
    return;
  }
  std::unique_ptr<Request> request = client.reader->Take();
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  // The worker never touches the socket: it hands its answer back (TakeAnswers).
  if (server_.Dispatch(request)) {
    open_.erase(fd);  // the worker owns the connection and its count now
    return;
  }
  epoll_event entry{};
  entry.events = client.events = 0;
  entry.data.fd = fd;
  ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &entry);
  request.reset();  // its uploads and admission go; the socket stays with the client entry
  HTTP::Response response;
  response << Code(503) << "Service Unavailable, please try again later";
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
  open_.erase(found);  // a request's uploads and admission go with it
  server_.UncountConnection(address);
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
    if (!listening_.Create(false) || !listening_.Listen(port)) {
      listening_.Close();
      return false;
    }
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
