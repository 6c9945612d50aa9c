/*
 * Drives the client side of a WebSocket connection over a BlockSocket: the upgrade handshake,
 * exact reads of frame headers, and writes of unmasked binary frames. Header layout is left to the
 * ws_frame functions; this code adds the socket I/O around them. Each function answers the
 * socket's LastError or its own errno value, so a caller can check every step and stop at the
 * first non-zero result.
 */
#include "ws_client.h"

#include <errno.h>

#include <string>

#include "ws_frame.h"

namespace orvane {

const char kWsHandshakeKey[] = "Qm7xKe2Wd9LuRa4TzNc0Yh==";
const char kLiveRoute[] = "stream";
const char kRemotePlayRoute[] = "remoteplay";

namespace {

constexpr int kWriteWaitMs = 100;
constexpr int kMaxFailedWriteWaits = 50;

}  // namespace

std::string TrimControl(const std::string &s)
{
    // Both ends stop at bytes below 33, so spaces and control characters go; "\r\n" alone trims to
    // an empty string.
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) < 33) ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) < 33) --e;
    return s.substr(b, e - b);
}

int WebSocketHandshake(BlockSocket &sock, const std::string &route, int line_timeout_ms, std::string *reply)
{
    const std::string request = "GET /" + route +
                                " HTTP/1.1\r\n"
                                "Connection: Upgrade\r\n"
                                "Host: " +
                                sock.GetRemoteSinIP() + ":" + std::to_string(sock.GetRemoteSinPort()) +
                                "\r\n"
                                "Sec-WebSocket-Key: " +
                                kWsHandshakeKey +
                                "\r\n"
                                "Sec-WebSocket-Version: 13\r\n"
                                "Upgrade: websocket\r\n"
                                "\r\n";
    sock.SendString(request);
    // The reply is not read at all when the request could not be sent.
    if (sock.LastError() != 0) return sock.LastError();

    std::string text;
    std::string line = TrimControl(sock.RecvTerminated(line_timeout_ms, "\r\n"));
    // A failed first line leaves *reply untouched.
    if (sock.LastError() != 0) return sock.LastError();
    // A read error or time-out yields an empty line too and ends the head;
    // the error then decides the result.
    while (!line.empty()) {
        // The blank line that ends the head is not appended, so text holds only the header lines,
        // each re-terminated with CR LF.
        text += line;
        text += "\r\n";
        line = TrimControl(sock.RecvTerminated(line_timeout_ms, "\r\n"));
    }
    // After a mid-head error *reply still receives the lines read before it.
    if (reply) *reply = text;
    return sock.LastError();
}

int ReadExact(BlockSocket &sock, void *buf, size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t got = 0;
    while (got < n) {
        const size_t k = sock.RecvBuffer(p + got, n - got);
        if (sock.LastError() != 0) return sock.LastError();
        if (k == 0) return EIO;  // cannot happen without an error; never spin
        got += k;
    }
    return 0;
}

int ReadWebSocketHead(BlockSocket &sock, uint64_t &length, uint8_t &opcode)
{
    length = 0;
    // Sized for the longest header, so any size WsHeadSize answers fits.
    uint8_t raw[kWsMaxHeadSize];
    int err = ReadExact(sock, raw, 2);
    if (err != 0) return err;
    opcode = raw[0] & 0x0F;
    // The total size comes from byte 1 alone: a set mask bit with length7 126 gives 2 + 2 + 4 = 8
    // bytes.
    const size_t size = WsHeadSize(raw[0], raw[1]);
    if (size > 2) {
        err = ReadExact(sock, raw + 2, size - 2);
        if (err != 0) return err;
    }
    WsHead head;
    // On refusal the opcode has already been set from byte 0; only length is kept at 0.
    if (DecodeWsHead(raw, size, head) != 0 || head.length > kWsMaxPayload) return EMSGSIZE;
    length = head.length;
    return 0;
}

int WriteBuffer(BlockSocket &sock, const void *buf, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    size_t sent = 0;
    int failed_waits = 0;
    while (sent < n) {
        // Progress never resets failed_waits, so the limit counts every fruitless wait across the
        // whole write.
        if (failed_waits > kMaxFailedWriteWaits) {
            // The peer took nothing for five seconds: give up on it.
            sock.CloseSocket();
            const int err = sock.LastError();
            // The close error is answered once and cleared from the socket.
            sock.ResetLastError();
            return err != 0 ? err : ETIMEDOUT;
        }
        if (sock.CanWrite(kWriteWaitMs)) {
            // SendBuffer may take only part of the rest; the loop sends the remainder on the next
            // pass.
            sent += sock.SendBuffer(p + sent, n - sent);
            if (sock.LastError() != 0) return sock.LastError();
        } else {
            if (sock.LastError() != 0) return sock.LastError();
            ++failed_waits;
        }
    }
    return 0;
}

int WriteWebSocketHead(BlockSocket &sock, uint64_t length)
{
    uint8_t head[kWsMaxHeadSize];
    // The head buffer has the maximum header size, so a negative answer means the length itself
    // was refused.
    const int size = EncodeWsHead(head, sizeof head, length);
    if (size < 0) return EMSGSIZE;
    return WriteBuffer(sock, head, size_t(size));
}

int WriteSoup(BlockSocket &sock, const std::string &text, const void *data, size_t length)
{
    if (!data) length = 0;
    if (text.empty()) return WriteWebSocketHead(sock, 0);
    // The frame length covers text, its zero byte and the data: "play" with 100 bytes of data
    // gives 4 + 1 + 100 = 105.
    int err = WriteWebSocketHead(sock, uint64_t(text.size()) + 1 + length);
    if (err != 0) return err;
    // c_str() carries the terminating zero byte that goes with the text.
    err = WriteBuffer(sock, text.c_str(), text.size() + 1);
    // With no data, the frame ends after the zero byte.
    if (err != 0 || length == 0) return err;
    return WriteBuffer(sock, data, length);
}

}  // namespace orvane
