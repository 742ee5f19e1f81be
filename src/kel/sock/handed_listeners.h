// Listening sockets handed to the process ready-bound, kept by port until a server opens that
// port. A starter that binds the port itself and hands the socket over (the usual
// socket-activation environment: LISTEN_FDS descriptors from 3 on, for the process LISTEN_PID
// names) knows the port is the server's before the server runs, so nothing can take it between
// the choice and the bind. Without handed sockets every server binds its port itself, as always.
// Never throws; a handed descriptor that is not a listening IPv4 TCP socket is left alone.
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

// Keeps listener (a bound, listening socket) for the port it is bound to; a socket handed
// earlier for that port is closed.
void HandListener(Socket listener);
// Closes and forgets the socket handed for port, if no server has opened it yet.
void WithdrawHandedListener(std::uint16_t port);
// Takes the environment's sockets (LISTEN_FDS, for this process by LISTEN_PID) into the
// handed ones, marks them close-on-exec and removes the variables, so that no child program
// takes them for its own. How many were taken.
std::size_t AdoptStartersListeners();

// Opens a listener at address: the socket handed for its port (which then belongs to the
// caller), else a new socket bound there. False when neither can be had; listener is then closed.
bool OpenListener(Socket& listener, const sockaddr_in& address);

}  // namespace kel::sock
