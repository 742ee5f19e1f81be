#include "kel/sock/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "kel/clock.h"
#include "kel/exception.h"

namespace kel::sock {

namespace detail {

// The connection shared by every copy of a socket. Operations register as users while they
// touch the descriptor or the TLS session without the lock; a Close that meets users only
// shuts the connection down (waking them) and the last user frees it, so no thread ever works
// on a freed session or a descriptor number that was handed out again.
struct Connection {
  explicit Connection(int handle) : fd(handle) {}

  std::mutex mutex;
  int fd;
  SSL* ssl = nullptr;
  bool nonBlocking = false;
  int users = 0;
  bool closing = false;
};

}  // namespace detail

namespace {

using detail::Connection;

std::atomic<bool> g_started{false};
std::once_flag g_signalOnce;
std::once_flag g_tlsOnce;

// The TLS library is set up at its first use rather than at the start: its set-up (its
// configuration, its algorithms and their error texts) takes milliseconds, and a run that makes
// no TLS connection (learning from the command line, the CLI's plain connection) never needs it.
void StartupTLS() {
  Startup();
  std::call_once(g_tlsOnce, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  });
}

// The cut-off group (see the header). Lock order: g_groupMutex before a connection's mutex.
std::mutex g_groupMutex;
std::vector<std::weak_ptr<Connection>> g_group;
std::atomic<bool> g_groupCutOff{false};
thread_local bool t_inGroup = false;

void AddToGroup(const std::shared_ptr<Connection>& core) {
  std::lock_guard<std::mutex> lock(g_groupMutex);
  std::erase_if(g_group, [](const std::weak_ptr<Connection>& member) { return member.expired(); });
  g_group.push_back(core);
}

bool SetNonBlockingMode(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

// Frees what a connection held. closeNotify sends TLS's close notice first, which only a
// close without other users may do (a session serves one thread at a time). The peer's answer
// to it is not awaited: a peer that never answers would hold this thread for ever.
void Teardown(int fd, SSL* ssl, bool closeNotify) {
  if (ssl != nullptr) {
    if (closeNotify) {
      // The notice must not wait for room in the send buffer: a peer that stopped reading
      // would otherwise hold Close for ever.
      SetNonBlockingMode(fd, true);
      ERR_clear_error();
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);  // also drops the session's context
  }
  if (fd >= 0) ::close(fd);
}

// One operation's registration on a connection; empty when there is nothing open to use.
class Use {
 public:
  explicit Use(const std::shared_ptr<Connection>& core) {
    if (core == nullptr) return;
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->fd < 0 || core->closing) return;
    ++core->users;
    core_ = core;
    fd = core->fd;
    ssl = core->ssl;
  }
  ~Use() {
    if (core_ == nullptr) return;
    int closeFd = -1;
    SSL* closeSsl = nullptr;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (--core_->users == 0 && core_->closing) {
        closeFd = core_->fd;
        closeSsl = core_->ssl;
        core_->fd = -1;
        core_->ssl = nullptr;
        core_->closing = false;
      }
    }
    if (closeFd >= 0) Teardown(closeFd, closeSsl, false);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  explicit operator bool() const { return core_ != nullptr; }
  Connection& Core() const { return *core_; }

  int fd = -1;
  SSL* ssl = nullptr;

 private:
  std::shared_ptr<Connection> core_;
};

// poll on one descriptor, over EINTR; timeoutMs < 0 waits without limit. >0 ready, 0 time-out.
int PollOne(int fd, short events, int timeoutMs) {
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd entry{fd, events, 0};
    int result = ::poll(&entry, 1, timeoutMs);
    if (result >= 0 || errno != EINTR) return result;
    if (timeoutMs >= 0) timeoutMs = MillisecondsLeft(deadline);
  }
}

// Bytes already decrypted and waiting inside the TLS session count as readable.
bool HasPendingTLS(const Use& use) { return use.ssl != nullptr && SSL_pending(use.ssl) > 0; }

// Drives a TLS handshake step to the end, waiting for the socket as the library asks. Without a
// deadline the socket blocks and the loop only retries after an interrupted call.
bool DriveHandshake(SSL* ssl, int fd, int (*step)(SSL*),
                    const kel::SteadyClock::time_point* deadline) {
  for (;;) {
    ERR_clear_error();
    int result = step(ssl);
    if (result == 1) return true;
    int error = SSL_get_error(ssl, result);
    short events;
    if (error == SSL_ERROR_WANT_READ)
      events = POLLIN;
    else if (error == SSL_ERROR_WANT_WRITE)
      events = POLLOUT;
    else
      return false;
    int wait = deadline != nullptr ? MillisecondsLeft(*deadline) : -1;
    if (deadline != nullptr && wait == 0) return false;
    if (PollOne(fd, events, wait) <= 0) return false;
  }
}

