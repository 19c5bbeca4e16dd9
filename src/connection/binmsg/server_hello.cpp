/*
 * Runs the server's side of the text greeting: banner out, one client line in, then either an
 * accept frame with the own version or an exception. The client line is checked in steps, first
 * its form, then the presence of a revision, then the version, so that each refusal has its own
 * message. Nothing is sent to the client after the banner unless all three checks pass.
 */
#include "connection/binmsg/server_hello.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "connection/binmsg/escape_text.h"
#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix::session_protocol {

namespace {

// The revision group is optional so that a line without one still matches and can be refused as
// coming from an old client instead of as unknown text.
const boost::regex& clientLinePattern() {
  static const boost::regex pattern("proto bin(?<V> v4)?(?: r(?<R>[0-9]+))?");
  return pattern;
}

// Keeps the low 16 bits, low byte first: 35048 is 0x88E8 and goes out as E8 88.
void appendU16(std::vector<uint8_t>& payload, uint64_t value) {
  payload.push_back(static_cast<uint8_t>(value));
  payload.push_back(static_cast<uint8_t>(value >> 8));
}

}  // namespace

const std::string& serverBanner() {
  static const std::string banner = std::string("qzDataServer V") + kVersionShort + " revision " +
                                    std::to_string(VersionTriple::current.toRevision()) +
                                    ", vorlix binary session protocol\r\n";
  return banner;
}

bool sendHelloMsg(ClientSocket& socket) { return sendHelloMsg(socket, serverBanner()); }

bool sendHelloMsg(ClientSocket& socket, const std::string& banner) {
  socket.transfer(reinterpret_cast<const uint8_t*>(banner.data()), banner.size());
  // The banner must be out before the read; a client that waits for it before answering would
  // otherwise leave both sides waiting.
  socket.flush();

  const std::string line = socket.readLine();
  // The escaped text is for the log and the exception; the pattern is matched against the line as
  // received.
  const std::string shown = escapeControlCharacters(line);
  VORLIX_LOG(debug) << "Binary protocol handshake client reply: '" << shown << "', length=" << line.size();

  boost::smatch match;
  if (!boost::regex_match(line, match, clientLinePattern())) {
    VORLIX_THROW(QZIOException("Unknown client reply in binary protocol handshake: " + shown));
  }
  if (!match["R"].matched) {
    VORLIX_THROW(QZIOException(
        "Client reply in binary protocol handshake does not contain revision number. Client is too old, min v" +
        kMinimumClientVersion.toString() + " required."));
  }
  // The number is a packed version, so r41650 reads as 0.0.41650, the oldest one accepted.
  const auto packed = boost::lexical_cast<uint32_t>(match["R"].str());
  const VersionTriple client = VersionTriple::fromPacked(packed);
  if (client < kMinimumClientVersion) {
    VORLIX_THROW(QZIOException("Client version " + client.toString() + " is too old, min " +
                               kMinimumClientVersion.toString() + " required."));
  }
  const bool extensions = match["V"].matched;
  if (extensions) {
    VORLIX_LOG(status) << "Client version " << client.toString() << ". Enabled protocol extensions for qzAPI v4+";
  } else {
    VORLIX_LOG(status) << "Client version " << client.toString() << ". Using basic protocol for qzAPI v1";
  }

  auto& payload = socket.scratchPayload();
  // The scratch buffer belongs to the socket and may hold an earlier payload, which would
  // otherwise go out ahead of the version.
  payload.clear();
  appendU16(payload, VersionTriple::current.major);
  appendU16(payload, VersionTriple::current.minor);
  appendU16(payload, VersionTriple::current.build);
  socket.transfer(MessageType::HelloAccepted, 0);
  socket.flush();
  return extensions;
}

}  // namespace vorlix::session_protocol
