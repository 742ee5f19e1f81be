// The server: listening, the hand-over of connections to the pool, the page registry and the
// GET and POST dispatch.
#include "httpd/httpd.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/strings.h"

namespace kel {

namespace {

// Pause after an accept that failed for want of resources (descriptors, memory), so that the
// loop does not spin while they are short.
constexpr int kAcceptRetryMs = 10;
// Connections the kernel may hold for the listener before it accepts them.
constexpr int kListenBacklog = 128;
// Bytes of a refused client's request read and dropped before the 503 answer, so that closing
// with them unread does not reset the connection before the client reads the answer.
constexpr std::size_t kRefusedDrainBytes = 64u << 10;
// How long the 503 answer may wait for room to be sent: the listener must not stall.
constexpr int kRefusedSendTimeoutMs = 1000;

// Connections handed to a pool and not yet taken by a worker, by ticket. The pool gets only the
// ticket: a task it drops on Stop leaves its connection here, where Stop (or the end of
// Listen) closes it, and a task that runs after that finds nothing to serve.
struct QueuedConnections {
  MutexInterface mutex;
  std::unordered_map<std::uintptr_t, HTTPd::Connection*> connections;
  std::uintptr_t nextTicket = 1;
};

QueuedConnections& Queued() {
  static QueuedConnections* queued = new QueuedConnections();
  return *queued;
}

void ReleaseCredentials(sock::TLSCredentials* credentials) {
  credentials->Release();
  delete credentials;
}

}  // namespace

HTTPd::HTTPd(const std::string& serverName)
    : serverName_(serverName), pool_(new ThreadPool(kHttpWorkers)) {}

HTTPd::~HTTPd() {
  Stop(true);
  MutexLock lock(uploadMutex_);
  if (ownsUploadFolder_) RemovePath(uploadFolder_, true);
}

void HTTPd::RegisterPage(const std::string& name, ViewHandler view, ApplyHandler apply) {
  pages_.emplace(name, PageEntry{std::move(view), std::move(apply)});
}

const HTTPd::PageEntry& HTTPd::FindPage(std::string path) const {
  static const PageEntry* const empty = new PageEntry();
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  auto found = pages_.find(path);
  if (found != pages_.end()) return found->second;
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot != std::string::npos &&
      (slash == std::string::npos || path.back() == '/' || slash < dot)) {
    found = pages_.find(path.substr(0, dot));
    if (found != pages_.end()) return found->second;
  }
  return *empty;
}