// After a TLS read or write that did not get through: waits for what the session asks for and
// tells whether to try again; at most timeoutMs when it is set, else without limit. A handle
// left in non-blocking mode thus still behaves as a blocking one instead of spinning.
bool AwaitTLS(const Use& use, int result, int timeoutMs) {
  int error = SSL_get_error(use.ssl, result);
  if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
  return PollOne(use.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                 timeoutMs > 0 ? timeoutMs : -1) > 0;
}

// A TLS call under a time-out runs on a non-blocking handle, so that no read or write inside the
// library can wait longer than the time-out; afterwards the handle gets its recorded mode back.
bool EnterTimedTLS(const Use& use, int timeoutMs) {
  return timeoutMs <= 0 || SetNonBlockingMode(use.fd, true);
}
void LeaveTimedTLS(const Use& use, int timeoutMs) {
  if (timeoutMs <= 0) return;
  bool nonBlocking;
  {
    std::lock_guard<std::mutex> lock(use.Core().mutex);
    nonBlocking = use.Core().nonBlocking;
  }
  SetNonBlockingMode(use.fd, nonBlocking);
}

BIO* MemoryBio(const std::string& pem) {
  return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
}

// A server-side TLS context (1.2 or later) holding the loaded material; null when the material
// does not make one, OpenSSL's reason then first in its error queue.
SSL_CTX* NewServerContext(const TLSCredentials& credentials) {
  StartupTLS();
  if (credentials.certificate == nullptr || credentials.key == nullptr) return nullptr;
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  bool ready = SSL_CTX_use_certificate(context, credentials.certificate) == 1 &&
               SSL_CTX_use_PrivateKey(context, credentials.key) == 1;
  for (X509* certificate : credentials.chain) {
    // The context takes over one reference; the credentials keep theirs.
    X509_up_ref(certificate);
    if (SSL_CTX_add_extra_chain_cert(context, certificate) != 1) X509_free(certificate);
  }
  ready = ready && SSL_CTX_check_private_key(context) == 1;
  if (ready) return context;
  SSL_CTX_free(context);
  return nullptr;
}

// A server-side TLS session for the loaded material; null when it does not make one.
SSL* NewServerSession(const TLSCredentials& credentials) {
  SSL_CTX* context = NewServerContext(credentials);
  SSL* ssl = context != nullptr ? SSL_new(context) : nullptr;
  SSL_CTX_free(context);  // the session holds its own reference
  ERR_clear_error();
  return ssl;
}

// What a non-blocking TLS call that did not get through waits for.
Socket::Io TLSWait(SSL* ssl, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Socket::Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Socket::Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Socket::Io::kClosed;
    default:
      ERR_clear_error();
      return Socket::Io::kFailed;
  }
}

bool IsLetter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// The one cipher suite of pre-shared-key connections (TLS_AES_128_GCM_SHA256, which every TLS 1.3
// implementation has); both ends must name the same one, since the key is bound to its hash.
constexpr char kPresharedKeySuite[] = "TLS_AES_128_GCM_SHA256";
constexpr unsigned char kPresharedKeySuiteId[2] = {0x13, 0x01};

