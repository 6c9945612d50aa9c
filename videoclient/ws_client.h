#ifndef ORVANE_WS_CLIENT_H
#define ORVANE_WS_CLIENT_H

// The WebSocket client side the stream clients speak to the local service:
// the opening handshake, reading frame headers and payloads, and writing
// unmasked binary frames. Every call answers the socket's error code (0 = no
// error); callers end their session on anything else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "block_socket.h"

namespace orvane {

// The fixed key every handshake sends; the service does not check it.
extern const char kWsHandshakeKey[];

// Routes of the service's stream servers.
extern const char kLiveRoute[];
extern const char kRemotePlayRoute[];

// Per-line reply time-outs of the handshake.
constexpr int kStreamLineTimeoutMs = 5000;     // live and remote-play streams
constexpr int kBackPlayLineTimeoutMs = 20000;  // backwards-play connection

// Removes characters below 33 at both ends.
std::string TrimControl(const std::string &s);

// Sends the upgrade request for /route on a connected socket and reads the
// reply head up to its empty line. The status and headers are not examined:
// any reply ended by an empty line succeeds. The trimmed reply lines, each
// followed by CR LF, go to *reply when given.
int WebSocketHandshake(BlockSocket &sock, const std::string &route, int line_timeout_ms, std::string *reply = nullptr);

// Reads one frame header. A masked frame's key is read and dropped. A length
// above kWsMaxPayload (or with the top bit set) is refused with EMSGSIZE and
// length 0.
int ReadWebSocketHead(BlockSocket &sock, uint64_t &length, uint8_t &opcode);

// Receives exactly n bytes into buf, bounded by the socket's receive time-out
// for each receive.
int ReadExact(BlockSocket &sock, void *buf, size_t n);

// Writes the header of an unmasked binary frame.
int WriteWebSocketHead(BlockSocket &sock, uint64_t length);

// Sends n bytes, waiting up to 100 ms at a time for the socket to take them.
// After 51 waits in which it took nothing the socket is closed and ETIMEDOUT
// answered.
int WriteBuffer(BlockSocket &sock, const void *buf, size_t n);

// Sends text followed by one zero byte and then data[0..length) as one
// binary frame; an empty text sends an empty frame and no data.
int WriteSoup(BlockSocket &sock, const std::string &text, const void *data, size_t length);

}  // namespace orvane

#endif
