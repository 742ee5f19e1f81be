// The network layer: IPv4 TCP sockets (kel::sock::Socket) with optional TLS through OpenSSL, a
// line reader, a readability set (kel::sock::SocketSet), host look-up and the PEM loaders of
// the TLS server side. Sockets block; the only bounded waits are Wait, IsIdle, SocketSet::Wait
// and the first bytes and handshake of AcceptTLS.
// Transfers take a throw flag: set, a failure throws a kel::SocketException subclass; clear, it
// returns false. A failed send, receive or wait has already closed the socket.
#pragma once
#include <netinet/in.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kel/ptr.h"

struct hostent;

namespace kel::sock {

// How long the accepting thread waits for a new client's first bytes, and then for its TLS
// handshake, before it gives the client up: one silent client must not stall the listener.
inline constexpr int kAcceptTimeoutMs = 5000;
// Largest chunk that one Receive hands out.
inline constexpr std::size_t kReceiveChunk = 4096;
// Largest piece one ReadSome appends: one TLS record.
inline constexpr std::size_t kReadSomeChunk = 16384;
// Longest line ReadLine gathers unless its caller says otherwise: a peer that never ends its
// line must not grow the reader without limit.
inline constexpr std::size_t kMaxLineLength = std::size_t{1} << 20;

// Process-wide start-up of the sockets: makes the process ignore SIGPIPE, since TLS writes cannot
// pass MSG_NOSIGNAL; later calls only answer true. The TLS library itself is set up at the first
// TLS use (a context, a session, loaded certificate or key material).
bool Startup();
void Cleanup();

// IPv4 address from dotted text (no name look-up) and port; a text that is not dotted gives
// the address INADDR_NONE.
sockaddr_in MakeAddress(const std::string& text, int port);
bool ParseAddress(const std::string& text, in_addr& out);
std::string AddressToString(const in_addr& address);
// Dotted text of an address in host byte order.
std::string IPv4ToString(std::uint32_t value);

struct host_entry {
  std::string name;
  std::set<std::string> aliases;
  std::vector<std::uint32_t> addresses;  // host byte order, never empty

  // Throws kel::UnableToResolveAddressException for a null or address-less result.
  explicit host_entry(const hostent* result);
  std::string FirstAddressText() const;
};

// Null handle when the name does not resolve.
ptr<host_entry> LookupHost(const std::string& name);

// Server-side TLS material; the owner loads it with the loaders below and frees it with
// Release (chain, then key, then certificate).
struct TLSCredentials {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;

  void Release();
};

X509* LoadCertificate(const std::string& pem);
EVP_PKEY* LoadPrivateKey(const std::string& pem);
std::vector<X509*> LoadCertificateChain(const std::string& pem);
bool IsValidCertificate(const std::string& pem);
bool IsValidPrivateKey(const std::string& pem);
bool IsValidCertificateChain(const std::string& pem);
// Why a TLS server cannot serve with the material as a connection would be served (a key that
// does not belong to the certificate, a key or signature too weak for the TLS library's
// security level): OpenSSL's reason, such as "ee key too small"; empty when it can.
std::string ServerTLSFault(const TLSCredentials& credentials);
// Why no browser can complete a handshake with a server serving the material: a real handshake
// is made in memory, as a connection would be served, with a client of TLS 1.2 and 1.3 and one of
// TLS 1.2 alone, each offering what the usual browsers offer (groups X25519, P-256 and P-384;
// ECDSA, RSA-PSS and RSA signatures; ECDHE key exchange). OpenSSL's reason from the first client,
// such as "no shared cipher"; empty when either client completes it.
std::string HandshakeFault(const TLSCredentials& credentials);

// The cut-off group: the connections that threads which joined it create, so that a shutdown
// can end their network waits from outside. CutOffGroup shuts every such connection down (a
// wait in it ends as a reset connection, the owner still closes it) and makes every later
// Create in those threads fail; ResetCutOff lets them connect again (for tests).
void JoinCutOffGroup();
void CutOffGroup();
void ResetCutOff();

// True when a call's result is negative because a non-blocking handle would have blocked.
bool IsWouldBlock(long result);

// A key both ends of a connection hold before it starts, for TLS without certificates: the
// identity names the key, the key bytes are its secret.
struct PresharedKey {
  std::string identity;
  std::string key;
};

namespace detail {
struct Connection;
}

// An IPv4 TCP connection or listener as a plain value. Copies share one connection core, so
// that Close on any copy ends the connection for all of them and none keeps a freed TLS
// session or a descriptor number the kernel may reuse. Destroying a copy never closes the
// connection: its owner calls Close. Each copy keeps its own receive buffer.
class Socket {
 public:
  Socket() = default;
  // Takes over a raw handle returned by accept (blocking, no time-outs). A handle that a Socket
  // already holds is shared by copying that Socket, never by wrapping its number again.
  explicit Socket(int handle);