HTTP::Response& HTTPd::HandleGet(const std::string& path, Variables& variables,
                                 HTTP::Response& response) {
  const PageEntry& page = FindPage(path);
  if (!page.view) {
    response << Code(404);
    return response;
  }
  static const std::pair<const char*, std::string> kTypes[] = {
      {".css", "text/css"},  {".js", "application/javascript"},
      {".gif", "image/gif"}, {".jpg", "image/jpg"},
      {".png", "image/png"}, {".txt", "text/plain"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (FindNoCase(path, extension) != std::string::npos) {
      response << ContentType(type) << AllowCache(true);
      break;
    }
  }
  return page.view(path, variables, response);
}

HTTP::Response& HTTPd::HandlePost(const std::string& path, Variables& variables,
                                  HTTP::Response& response) {
  const PageEntry& page = FindPage(path);
  if (!page.view) {
    response << Code(404);
    return response;
  }
  if (!page.apply) return page.view(path, EmptyVariables(), response);
  auto [prefix, target] = page.apply(path, variables, response.userData);
  bool redirect = response.userData.IsNull() ? false : response.userData->RedirectAfterPost();
  if (!redirect && target == path) {
    // The view shows the page again, without the posted fields.
    Variables kept;
    for (const auto& [name, values] : variables) {
      if (StartsWith(name, "HTTP_") || StartsWith(name, "REQUEST_METHOD") ||
          StartsWith(name, "REMOTE_ADDR") || StartsWith(name, "HTTPS"))
        kept.emplace(name, values);
    }
    return page.view(path, kept, response);
  }
  response << Code(303) << prefix << target;
  return response;
}

HTTPd::Variables& HTTPd::EmptyVariables() {
  // Handed out as a modifiable map; each caller gets a fresh empty one so that a handler that
  // writes into it cannot leak values into another request.
  thread_local Variables empty;
  empty.clear();
  return empty;
}

unsigned HTTPd::RequestsInProgress() const {
  MutexLock lock(connectionsMutex_);
  return inProgress_;
}

bool HTTPd::Listen(int port, bool allowHTTP, bool allowHTTPS, const std::string& certificate,
                   const std::string& key, const std::string& chain) {
  sock::Startup();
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
    if (!listening_.Create(false) || !listening_.Listen(port)) {
      listening_.Close();
      return false;
    }
    // The socket layer listens with a backlog of 5; a burst of browsers (a page and its style
    // sheets, scripts and images) would overflow it and wait a second for the retry.
    ::listen(listening_.Handle(), kListenBacklog);
    listener = listening_;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      boundPort_ = ntohs(bound.sin_port);
    ++listens_;
  }

  while (!stopped_) {
    auto connection = std::make_unique<Connection>();
    sockaddr_in address{};
    if (!listener.Accept(connection->socket, address)) {
      if (stopped_ || listener.Handle() < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptRetryMs));
      continue;
    }
    if (stopped_) {
      connection->socket.Close();
      break;
    }
    connection->acceptedAt = kel::SteadyClock::now();
    connection->remoteAddress = address.sin_addr.s_addr;
    connection->server = this;
    connection->credentials = credentials;
    connection->allowHTTP = allowHTTP;
    connection->allowHTTPS = allowHTTPS;
    bool admitted = false;
    {
      MutexLock lock(connectionsMutex_);
      if (inProgress_ <= kMaxRequestsInProgress && TrackAddress(*connection)) {
        ++inProgress_;
        admitted = true;
      }
    }
    if (!admitted) {
      RefuseOverload(*connection);
      continue;
    }
    std::uintptr_t ticket;
    {
      MutexLock lock(Queued().mutex);
      ticket = Queued().nextTicket++;
      Queued().connections.emplace(ticket, connection.release());
    }
    pool_->Enqueue(&HTTPd::ConnectionTask, reinterpret_cast<void*>(ticket));
  }

  {
    MutexLock lock(listenMutex_);
    listening_.Close();
  }
  boundPort_ = 0;
  // A connection queued while Stop ran may have been dropped by the stopping pool.
  if (stopped_) CloseQueued();
  return true;
}

bool HTTPd::TrackAddress(Connection& connection) {
  std::deque<TrackedConnection>& mine = byAddress_[connection.remoteAddress];
  std::size_t live = 0;
  for (const TrackedConnection& entry : mine) live += entry.dropped ? 0 : 1;
  if (connectionsPerAddress_ != 0 && live >= connectionsPerAddress_) {
    TrackedConnection* oldest = nullptr;
    for (TrackedConnection& entry : mine) {
      if (!entry.dropped && !entry.headComplete) {
        oldest = &entry;
        break;
      }
    }
    if (oldest == nullptr) {
      if (mine.empty()) byAddress_.erase(connection.remoteAddress);
      return false;
    }
    // Its worker wakes from the read and ends that connection; the entry goes with it.
    oldest->dropped = true;
    oldest->socket.Close();
  }
  connection.trackId = nextTrackId_++;
  mine.push_back(TrackedConnection{connection.trackId, connection.socket});
  return true;
}

void HTTPd::UntrackAddress(const Connection& connection) {
  if (connection.trackId == 0) return;
  auto found = byAddress_.find(connection.remoteAddress);
  if (found == byAddress_.end()) return;
  std::deque<TrackedConnection>& mine = found->second;
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    if (it->id == connection.trackId) {
      mine.erase(it);
      break;
    }
  }
  if (mine.empty()) byAddress_.erase(found);
}

void HTTPd::NoteHeadComplete(const Connection& connection) {
  if (connection.trackId == 0) return;
  MutexLock lock(connectionsMutex_);
  auto found = byAddress_.find(connection.remoteAddress);
  if (found == byAddress_.end()) return;
  for (TrackedConnection& entry : found->second) {
    if (entry.id == connection.trackId) {
      entry.headComplete = true;
      break;
    }
  }
}

void HTTPd::RefuseOverload(Connection& connection) {
  int fd = connection.socket.Handle();
  char scratch[4096];
  std::size_t drained = 0;
  while (fd >= 0 && drained < kRefusedDrainBytes) {
    ssize_t count = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (count <= 0) break;
    drained += static_cast<std::size_t>(count);
  }
  connection.socket.SetTimeouts(0, kRefusedSendTimeoutMs, 0);
  HTTP::Response response;
  response << Code(503) << "Service Unavailable, please try again later";
  WriteResponse(*this, connection, response, 0, std::string());
  connection.socket.Close();
}

