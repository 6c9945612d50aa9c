// Live push throughput: 64 KiB video frames pushed into a /stream session
// (JSON header text frame + binary payload frame each) and drained by a
// loopback reader, against the same payload bytes sent over a plain TCP
// loopback connection in the same run. The server takes the service's own
// settings (MIRELO_LISTEN_ADDR): the reader connects to the address it
// listens on and names it in its Host header, as a browser of this host does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "P2PSDKDevice.h"
#include "ServiceSettings.h"
#include "WSServer.h"

namespace {

constexpr size_t kFrame = 64 * 1024;
constexpr int kFrames = 4000;  // 250 MiB

struct KeepSession : P2PSDKDevice {
    void *OnAttachStream(void *context, int, int) override
    {
        session = static_cast<WSSession *>(static_cast<StreamAttachContext *>(context)->p2);
        return nullptr;
    }
    std::atomic<WSSession *> session{nullptr};
};

// addr empty: the loopback address.
int connectTo(unsigned port, const std::string &addr = {})
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!addr.empty() && inet_pton(AF_INET, addr.c_str(), &a.sin_addr) != 1) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Drains the socket until the peer closes; answers the bytes read.
size_t drain(int fd)
{
    std::vector<char> buf(1 << 20);
    size_t total = 0;
    for (;;) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return total;
        total += (size_t)n;
    }
}

double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double benchWebSocket(size_t *bytes)
{
    KeepSession dev;
    const ServiceSettings settings = ServiceSettings::fromEnvironment();
    WSServer server(settings);
    if (!server.WSInit(&dev, 0)) return -1;
    // Listening on every address (0.0.0.0), the server is reached on loopback.
    const std::string addr = settings.listenAddress == "0.0.0.0" ? "127.0.0.1" : settings.listenAddress;
    int fd = connectTo(server.Port(), addr);
    if (fd < 0) return -1;
    std::string req = "GET /stream HTTP/1.1\r\nHost: " + addr + ":" + std::to_string(server.Port()) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    send(fd, req.data(), req.size(), 0);
    char answer[512];
    ssize_t got = recv(fd, answer, sizeof answer - 1, 0);
    if (got <= 0 || strncmp(answer, "HTTP/1.1 101", 12) != 0) {
        answer[got > 0 ? got : 0] = 0;
        fprintf(stderr, "bench_ws_push: the upgrade was refused: %s\n", answer);
        close(fd);
        return -1;
    }
    std::string attach = "{\"dev_id\":\"b\",\"channel\":\"1\"}";
    std::string frame = "\x81";
    frame += (char)attach.size();
    frame += attach;
    send(fd, frame.data(), frame.size(), 0);
    for (int i = 0; i < 2000 && !dev.session; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    WSSession *s = dev.session;
    if (!s) return -1;
    std::thread reader([&] { *bytes = drain(fd); });
    std::vector<uint8_t> payload(kFrame, 0x5A);
    auto t0 = std::chrono::steady_clock::now();
    // A producer that loses nothing: each frame waits for room in the
    // session's send queue, which its thread empties as the reader reads.
    for (int i = 0; i < kFrames; ++i) {
        s->WaitForSendRoom(kFrame + 1024, 10000);
        s->do_WSOnStream(payload.data(), kFrame, 2, i, 0, 1920, 1080, "H264", 25, 0, 0, "UNKNOWN");
    }
    for (int i = 0; i < 10000 && s->SendStats().queuedBytes > 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (s->SendStats().videoDropped > 0)
        fprintf(stderr, "bench_ws_push: %llu frames were dropped\n", (unsigned long long)s->SendStats().videoDropped);
    s->Stop();  // the session closes its socket; the reader sees the end
    reader.join();
    double t = seconds(t0);
    close(fd);
    return t;
}

double benchPlainTcp(size_t *bytes)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    int cfd = connectTo(ntohs(a.sin_port));
    int sfd = accept(lfd, nullptr, nullptr);
    std::thread reader([&] { *bytes = drain(cfd); });
    std::vector<uint8_t> payload(kFrame, 0x5A);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) {
        size_t sent = 0;
        while (sent < kFrame) {
            ssize_t n = send(sfd, payload.data() + sent, kFrame - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += (size_t)n;
        }
    }
    shutdown(sfd, SHUT_WR);
    reader.join();
    double t = seconds(t0);
    close(sfd);
    close(cfd);
    close(lfd);
    return t;
}

}  // namespace

int main()
{
    size_t wsBytes = 0, tcpBytes = 0;
    double ws = benchWebSocket(&wsBytes);
    double tcp = benchPlainTcp(&tcpBytes);
    if (ws <= 0 || tcp <= 0) {
        fprintf(stderr, "bench_ws_push: setup failed\n");
        return 1;
    }
    double payloadMiB = (double)kFrames * kFrame / (1024.0 * 1024.0);
    double wsRate = payloadMiB / ws, tcpRate = payloadMiB / tcp;
    printf("live push, %d frames of %zu bytes: %.0f MiB/s payload (%zu bytes on the wire)\n", kFrames, kFrame, wsRate,
           wsBytes);
    printf("reference, plain TCP loopback:   %.0f MiB/s (%zu bytes)\n", tcpRate, tcpBytes);
    printf("ratio: %.2f\n", wsRate / tcpRate);
    return 0;
}
