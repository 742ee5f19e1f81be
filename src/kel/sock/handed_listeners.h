// Listening sockets handed to the process ready-bound, kept by address and port until a server
// opens that address and port. A starter that binds the port itself and hands the socket over (the
// usual socket-activation environment: LISTEN_FDS descriptors from 3 on, for the process LISTEN_PID
// names) knows the port is the server's before the server runs, so nothing can take it between
// the choice and the bind. Without handed sockets every server binds its port itself, as always.
// A handed socket that no server can use is closed, so that no client waits in a backlog that
// nobody accepts from. Never throws.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "kel/sock/socket.h"

namespace kel::sock {

// The first descriptor a starter hands over; the others follow it.
inline constexpr int kFirstHandedDescriptor = 3;
// Most descriptors taken from the environment: more is not a starter's list.
inline constexpr int kMaxHandedDescriptors = 64;

// Keeps listener (a bound, listening socket) for the address and port it is bound to; a socket
// handed earlier for both is closed.
void HandListener(Socket listener);
// Closes and forgets the sockets handed for port, if no server has opened them yet.
void WithdrawHandedListener(std::uint16_t port);
// Takes the environment's sockets (LISTEN_FDS, for this process by LISTEN_PID) into the
// handed ones, marks them close-on-exec and removes the variables (LISTEN_FDNAMES too, also from
// what /proc shows of the start environment), so that no child program takes them for its own. A
// named descriptor that is no listening IPv4 TCP socket is closed, whatever it is. Variables that
// hand nothing to this process (another process id, a count that is no number from 1 to
// kMaxHandedDescriptors) take nothing, and every listening socket where a starter puts them is
// closed; other descriptors there are left alone, since nothing says they were handed. One log
// line says what was taken or closed, or why the variables were ignored. How many sockets were
// taken.
std::size_t AdoptStartersListeners();

// Opens a listener at address: the socket handed for its address and port (which then belongs
// to the caller), else a new socket bound there. A socket handed for the port at another address
// is closed first: it would serve where the server was not set to, and hold the port against the
// server's own bind. Both are logged under the server's module name. False when neither can be
// had; listener is then closed.
bool OpenListener(Socket& listener, const sockaddr_in& address, const char* server);

}  // namespace kel::sock