// A session that carries the pre-shared key as its resumption secret; null on failure.
SSL_SESSION* PresharedKeySession(SSL* ssl, const PresharedKey& key) {
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kPresharedKeySuiteId);
  if (cipher == nullptr || key.key.empty()) return nullptr;
  SSL_SESSION* session = SSL_SESSION_new();
  if (session == nullptr) return nullptr;
  if (SSL_SESSION_set1_master_key(session, reinterpret_cast<const unsigned char*>(key.key.data()),
                                  key.key.size()) != 1 ||
      SSL_SESSION_set_cipher(session, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(session, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

// The connecting side offers the key (the handshake's key is passed as the session's app data).
int UsePresharedKey(SSL* ssl, const EVP_MD* digest, const unsigned char** identity,
                    std::size_t* length, SSL_SESSION** session) {
  *identity = nullptr;
  *length = 0;
  *session = nullptr;
  const auto* key = static_cast<const PresharedKey*>(SSL_get_app_data(ssl));
  if (key == nullptr) return 0;
  SSL_SESSION* made = PresharedKeySession(ssl, *key);
  if (made == nullptr) return 0;
  if (digest != nullptr &&
      digest != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(made))) {
    SSL_SESSION_free(made);  // no key for another hash: the handshake then fails
    return 1;
  }
  *session = made;
  *identity = reinterpret_cast<const unsigned char*>(key->identity.data());
  *length = key->identity.size();
  return 1;
}

// The accepting side knows one identity; any other gets no key, and without a certificate the
// handshake then fails.
int FindPresharedKey(SSL* ssl, const unsigned char* identity, std::size_t length,
                     SSL_SESSION** session) {
  *session = nullptr;
  const auto* key = static_cast<const PresharedKey*>(SSL_get_app_data(ssl));
  if (key == nullptr) return 0;
  if (length != key->identity.size() || std::memcmp(identity, key->identity.data(), length) != 0)
    return 1;
  *session = PresharedKeySession(ssl, *key);
  return *session != nullptr ? 1 : 0;
}

SSL* NewPresharedKeySession(bool server) {
  StartupTLS();
  SSL_CTX* context = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (context == nullptr) return nullptr;
  bool ready = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
               SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1 &&
               SSL_CTX_set_ciphersuites(context, kPresharedKeySuite) == 1;
  SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  if (server) {
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_psk_find_session_callback(context, FindPresharedKey);
  } else {
    // No trust anchors are loaded: a server that answers with a certificate instead of the key
    // fails verification.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_psk_use_session_callback(context, UsePresharedKey);
  }
  SSL* ssl = ready ? SSL_new(context) : nullptr;
  SSL_CTX_free(context);  // the session holds its own reference
  return ssl;
}

}  // namespace

// ---- process set-up and addresses ----

bool Startup() {
  if (g_started) return true;
  std::call_once(g_signalOnce, [] {
    // TLS writes go through write(2), which cannot pass MSG_NOSIGNAL; a peer that closed must
    // give an error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
  });
  g_started = true;
  return true;
}

void Cleanup() { g_started = false; }

sockaddr_in MakeAddress(const std::string& text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = ::inet_addr(text.c_str());
  return address;
}

bool ParseAddress(const std::string& text, in_addr& out) {
  out.s_addr = ::inet_addr(text.c_str());
  return true;
}

std::string AddressToString(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string IPv4ToString(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
         std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

host_entry::host_entry(const hostent* result) {
  if (result == nullptr || result->h_name == nullptr || result->h_addr_list == nullptr ||
      result->h_addr_list[0] == nullptr || result->h_addrtype != AF_INET)
    throw UnableToResolveAddressException();
  name = result->h_name;
  for (char** address = result->h_addr_list; *address != nullptr; ++address) {
    in_addr value;
    std::memcpy(&value, *address, sizeof value);
    addresses.push_back(ntohl(value.s_addr));
  }
  if (result->h_aliases != nullptr)
    for (char** alias = result->h_aliases; *alias != nullptr; ++alias) aliases.insert(*alias);
}

std::string host_entry::FirstAddressText() const { return IPv4ToString(addresses.front()); }

ptr<host_entry> LookupHost(const std::string& name) {
  // The reentrant form: look-ups run on several threads at once.
  std::vector<char> work(1024);
  hostent entry{};
  hostent* result = nullptr;
  int error = 0;
  while (::gethostbyname_r(name.c_str(), &entry, work.data(), work.size(), &result, &error) ==
             ERANGE &&
         work.size() < (1u << 20))
    work.resize(work.size() * 2);
  try {
    return ptr<host_entry>(new host_entry(result));
  } catch (const UnableToResolveAddressException&) {
    return ptr<host_entry>();
  }
}

// ---- TLS material ----

void TLSCredentials::Release() {
  for (X509* certificate_ : chain) X509_free(certificate_);
  chain.clear();
  EVP_PKEY_free(key);
  key = nullptr;
  X509_free(certificate);
  certificate = nullptr;
}

X509* LoadCertificate(const std::string& pem) {
  StartupTLS();
  if (pem.empty()) return nullptr;
  BIO* bio = MemoryBio(pem);
  if (bio == nullptr) return nullptr;
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return certificate;
}

EVP_PKEY* LoadPrivateKey(const std::string& pem) {
  StartupTLS();
  if (pem.empty()) return nullptr;
  BIO* bio = MemoryBio(pem);
  if (bio == nullptr) return nullptr;
  // No pass-phrase callback: an encrypted key must not make the library prompt on a terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  return key;
}

std::vector<X509*> LoadCertificateChain(const std::string& pem) {
  StartupTLS();
  std::vector<X509*> chain;
  if (pem.empty()) return chain;
  BIO* bio = MemoryBio(pem);
  if (bio == nullptr) return chain;
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
    chain.push_back(certificate);
  BIO_free(bio);
  ERR_clear_error();
  return chain;
}

bool IsValidCertificate(const std::string& pem) {
  X509* certificate = LoadCertificate(pem);
  X509_free(certificate);
  return certificate != nullptr;
}

bool IsValidPrivateKey(const std::string& pem) {
  EVP_PKEY* key = LoadPrivateKey(pem);
  EVP_PKEY_free(key);
  return key != nullptr;
}

bool IsValidCertificateChain(const std::string& pem) {
  std::vector<X509*> chain = LoadCertificateChain(pem);
  for (X509* certificate : chain) X509_free(certificate);
  return !chain.empty();
}

std::string ServerTLSFault(const TLSCredentials& credentials) {
  StartupTLS();
  ERR_clear_error();
  if (credentials.certificate == nullptr || credentials.key == nullptr)
    return "no certificate or no private key";
  SSL_CTX* context = NewServerContext(credentials);
  std::string fault;
  if (context == nullptr) {
    // The first error is the cause; later ones only say which call gave up.
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    fault = reason != nullptr ? reason : "the TLS library refuses them";
  }
  SSL_CTX_free(context);
  ERR_clear_error();
  return fault;
}

namespace {

// What the browsers an administrator uses offer: their key-exchange groups, their signature
// algorithms (ECDSA on P-256, P-384 and P-521, RSA-PSS and RSA with SHA-2) and, for TLS 1.2,
// their ECDHE cipher suites and the plain RSA ones they keep for old servers. A pair that none
// of them can use (a DSA key, an EC key on another curve, a certificate message too large for
// them) resets every handshake.
constexpr char kBrowserGroups[] = "X25519:P-256:P-384";
constexpr char kBrowserSignatures[] =
    "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:RSA+SHA256:RSA+SHA384:RSA+SHA512";
constexpr char kBrowserCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA";
// Turns of a handshake in memory: each moves at least one flight (a large certificate message
// in pieces of the pair's buffer), so a sound handshake needs far fewer.
constexpr int kTrialTurns = 256;

// A client as a browser that speaks TLS 1.2 up to the version; null when the library cannot
// make one.
SSL* NewBrowserClient(int version) {
  StartupTLS();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return nullptr;
  const bool ready = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
                     SSL_CTX_set_max_proto_version(context, version) == 1 &&
                     SSL_CTX_set1_groups_list(context, kBrowserGroups) == 1 &&
                     SSL_CTX_set1_sigalgs_list(context, kBrowserSignatures) == 1 &&
                     SSL_CTX_set_cipher_list(context, kBrowserCiphers) == 1;
  // The certificate is not verified: a browser asks its user about a certificate it does not
  // trust, but it cannot go past a handshake that fails.
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = ready ? SSL_new(context) : nullptr;
  SSL_CTX_free(context);
  return ssl;
}

bool HandshakeGoesOn(SSL* ssl, int result) {
  if (result == 1) return true;
  const int error = SSL_get_error(ssl, result);
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// One handshake between a browser of TLS 1.2 up to the version and a server for the material,
// over a pair of memory buffers; empty when both ends complete it, else OpenSSL's first reason.
std::string TrialHandshake(const TLSCredentials& credentials, int version) {
  ERR_clear_error();
  SSL* server = NewServerSession(credentials);
  SSL* client = NewBrowserClient(version);
  BIO* serverEnd = nullptr;
  BIO* clientEnd = nullptr;
  bool done = false;
  if (server != nullptr && client != nullptr &&
      BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0) == 1) {
    SSL_set_bio(server, serverEnd, serverEnd);  // each session takes its end
    SSL_set_bio(client, clientEnd, clientEnd);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    for (int turn = 0; turn < kTrialTurns && !done; ++turn) {
      const int clientResult = SSL_do_handshake(client);
      if (!HandshakeGoesOn(client, clientResult)) break;
      const int serverResult = SSL_do_handshake(server);
      if (!HandshakeGoesOn(server, serverResult)) break;
      done = clientResult == 1 && serverResult == 1;
    }
  }
  std::string fault;
  if (!done) {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    fault = reason != nullptr ? reason : "the handshake does not complete";
  }
  SSL_free(client);
  SSL_free(server);
  ERR_clear_error();
  return fault;
}

}  // namespace

std::string HandshakeFault(const TLSCredentials& credentials) {
  StartupTLS();
  if (credentials.certificate == nullptr || credentials.key == nullptr)
    return "no certificate or no private key";
  const std::string fault = TrialHandshake(credentials, TLS1_3_VERSION);
  if (fault.empty() || TrialHandshake(credentials, TLS1_2_VERSION).empty()) return {};
  return fault;
}

bool IsWouldBlock(long result) { return result < 0 && (errno == EWOULDBLOCK || errno == EAGAIN); }

// ---- Socket ----

Socket::Socket(int handle) {
  if (handle >= 0) core_ = std::make_shared<Connection>(handle);
}

int Socket::Handle() const {
  if (core_ == nullptr) return -1;
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->closing ? -1 : core_->fd;
}

bool Socket::IsTLS() const {
  if (core_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->ssl != nullptr;
}

void Socket::SetTimeouts(int connectMs, int sendMs, int receiveMs) {
  connectTimeout_ = connectMs;
  sendTimeout_ = sendMs;
  receiveTimeout_ = receiveMs;
}

bool Socket::Fail(bool throwOnError) {
  Close();
  if (throwOnError) throw ConnectionResetException();
  return false;
}

bool Socket::Create(bool throwOnError) {
  Startup();
  Close();
  // Close-on-exec: child programs must not inherit the system's connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    if (throwOnError) throw SocketException();
    return false;
  }
  core_ = std::make_shared<Connection>(fd);
  if (t_inGroup) {
    AddToGroup(core_);
    // Checked after joining, so that a cut-off at this moment either sees the connection or
    // is seen here.
    if (g_groupCutOff.load()) {
      Close();
      if (throwOnError) throw ConnectionResetException("The connection was cut off at shutdown");
      return false;
    }
  }
  return true;
}

void JoinCutOffGroup() { t_inGroup = true; }

void CutOffGroup() {
  std::lock_guard<std::mutex> lock(g_groupMutex);
  g_groupCutOff.store(true);
  for (const std::weak_ptr<Connection>& member : g_group) {
    const std::shared_ptr<Connection> core = member.lock();
    if (core == nullptr) continue;
    std::lock_guard<std::mutex> coreLock(core->mutex);
    // Only woken: the owner's next call fails and its Close frees what the connection holds.
    if (core->fd >= 0 && !core->closing) ::shutdown(core->fd, SHUT_RDWR);
  }
}

void ResetCutOff() {
  std::lock_guard<std::mutex> lock(g_groupMutex);
  g_groupCutOff.store(false);
}

void Socket::Close() {
  buffer_.clear();
  if (core_ == nullptr) return;
  int fd;
  SSL* ssl;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->fd < 0 || core_->closing) return;
    core_->nonBlocking = false;
    if (core_->users > 0) {
      // Another thread is inside a call on this connection: wake it; it frees the rest.
      core_->closing = true;
      ::shutdown(core_->fd, SHUT_RDWR);
      return;
    }
    fd = core_->fd;
    ssl = core_->ssl;
    core_->fd = -1;
    core_->ssl = nullptr;
  }
  Teardown(fd, ssl, true);
}

bool Socket::SetNonBlocking(bool on, bool throwOnError) {
  Use use(core_);
  if (!use || !SetNonBlockingMode(use.fd, on)) {
    if (throwOnError) throw SocketException();
    return false;
  }
  std::lock_guard<std::mutex> lock(use.Core().mutex);
  use.Core().nonBlocking = on;
  return true;
}

bool Socket::Connect(const sockaddr_in& address, bool throwOnError) {
  buffer_.clear();
  bool connected = false;
  {
    Use use(core_);
    if (use) {
      const bool timed = connectTimeout_ > 0;
      if (!timed || SetNonBlockingMode(use.fd, true)) {
        int result = ::connect(use.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (result == 0) {
          connected = true;
        } else if (errno == EINTR || (timed && errno == EINPROGRESS)) {
          // The connection goes on in the background; its outcome shows as writability.
          int error = 0;
          socklen_t length = sizeof error;
          connected = PollOne(use.fd, POLLOUT, timed ? connectTimeout_ : -1) > 0 &&
                      ::getsockopt(use.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
                      error == 0;
        }
        bool nonBlocking;
        {
          std::lock_guard<std::mutex> lock(use.Core().mutex);  // Close may write it meanwhile
          nonBlocking = use.Core().nonBlocking;
        }
        if (timed && !SetNonBlockingMode(use.fd, nonBlocking)) connected = false;
      }
    }
  }
  if (!connected) {
    if (connectTimeout_ > 0) Close();  // a failed timed wait closes, as every failed wait does
    if (throwOnError) throw UnableToConnectException();
  }
  return connected;
}

bool Socket::Listen(int port) { return Listen(MakeAddress("0.0.0.0", port)); }

bool Socket::Listen(const sockaddr_in& address) {
  buffer_.clear();
  Use use(core_);
  if (!use || !SetNonBlockingMode(use.fd, false)) return false;
  {
    std::lock_guard<std::mutex> lock(use.Core().mutex);
    use.Core().nonBlocking = false;
  }
  // Lets a restarted server bind its port again while old connections linger in TIME_WAIT;
  // on this platform it never lets two listeners share a port.
  int on = 1;
  ::setsockopt(use.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(use.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
         ::listen(use.fd, 5) == 0;
}

bool Socket::Accept(Socket& client, sockaddr_in& address) {
  Use use(core_);
  if (!use || !SetNonBlockingMode(use.fd, false)) return false;
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  client.Close();
  socklen_t length = sizeof address;
  int fd;
  do {
    length = sizeof address;
    fd = ::accept4(use.fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) return false;
  client = Socket(fd);
  return true;
}

int Socket::AcceptTLS(Socket& client, sockaddr_in& address, const TLSCredentials& credentials) {
  if (!Accept(client, address)) return 0;
  client.SetTimeouts(0, 0, 0);
  return client.DetectTLS(credentials, kAcceptTimeoutMs);
}

int Socket::DetectTLS(const TLSCredentials& credentials, int timeoutMs) {
  Socket& client = *this;
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(timeoutMs);

  std::string first;
  // Decided on whatever arrived first (a client may send one letter and wait), but the wait
  // for it is bounded.
  switch (client.Peek(first, timeoutMs, false)) {
    case 0:
      return 1;  // closed before sending anything: handed on closed, its first read fails
    case -1:
      return 0;  // silent for too long: given up
  }
  bool plain = true;
  for (unsigned char c : first) plain = plain && IsLetter(c);
  if (plain) return 1;  // a plain-text protocol word such as "GET"

  SSL* ssl = NewServerSession(credentials);
  if (ssl == nullptr) {
    client.Close();
    return 0;
  }

  bool accepted = false;
  {
    Use use(client.core_);
    if (use && SSL_set_fd(ssl, use.fd) == 1 && SetNonBlockingMode(use.fd, true)) {
      accepted =
          DriveHandshake(ssl, use.fd, SSL_accept, &deadline) && SetNonBlockingMode(use.fd, false);
      if (accepted) {
        std::lock_guard<std::mutex> lock(use.Core().mutex);
        use.Core().ssl = ssl;
      }
    }
  }
  if (!accepted) {
    SSL_free(ssl);
    ERR_clear_error();
    client.Close();
    return 0;
  }
  return 2;
}

bool Socket::StartTLS(const std::string& hostName) {
  StartupTLS();
  Use use(core_);
  if (!use) throw UnableToConnectException();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  if (context != nullptr) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(context);  // reads SSL_CERT_FILE and SSL_CERT_DIR
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    ssl = SSL_new(context);
    SSL_CTX_free(context);
  }
  // With a receive time-out a silent server cannot hold the handshake for ever.
  const bool timed = receiveTimeout_ > 0;
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(receiveTimeout_);
  bool done = false;
  if (ssl != nullptr && SetNonBlockingMode(use.fd, timed)) {
    in_addr literal;
    bool named;
    if (::inet_pton(AF_INET, hostName.c_str(), &literal) == 1) {
      // An address is checked against the certificate's IP entries and never sent as a name.
      named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), hostName.c_str()) == 1;
    } else {
      named = SSL_set_tlsext_host_name(ssl, hostName.c_str()) == 1 &&
              SSL_set1_host(ssl, hostName.c_str()) == 1;
    }
    done = named && SSL_set_fd(ssl, use.fd) == 1 &&
           DriveHandshake(ssl, use.fd, SSL_connect, timed ? &deadline : nullptr) &&
           (!timed || SetNonBlockingMode(use.fd, false));
  }
  ERR_clear_error();
  if (!done) {
    SSL_free(ssl);
    throw UnableToCompleteSSLHandshakeException();
  }
  std::lock_guard<std::mutex> lock(use.Core().mutex);
  use.Core().nonBlocking = false;
  use.Core().ssl = ssl;
  return true;
}

namespace {

// Longest clear-text line taken from a peer that answered a handshake with one.
constexpr std::size_t kMaxClearTextLine = 256;

// Keeps the first record header the library reads: when the peer wrote a line in the clear, its
// first bytes stand there (a TLS record starts with a content type from 20 to 24).
void KeepFirstHeader(int written, int, int contentType, const void* bytes, std::size_t length, SSL*,
                     void* argument) {
  auto* first = static_cast<std::string*>(argument);
  if (written == 0 && contentType == SSL3_RT_HEADER && first->empty())
    first->assign(static_cast<const char*>(bytes), length);
}

bool IsClearText(const std::string& first) {
  if (first.empty()) return false;
  const auto type = static_cast<unsigned char>(first[0]);
  return type < 20 || type > 24;
}

}  // namespace

bool Socket::StartPresharedKeyTLS(const PresharedKey& key, bool server, int timeoutMs,
                                  bool* timedOut, std::string* clearText) {
  std::string first;
  if (clearText != nullptr) clearText->clear();
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  SSL* ssl = NewPresharedKeySession(server);
  bool done = false;
  {
    Use use(core_);
    if (use && ssl != nullptr && SSL_set_app_data(ssl, const_cast<PresharedKey*>(&key)) == 1 &&
        SSL_set_fd(ssl, use.fd) == 1 && SetNonBlockingMode(use.fd, true)) {
      if (clearText != nullptr) {
        SSL_set_msg_callback(ssl, KeepFirstHeader);
        SSL_set_msg_callback_arg(ssl, &first);
      }
      done = DriveHandshake(ssl, use.fd, server ? SSL_accept : SSL_connect, &deadline) &&
             // Only a handshake that used the key proves anything about the peer.
             SSL_session_reused(ssl) == 1 && SetNonBlockingMode(use.fd, false);
      SSL_set_msg_callback(ssl, nullptr);
      SSL_set_app_data(ssl, nullptr);  // the key is the caller's; nothing reads it any more
      if (!done && clearText != nullptr && IsClearText(first)) {
        // The library read only the record header; the rest of the line waits on the socket.
        *clearText = first;
        char rest[kMaxClearTextLine];
        const ssize_t count = ::recv(use.fd, rest, sizeof rest, MSG_DONTWAIT);
        if (count > 0) clearText->append(rest, static_cast<std::size_t>(count));
        clearText->erase(std::min(clearText->find('\n'), clearText->size()));
        if (!clearText->empty() && clearText->back() == '\r') clearText->pop_back();
        if (clearText->size() > kMaxClearTextLine) clearText->resize(kMaxClearTextLine);
      }
      if (done) {
        std::lock_guard<std::mutex> lock(use.Core().mutex);
        use.Core().nonBlocking = false;
        use.Core().ssl = ssl;
      }
    }
  }
  ERR_clear_error();
  if (timedOut != nullptr) *timedOut = !done && MillisecondsLeft(deadline) == 0;
  if (!done) {
    SSL_free(ssl);
    Close();
  }
  return done;
}

bool Socket::Send(std::string_view text, bool addCRLF, bool throwOnError) {
  std::string withEnd;
  if (addCRLF) {
    withEnd.reserve(text.size() + 2);
    withEnd.append(text).append("\r\n");
    text = withEnd;
  }
  if (text.empty()) return true;
  bool sent = false;
  {
    Use use(core_);
    if (use && use.ssl != nullptr) {
      std::size_t done = 0;
      if (EnterTimedTLS(use, sendTimeout_)) {
        while (done < text.size()) {
          ERR_clear_error();
          int count = SSL_write(use.ssl, text.data() + done, static_cast<int>(text.size() - done));
          if (count > 0) {
            done += static_cast<std::size_t>(count);
            continue;
          }
          if (!AwaitTLS(use, count, sendTimeout_)) break;
        }
        LeaveTimedTLS(use, sendTimeout_);
      }
      sent = done == text.size();
    } else if (use) {
      std::size_t done = 0;
      while (done < text.size()) {
        int flags = MSG_NOSIGNAL;
        if (sendTimeout_ > 0) {
          if (PollOne(use.fd, POLLOUT, sendTimeout_) <= 0) break;
          flags |= MSG_DONTWAIT;
        }
        ssize_t count = ::send(use.fd, text.data() + done, text.size() - done, flags);
        if (count > 0)
          done += static_cast<std::size_t>(count);
        else if (count < 0 && (errno == EINTR || (sendTimeout_ > 0 && errno == EAGAIN)))
          continue;
        else
          break;
      }
      sent = done == text.size();
    }
  }
  return sent || Fail(throwOnError);
}

bool Socket::Receive(std::string& out, bool throwOnError) {
  out.resize(kReceiveChunk);
  long count = -1;
  {
    Use use(core_);
    if (use && use.ssl != nullptr) {
      if (EnterTimedTLS(use, receiveTimeout_)) {
        for (;;) {
          ERR_clear_error();
          count = SSL_read(use.ssl, out.data(), static_cast<int>(kReceiveChunk));
          if (count > 0) break;
          if (!AwaitTLS(use, static_cast<int>(count), receiveTimeout_)) break;
        }
        LeaveTimedTLS(use, receiveTimeout_);
      }
    } else if (use) {
      if (receiveTimeout_ <= 0 || PollOne(use.fd, POLLIN, receiveTimeout_) > 0) {
        do {
          count = ::recv(use.fd, out.data(), kReceiveChunk, 0);
        } while (count < 0 && errno == EINTR);
      }
    }
  }
  if (count > 0) {
    out.resize(static_cast<std::size_t>(count));
    return true;
  }
  out.clear();
  return Fail(throwOnError);
}

bool Socket::ReadLine(std::string& out, bool throwOnError, std::size_t maxLength) {
  out.clear();
  for (;;) {
    const std::size_t end = buffer_.find('\n');
    // One byte past the bound may still be the CR that the line end drops.
    const std::size_t taken = std::min(end, buffer_.size());
    const bool tooLong = out.size() + taken > maxLength + 1;
    out.append(buffer_, 0, tooLong ? maxLength + 1 - out.size() : taken);
    if (!tooLong && end != std::string::npos) {
      buffer_.erase(0, end + 1);
      if (!out.empty() && out.back() == '\r') out.pop_back();
      if (out.size() <= maxLength) return true;
    }
    if (tooLong || end != std::string::npos) {
      Close();
      if (throwOnError) throw ProtocolException("Line too long");
      return false;
    }
    buffer_.clear();
    std::string chunk;
    if (!Receive(chunk, throwOnError)) return false;
    buffer_ = std::move(chunk);
  }
}

bool Socket::BeginServerTLS(const TLSCredentials& credentials) {
  SSL* ssl = NewServerSession(credentials);
  if (ssl == nullptr) return false;
  Use use(core_);
  if (!use || use.ssl != nullptr || SSL_set_fd(ssl, use.fd) != 1) {
    SSL_free(ssl);
    ERR_clear_error();
    return false;
  }
  SSL_set_accept_state(ssl);
  std::lock_guard<std::mutex> lock(use.Core().mutex);
  use.Core().ssl = ssl;
  use.Core().nonBlocking = true;
  return true;
}

Socket::Io Socket::StepServerTLS() {
  Use use(core_);
  if (!use || use.ssl == nullptr) return Io::kFailed;
  ERR_clear_error();
  const int result = SSL_do_handshake(use.ssl);
  if (result == 1) return Io::kDone;
  const Io wait = TLSWait(use.ssl, result);
  return wait == Io::kClosed ? Io::kFailed : wait;
}

Socket::Io Socket::ReadSome(std::string& out) {
  Use use(core_);
  if (!use) return Io::kFailed;
  const std::size_t start = out.size();
  out.resize(start + kReadSomeChunk);
  long count;
  Io status = Io::kDone;
  if (use.ssl != nullptr) {
    ERR_clear_error();
    count = SSL_read(use.ssl, out.data() + start, static_cast<int>(kReadSomeChunk));
    if (count <= 0) status = TLSWait(use.ssl, static_cast<int>(count));
    // A peer that just drops the connection ends its input as well.
    if (status == Io::kFailed && count == 0) status = Io::kClosed;
  } else {
    do {
      count = ::recv(use.fd, out.data() + start, kReadSomeChunk, MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count == 0) status = Io::kClosed;
    if (count < 0) status = IsWouldBlock(count) ? Io::kWantRead : Io::kFailed;
  }
  out.resize(start + (count > 0 ? static_cast<std::size_t>(count) : 0));
  return status;
}

Socket::Io Socket::WriteSome(std::string_view text, std::size_t& done) {
  Use use(core_);
  if (!use) return Io::kFailed;
  while (done < text.size()) {
    long count;
    if (use.ssl != nullptr) {
      ERR_clear_error();
      count = SSL_write(use.ssl, text.data() + done, static_cast<int>(text.size() - done));
      if (count <= 0) {
        const Io wait = TLSWait(use.ssl, static_cast<int>(count));
        return wait == Io::kClosed ? Io::kFailed : wait;
      }
    } else {
      count = ::send(use.fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return IsWouldBlock(count) ? Io::kWantWrite : Io::kFailed;
      if (count == 0) return Io::kFailed;
    }
    done += static_cast<std::size_t>(count);
  }
  return Io::kDone;
}

bool Socket::HasBufferedInput() {
  Use use(core_);
  return use && HasPendingTLS(use);
}

bool Socket::PeekFirstBytes(std::string& out) {
  return Peek(out, receiveTimeout_, receiveTimeout_ > 0) > 0;
}

// Waits up to timeoutMs (0: without limit) for the first bytes, then peeks whatever arrived;
// with untilThree it keeps looking in 50 ms steps until 3 bytes are there or the time is up.
// 1: bytes in out; 0: the peer closed (or the connection broke); -1: nothing arrived in time.
// Both failures close the socket.
int Socket::Peek(std::string& out, int timeoutMs, bool untilThree) {
  out.clear();
  const kel::SteadyClock::time_point deadline =
      kel::SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  {
    Use use(core_);
    while (use) {
      status = -1;
      if (PollOne(use.fd, POLLIN, timeoutMs > 0 ? MillisecondsLeft(deadline) : -1) <= 0) break;
      char bytes[3];
      long count;
      do {
        count = ::recv(use.fd, bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
      } while (count < 0 && errno == EINTR);
      if (count < 0 && IsWouldBlock(count)) continue;
      if (count <= 0) {
        status = 0;
        break;
      }
      out.assign(bytes, static_cast<std::size_t>(count));
      status = 1;
      if (!untilThree || count == 3 || MillisecondsLeft(deadline) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (status <= 0) Close();
  return status;
}

bool Socket::Wait(int milliseconds, bool forWrite) {
  bool ready = false;
  {
    Use use(core_);
    if (use)
      ready = (!forWrite && HasPendingTLS(use)) ||
              PollOne(use.fd, forWrite ? POLLOUT : POLLIN, milliseconds) > 0;
  }
  if (!ready) Close();
  return ready;
}

bool Socket::IsIdle() {
  Use use(core_);
  if (!use) return false;  // as an error: nothing to wait on
  if (HasPendingTLS(use)) return false;
  return PollOne(use.fd, POLLIN, 500) == 0;
}

// ---- SocketSet ----

SocketSet::SocketSet(const Socket& first, const Socket& second)
    : members_{{first, false}, {second, false}} {}

bool SocketSet::Wait() {
  const std::size_t count = std::min(members_.size(), kMaxMembers);
  std::vector<std::unique_ptr<Use>> uses;
  std::vector<pollfd> entries;
  bool pending = false;
  for (std::size_t i = 0; i < members_.size(); ++i) members_[i].ready = false;
  for (std::size_t i = 0; i < count; ++i) {
    uses.push_back(std::make_unique<Use>(members_[i].socket.core_));
    entries.push_back(pollfd{uses.back()->fd, POLLIN, 0});  // -1 is skipped by poll
    pending = pending || HasPendingTLS(*uses.back());
  }
  int result = ::poll(entries.data(), entries.size(), pending ? 0 : 100);
  for (std::size_t i = 0; i < count; ++i)
    members_[i].ready = (result > 0 && entries[i].revents != 0) || HasPendingTLS(*uses[i]);
  if (result == 0 && !pending) return true;
  return false;
}

bool SocketSet::IsReady(std::uint8_t index) const {
  if (index >= members_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return members_[index].ready;
}

Socket& SocketSet::At(std::uint8_t index) {
  if (index >= members_.size()) throw std::out_of_range("invalid vector<T> subscript");
  return members_[index].socket;
}

}  // namespace kel::sock