void HTTPd::ConnectionTask(void* ticket) {
  Connection* connection = nullptr;
  {
    MutexLock lock(Queued().mutex);
    auto found = Queued().connections.find(reinterpret_cast<std::uintptr_t>(ticket));
    if (found == Queued().connections.end()) return;  // Stop closed it already
    connection = found->second;
    Queued().connections.erase(found);
  }
  HTTPd& server = *connection->server;
  try {
    server.ServeConnection(*connection);
  } catch (const std::exception& error) {
    // A failing page ends its own request only: the connection closes without an answer.
    logline("Httpd") << "A request failed: " << error.what();
  } catch (...) {
    logline("Httpd") << "A request failed";
  }
  server.FinishConnection(connection);
}

void HTTPd::ServeConnection(Connection& connection) {
  const int headLeft =
      kel::MillisecondsLeft(connection.acceptedAt + std::chrono::milliseconds(headDeadlineMs_));
  if (headLeft <= 0) return;  // waited in the queue for all of its time
  const int timeout = std::min<int>(readTimeoutMs_, headLeft);
  connection.socket.SetTimeouts(0, kHttpSendTimeoutMs, timeout);
  // Decided here, on the worker, so that a client that sends one byte and stalls, or drags
  // out its handshake, holds only its own worker.
  int kind = connection.socket.DetectTLS(*connection.credentials, timeout);
  if (kind == 0) return;
  connection.tls = kind == 2;
  if (!connection.tls && !connection.allowHTTP) {
    HTTP::Response response;
    response << Code(403) << "Secure connection required";
    WriteResponse(*this, connection, response, 0, std::string());
    return;
  }
  if (connection.tls && !connection.allowHTTPS) return;
  in_addr address{};
  address.s_addr = connection.remoteAddress;
  HandleConnection(*this, connection, sock::AddressToString(address));
}

void HTTPd::FinishConnection(Connection* connection) {
  {
    MutexLock lock(connectionsMutex_);
    UntrackAddress(*connection);
  }
  connection->socket.Close();
  MutexLock lock(connectionsMutex_);
  --inProgress_;
  delete connection;
}

void HTTPd::CloseQueued() {
  std::vector<Connection*> mine;
  {
    MutexLock lock(Queued().mutex);
    for (auto it = Queued().connections.begin(); it != Queued().connections.end();) {
      if (it->second->server == this) {
        mine.push_back(it->second);
        it = Queued().connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Connection* connection : mine) FinishConnection(connection);
}

void HTTPd::Stop(bool wait) {
  // The pool stops first: once Listen sees the stop it may return, and a restart then resets
  // the server with a fresh pool, which this stop must not reach.
  pool_->Stop();
  stopped_ = true;
  {
    // Closing the listening socket wakes the accept that Listen is blocked in.
    MutexLock lock(listenMutex_);
    listening_.Close();
  }
  CloseQueued();
  if (wait) {
    pool_->Join();
    if (!retired_.IsNull()) retired_->Join();
  }
}

void HTTPd::Reset() {
  if (!retired_.IsNull()) retired_->Join();
  retired_ = pool_;
  stopped_ = false;
  pool_ = ptr<ThreadPool>(new ThreadPool(kHttpWorkers));
}

void HTTPd::WriteResponse(HTTPd& server, Connection& connection, HTTP::Response& response,
                          std::int64_t ifModifiedSince, const std::string& ifNoneMatch) {
  std::string bytes = HTTP::BuildResponse(server.serverName_, response, ifModifiedSince,
                                          ifNoneMatch, kel::SystemTime());
  connection.socket.Send(bytes, false, false);  // a failed write ends the request anyway
}

std::ostream& HTTPd::Code::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->code = value_;
  return out;
}
std::ostream& HTTPd::ContentType::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->contentType = value_;
  return out;
}
std::ostream& HTTPd::Charset::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->charset = value_;
  return out;
}
std::ostream& HTTPd::Etag::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->etag = value_;
  return out;
}
std::ostream& HTTPd::LastModified::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->lastModified = value_;
  return out;
}
std::ostream& HTTPd::AllowCache::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->allowCache = value_;
  return out;
}

}  // namespace kel
