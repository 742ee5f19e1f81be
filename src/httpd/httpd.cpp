// The server: the hand-over of whole requests to the pool and of their answers back to the loop,
// the connection counts, stopping, the page registry and the GET and POST dispatch. The loop that
// reads requests and writes answers is in http_loop.cpp.
#include "httpd/httpd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "kel/datetime.h"
#include "kel/files.h"
#include "kel/strings.h"

namespace kel {

namespace {

// Requests handed to a pool and not yet taken by a worker, by ticket. The pool gets only the
// ticket: a task it drops on Stop leaves its request here, where Stop (or the end of Listen)
// closes it, and a task that runs after that finds nothing to serve.
struct QueuedRequests {
  MutexInterface mutex;
  std::unordered_map<std::uintptr_t, HTTPd::Request*> requests;
  std::uintptr_t nextTicket = 1;
};

QueuedRequests& Queued() {
  static QueuedRequests* queued = new QueuedRequests();
  return *queued;
}

}  // namespace

HTTPd::HTTPd(const std::string& serverName)
    : serverName_(serverName),
      pool_(new ThreadPool(kHttpWorkers)),
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HTTPd::~HTTPd() {
  Stop(true);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  MutexLock lock(uploadMutex_);
  if (ownsUploadFolder_) RemovePath(uploadFolder_, true);
}

HTTPd::HeadVerdict HTTPd::CheckHead(const Request&) { return HeadVerdict(); }

HTTPd::Admission HTTPd::AdmitRequest(Request&, kel::SteadyClock::time_point&) {
  return Admission::kGo;
}

void HTTPd::WakeHeldRequests() {
  recheckHeld_ = true;
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void HTTPd::MarkFileType(const std::string& path, HTTP::Response& response) {
  static const std::pair<const char*, std::string> kTypes[] = {
      {".css", "text/css"},  {".js", "application/javascript"},
      {".gif", "image/gif"}, {".jpg", "image/jpg"},
      {".png", "image/png"}, {".txt", "text/plain"},
  };
  for (const auto& [extension, type] : kTypes) {
    if (FindNoCase(path, extension) != std::string::npos) {
      response << ContentType(type) << AllowCache(true);
      return;
    }
  }
}

HTTPd::Variables HTTPd::WithoutPostedFields(const Variables& variables) {
  Variables kept;
  for (const auto& [name, values] : variables) {
    if (StartsWith(name, "HTTP_") || StartsWith(name, "REQUEST_METHOD") ||
        StartsWith(name, "REMOTE_ADDR") || StartsWith(name, "HTTPS"))
      kept.emplace(name, values);
  }
  return kept;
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

std::size_t HTTPd::OpenConnections() const {
  MutexLock lock(connectionsMutex_);
  return open_;
}

std::size_t HTTPd::ConnectionCap(std::uint64_t limit, unsigned sharePercent, std::size_t reserve) {
  const std::uint64_t share = limit / 100 * sharePercent + limit % 100 * sharePercent / 100;
  const std::uint64_t unreserved = limit > reserve ? limit - reserve : 0;
  const std::uint64_t cap = std::min<std::uint64_t>({share, unreserved, kMaxOpenConnections});
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, kMinOpenConnections));
}

std::size_t HTTPd::ConnectionCap() const {
  MutexLock lock(connectionsMutex_);
  return maxOpen_;
}

// The address's own cap is looked at first: making room there frees a place of the server too.
HTTPd::Room HTTPd::CountConnection(std::uint32_t address) {
  MutexLock lock(connectionsMutex_);
  std::size_t& mine = byAddress_[address];
  if (connectionsPerAddress_ != 0 && mine >= connectionsPerAddress_) {
    if (mine == 0) byAddress_.erase(address);
    return Room::kAddressFull;
  }
  if (open_ >= maxOpen_) {
    if (mine == 0) byAddress_.erase(address);
    return Room::kServerFull;
  }
  ++mine;
  ++open_;
  return Room::kCounted;
}

std::size_t HTTPd::ReleaseIdleConnections() {
  ++acceptHolds_;
  std::unique_lock<std::mutex> lock(reliefMutex_);
  if (!loopRunning_) return 0;
  const unsigned ticket = ++reliefAsked_;
  const std::uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  // Ticket counts may wrap: compared by their difference.
  const bool served = reliefDone_.wait_for(lock, std::chrono::milliseconds(kReleaseWaitMs), [&] {
    return !loopRunning_ || static_cast<int>(reliefServed_ - ticket) >= 0;
  });
  return served && loopRunning_ ? released_ : 0;
}

void HTTPd::ResumeAccepting() {
  int holds = acceptHolds_.load();
  while (holds > 0 && !acceptHolds_.compare_exchange_weak(holds, holds - 1)) {
  }
}

void HTTPd::UncountConnection(std::uint32_t address) {
  MutexLock lock(connectionsMutex_);
  auto found = byAddress_.find(address);
  if (found != byAddress_.end() && --found->second == 0) byAddress_.erase(found);
  if (open_ > 0) --open_;
}

bool HTTPd::Dispatch(std::unique_ptr<Request>& request) {
  {
    MutexLock lock(connectionsMutex_);
    if (inProgress_ > kMaxRequestsInProgress) return false;
    ++inProgress_;
  }
  std::uintptr_t ticket;
  {
    MutexLock lock(Queued().mutex);
    ticket = Queued().nextTicket++;
    Queued().requests.emplace(ticket, request.release());
  }
  pool_->Enqueue(&HTTPd::ConnectionTask, reinterpret_cast<void*>(ticket));
  return true;
}

void HTTPd::ConnectionTask(void* ticket) {
  Request* request = nullptr;
  {
    MutexLock lock(Queued().mutex);
    auto found = Queued().requests.find(reinterpret_cast<std::uintptr_t>(ticket));
    if (found == Queued().requests.end()) return;  // Stop closed it already
    request = found->second;
    Queued().requests.erase(found);
  }
  HTTPd& server = *request->connection.server;
  std::string answer;
  try {
    answer = AnswerRequest(server, *request);
  } catch (const std::exception& error) {
    // A failing page ends its own request only: the connection closes without an answer.
    logline("Httpd") << "A request failed: " << error.what();
  } catch (...) {
    logline("Httpd") << "A request failed";
  }
  server.FinishRequest(request, std::move(answer));
}

void HTTPd::FinishRequest(Request* request, std::string answer) {
  Connection& connection = request->connection;
  const std::uint32_t address = connection.remoteAddress;
  bool handed = false;
  if (!answer.empty()) {
    MutexLock lock(answersMutex_);
    if (answering_) {
      // The loop writes it: this worker is free at once, whatever the client's pace.
      answers_.push_back(FinishedAnswer{connection, std::string()});
      answers_.back().bytes.swap(answer);
      handed = true;
    }
  }
  if (handed) {
    answersWaiting_ = true;
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  } else {
    if (!answer.empty()) {
      // No loop takes answers any more (the server stopped): written here, on the blocking
      // socket with its send time-out.
      connection.socket.SetNonBlocking(false, false);
      connection.socket.SetTimeouts(0, kHttpSendTimeoutMs, readTimeoutMs_);
      connection.socket.Send(answer, false, false);
    }
    connection.socket.Close();
    UncountConnection(address);
  }
  delete request;  // its uploads and its admission go with it; the connection is not closed
  MutexLock lock(connectionsMutex_);
  --inProgress_;
}

void HTTPd::CloseQueued() {
  std::vector<Request*> mine;
  {
    MutexLock lock(Queued().mutex);
    for (auto it = Queued().requests.begin(); it != Queued().requests.end();) {
      if (it->second->connection.server == this) {
        mine.push_back(it->second);
        it = Queued().requests.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Request* request : mine) FinishRequest(request);
}

void HTTPd::Stop(bool wait) {
  // The pool stops first: once Listen sees the stop it may return, and a restart then resets
  // the server with a fresh pool, which this stop must not reach.
  pool_->Stop();
  stopped_ = true;
  {
    // The loop wakes and ends; it closes the listening socket and every connection it reads.
    MutexLock lock(listenMutex_);
    const std::uint64_t one = 1;
    if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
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

std::string HTTPd::BuildAnswer(const HTTP::Response& response, std::int64_t ifModifiedSince,
                               const std::string& ifNoneMatch) const {
  return HTTP::BuildResponse(serverName_, response, ifModifiedSince, ifNoneMatch, kel::SystemTime(),
                             answerHeaders_);
}

void HTTPd::WriteResponse(HTTPd& server, Connection& connection, HTTP::Response& response,
                          std::int64_t ifModifiedSince, const std::string& ifNoneMatch) {
  const std::string bytes = server.BuildAnswer(response, ifModifiedSince, ifNoneMatch);
  connection.socket.Send(bytes, false, false);  // a failed write ends the request anyway
}

std::ostream& HTTP::Code::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->code = value_;
  return out;
}
std::ostream& HTTP::ContentType::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->contentType = value_;
  return out;
}
std::ostream& HTTP::Charset::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->charset = value_;
  return out;
}
std::ostream& HTTP::Etag::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->etag = value_;
  return out;
}
std::ostream& HTTP::LastModified::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->lastModified = value_;
  return out;
}
std::ostream& HTTP::AllowCache::operator()(std::ostream& out) const {
  if (auto* response = dynamic_cast<HTTP::Response*>(&out)) response->allowCache = value_;
  return out;
}

}  // namespace kel
