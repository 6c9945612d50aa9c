/*
 * Sends the backwards player's control POST over a blocking socket and reads back the reply body.
 * HttpPost connects, sends the head and then the body, and reads the status line and header lines
 * up to the empty one. It then takes one receive as the body. Every path after a successful
 * connect closes the socket.
 */
#include "http_post.h"

#include "ws_client.h"

namespace orvane {

std::string HttpPostHead(const std::string &route, size_t body_length)
{
    return "POST /" + route +
           " HTTP/1.1\r\n"
           "Accept: */*\r\n"
           "User-Agent:QuOr\r\n"
           "Content-Type:Application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body_length) +
           "\r\n"
           "Host:127.0.0.1:8088\r\n"
           "\r\n";
}

int HttpPost(BlockSocket &sock, const std::string &host, const std::string &port, const std::string &route,
             const std::string &body, std::string &reply)
{
    reply.clear();
    sock.Connect(host, port);
    if (sock.LastError() != 0) return -1;
    sock.SendString(HttpPostHead(route, body.size()));
    // The body is sent only if the head went out without error.
    if (sock.LastError() == 0) sock.SendString(body);
    if (sock.LastError() != 0) {
        sock.CloseSocket();
        return -1;
    }
    std::string line = TrimControl(sock.RecvTerminated(kHttpLineTimeoutMs, "\r\n"));
    if (sock.LastError() != 0) {
        sock.CloseSocket();
        return -1;
    }
    while (!line.empty()) {
        line = TrimControl(sock.RecvTerminated(kHttpLineTimeoutMs, "\r\n"));
        // A failed header line only ends this loop. The body read still follows and the answer is
        // 0.
        if (sock.LastError() != 0) break;
    }
    reply = sock.RecvPacket(kHttpBodyTimeoutMs);
    sock.CloseSocket();
    // Clears any error left by a timed-out header line or body read, so the next use of sock
    // starts clean. The -1 paths above leave the error for the caller.
    sock.ResetLastError();
    return 0;
}

}  // namespace orvane