  bool Create(bool throwOnError);
  bool Connect(const sockaddr_in& address, bool throwOnError);
  // Binds to 0.0.0.0 at the port (or to the address given) and listens with a backlog of 5.
  // On failure the socket stays open and may be bound again.
  bool Listen(int port);
  bool Listen(const sockaddr_in& address);
  bool Accept(Socket& client, sockaddr_in& address);
  // 0: nothing usable (client closed), 1: plain connection (nothing consumed), 2: TLS connection
  // whose handshake completed. A client that is silent, or stalls its handshake, for
  // kAcceptTimeoutMs gives 0.
  int AcceptTLS(Socket& client, sockaddr_in& address, const TLSCredentials& credentials);
  // The same decision on a connection already accepted, for servers that make it on a worker
  // rather than on the accepting thread: waits at most timeoutMs for the first bytes, and as
  // long again for the handshake. 0 (and closed), 1 plain, 2 TLS.
  int DetectTLS(const TLSCredentials& credentials, int timeoutMs);
  // Client-side TLS (1.2 or later): verifies the server's certificate against the system's
  // trust store (SSL_CERT_FILE honoured) and for hostName, which is also sent as the server
  // name. Throws kel::UnableToConnectException without a handle and
  // kel::UnableToCompleteSSLHandshakeException when the handshake fails (the handle stays open).
  bool StartTLS(const std::string& hostName);
  // TLS 1.3 keyed by a pre-shared key instead of certificates, as the accepting (server) or the
  // connecting side: each end proves that it holds the key (a peer without it cannot complete the
  // handshake, and a peer that offers a certificate instead is refused), and everything after is
  // encrypted under a fresh key exchange. One cipher suite, no session tickets. The whole
  // handshake takes at most timeoutMs. False, with the socket closed, on any failure; timedOut
  // (when given) then tells whether the time ran out, and clearText (when given) gets the line
  // that the peer sent in the clear instead of its handshake (empty when it sent none).
  bool StartPresharedKeyTLS(const PresharedKey& key, bool server, int timeoutMs,
                            bool* timedOut = nullptr, std::string* clearText = nullptr);
  // Ends TLS and closes the handle for every copy; harmless on a closed socket.
  void Close();

  // Sends the text (and CR LF when asked) whole; an empty text sends nothing.
  bool Send(std::string_view text, bool addCRLF, bool throwOnError);
  // Replaces out with the next chunk of at most kReceiveChunk bytes; the receive buffer that
  // ReadLine keeps is not part of it.
  bool Receive(std::string& out, bool throwOnError);
  // The next line without its LF and one CR before it. On failure out keeps what was gathered.
  // A line longer than maxLength bytes (its CR not counted) fails as kel::ProtocolException
  // "Line too long" (or false) and closes the socket: the rest of that line would otherwise be
  // read as the next one.
  bool ReadLine(std::string& out, bool throwOnError, std::size_t maxLength = kMaxLineLength);
  // Up to 3 bytes that have arrived, left unread.
  bool PeekFirstBytes(std::string& out);

  // Non-blocking use by an event loop, on a handle set non-blocking. Each call does what can be
  // done now and says what it waits for; nothing here ever blocks the calling thread.
  enum class Io { kDone, kWantRead, kWantWrite, kClosed, kFailed };
  // Starts the server side of TLS on this connection; false (nothing changed) when the material
  // does not make a session. Drive it with StepServerTLS until kDone.
  bool BeginServerTLS(const TLSCredentials& credentials);
  Io StepServerTLS();
  // Appends what has arrived (at most kReadSomeChunk bytes) to out: kDone when bytes came,
  // kClosed at the peer's orderly end, kWantRead/kWantWrite when nothing can be read now.
  Io ReadSome(std::string& out);
  // Sends what fits now of text from `done` on, advancing `done`; kDone once all is sent.
  Io WriteSome(std::string_view text, std::size_t& done);
  // Bytes already inside the TLS session that ReadSome can hand out without the socket.
  bool HasBufferedInput();

  // Waits for readability (or writability); false and closed on time-out or error.
  bool Wait(int milliseconds, bool forWrite);
  // True when nothing became readable within 0.5 s; never closes.
  bool IsIdle();
  bool SetNonBlocking(bool on, bool throwOnError);
  // Milliseconds, 0 = none. A receive time-out also bounds StartTLS's handshake; on a TLS
  // connection the send and receive time-outs bound each wait inside a write or a read.
  void SetTimeouts(int connectMs, int sendMs, int receiveMs);

  // The descriptor, -1 when none.
  int Handle() const;
  bool IsTLS() const;
  // Bytes received and not yet handed out by ReadLine; readers of raw data after a line take
  // them first and may put an excess back.
  std::string& Buffer() { return buffer_; }

 private:
  bool Fail(bool throwOnError);
  int Peek(std::string& out, int timeoutMs, bool untilThree);

  friend class SocketSet;

  int connectTimeout_ = 0;
  int sendTimeout_ = 0;
  int receiveTimeout_ = 0;
  std::shared_ptr<detail::Connection> core_;
  std::string buffer_;
};

// Sockets waited on together for readability.
class SocketSet {
 public:
  // Most members that one Wait looks at; later ones are never ready.
  static constexpr std::size_t kMaxMembers = 64;

  SocketSet(const Socket& first, const Socket& second);

  // Waits at most 0.1 s: true when no member became readable; else false with each member
  // marked ready exactly when it is readable.
  bool Wait();
  // Throw std::out_of_range for an index past the end.
  bool IsReady(std::uint8_t index) const;
  Socket& At(std::uint8_t index);

 private:
  struct Member {
    Socket socket;
    bool ready;
  };
  std::vector<Member> members_;
};

}  // namespace kel::sock
