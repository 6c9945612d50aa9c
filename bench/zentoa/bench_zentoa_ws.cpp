// WebSocketSend and WebSocketRecv of 64 KiB binary frames with a node-ws
// peer, next to plain TCP writes and reads of the same bytes with a node
// peer in the same run (node on both sides of the comparison).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "peer_process.h"
#include "cross_log.h"
#include "websocket.h"

namespace {

// Measures how fast 64 KiB binary frames go through the WebSocket client API compared with plain
// TCP sockets, with one node peer serving both sides. main starts the peer, takes the WebSocket
// and TCP ports from its output, then runs three rounds of wsSend, tcpSend, wsRecv and tcpRecv in
// that order. Each transfer opens its own loopback connection, moves kTotal bytes, closes it, and
// returns elapsed seconds or -1 on any failure. main turns the seconds into MiB/s and a ratio per
// direction.
constexpr size_t kFrame = 64 * 1024;
constexpr int kFrames = 8000;  // 500 MiB each way
// kTotal is 65536 * 8000 = 524,288,000 bytes; it is told to the peer in the resource or header,
// and each transfer checks the byte count against it.
constexpr size_t kTotal = kFrame * kFrames;

// Seconds as a double on the monotonic clock, so wall-clock jumps cannot skew a timing.
double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns a loopback stream socket, or -1 after closing the socket when connect fails.
int tcpConnect(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may write fewer bytes than asked, so it loops until all n are out. MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE; an error or a zero write gives false.
bool sendAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0) return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Timing stops only after the peer's reply, so it covers the peer having received every byte, not
// just the local buffers filling.
double wsSend(unsigned short port)
{
    std::string res = "sink?bytes=" + std::to_string(kTotal);
    WebSocket_s *ws = WebSocket("127.0.0.1", port, res.c_str());
    if (ws == nullptr || WebSocketConnect(ws, 10) != 0) return -1;
    std::vector<char> frame(kFrame, 0x5a);
    std::vector<unsigned char> buf(1 << 16);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i)
        if (WebSocketSend(ws, WS_BINARY_FRAME, frame.data(), kFrame) != 0) return -1;
    unsigned char *payload = nullptr;
    wsFrameType type;
    int n = WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload);  // the peer's count
    double t = since(t0);
    // The reply is the peer's byte count as text; any count other than kTotal, or no payload,
    // marks the run failed.
    if (n <= 0 || std::stoull(std::string(reinterpret_cast<char *>(payload), static_cast<size_t>(n))) != kTotal) t = -1;
    WebSocketClose(&ws);
    return t;
}

// Counts payload bytes until kTotal arrive; calls that leave payload null add nothing, and a
// negative return ends the loop early, giving -1.
double wsRecv(unsigned short port)
{
    std::string res = "source?n=" + std::to_string(kFrames) + "&size=" + std::to_string(kFrame);
    WebSocket_s *ws = WebSocket("127.0.0.1", port, res.c_str());
    if (ws == nullptr || WebSocketConnect(ws, 10) != 0) return -1;
    std::vector<unsigned char> buf(1 << 20);
    size_t got = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < kTotal) {
        unsigned char *payload = nullptr;
        wsFrameType type;
        int n = WebSocketRecv(ws, &type, buf.data(), buf.size(), &payload);
        if (n < 0) break;
        if (payload != nullptr) got += static_cast<size_t>(n);
    }
    double t = since(t0);
    WebSocketClose(&ws);
    return got == kTotal ? t : -1;
}

// The peer reads a "SINK <bytes>" line first; the 3-byte reply, awaited with MSG_WAITALL, ends the
// timing, and only its length is checked.
double tcpSend(unsigned short port)
{
    int fd = tcpConnect(port);
    std::string head = "SINK " + std::to_string(kTotal) + "\n";
    if (fd < 0 || !sendAll(fd, head.data(), head.size())) return -1;
    std::vector<char> frame(kFrame, 0x5a);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i)
        if (!sendAll(fd, frame.data(), kFrame)) return -1;
    char ok[3];
    ssize_t n = recv(fd, ok, sizeof ok, MSG_WAITALL);
    double t = since(t0);
    close(fd);
    return n == 3 ? t : -1;
}

// recv returns any amount up to the buffer size, so bytes are summed until kTotal; zero (peer
// closed) or an error stops short and gives -1.
double tcpRecv(unsigned short port)
{
    int fd = tcpConnect(port);
    std::string head = "SOURCE " + std::to_string(kTotal) + "\n";
    if (fd < 0 || !sendAll(fd, head.data(), head.size())) return -1;
    std::vector<char> buf(kFrame);
    size_t got = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (got < kTotal) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    double t = since(t0);
    close(fd);
    return got == kTotal ? t : -1;
}

}  // namespace

int main()
{
    SetDebugLevel(0);
    zt::PeerProcess peer;
    if (!peer.StartNode(ZT_BENCH_DIR "/ws_bench_peer.js")) {
        fprintf(stderr, "bench_zentoa_ws: peer: %s\n", peer.error().c_str());
        return 1;
    }
    // The peer prints "WSPORT TCPPORT"; PeerProcess read the first number.
    unsigned short wsPort = peer.port();
    unsigned short tcpPort = 0;
    {
        std::ifstream in(peer.stdoutPath());
        std::string a, b;
        in >> a >> b;
        tcpPort = static_cast<unsigned short>(std::stoi(b));
    }
    // kTotal in MiB, 500.0; dividing it by seconds gives MiB/s.
    double mib = static_cast<double>(kTotal) / (1024.0 * 1024.0);
    for (int round = 0; round < 3; ++round) {
        double ws = wsSend(wsPort), tcp = tcpSend(tcpPort);
        double wr = wsRecv(wsPort), tr = tcpRecv(tcpPort);
        // A single failed transfer in any round ends the program with status 1, before that round
        // prints anything.
        if (ws <= 0 || tcp <= 0 || wr <= 0 || tr <= 0) {
            fprintf(stderr, "bench_zentoa_ws: a transfer failed\n");
            return 1;
        }
        printf("run %d, %d frames of %zu bytes:\n", round + 1, kFrames, kFrame);
        // The ratio is the TCP time over the WebSocket time, which equals WebSocket MiB/s over TCP
        // MiB/s: WebSocket 1.0 s and TCP 0.8 s print 500 and 625 MiB/s and ratio 0.80.
        printf("  WebSocketSend to node-ws   %7.0f MiB/s | plain TCP writes to node %7.0f MiB/s | ratio %.2f\n",
               mib / ws, mib / tcp, tcp / ws);
        printf("  WebSocketRecv from node-ws %7.0f MiB/s | plain TCP reads from node %7.0f MiB/s | ratio %.2f\n",
               mib / wr, mib / tr, tr / wr);
    }
    return 0;
}
