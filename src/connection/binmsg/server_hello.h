// The server's half of the plain-text greeting that opens the binary protocol.
#pragma once

#include <string>

#include "connection/binmsg/client_socket.h"
#include "foundation/version_triple.h"

namespace vorlix::session_protocol {

// "qzDataServer V22.08 revision <own revision>, <notice>\r\n".
const std::string& serverBanner();
// Oldest client version accepted: 0.0.41650.
inline constexpr VersionTriple kMinimumClientVersion{0, 0, 41650};

// Sends the banner, reads the client's protocol line, checks it and accepts it with
// a frame of type 1 carrying the own version. Returns whether the client asked for
// the protocol extensions of API level 4 and later. Refusals throw QZIOException.
bool sendHelloMsg(ClientSocket& socket);
// The same with another greeting line (which must end with a line feed).
bool sendHelloMsg(ClientSocket& socket, const std::string& banner);

}  // namespace vorlix::session_protocol
