// Reading binary frames the way the stream clients do (header, then the
// payload with ReadExact through the blocking socket), against a plain
// blocking recv(MSG_WAITALL) of the same bytes from the same kind of sender.
// Both run over loopback in the same process, one after the other, a few
// times each; the best run of each side counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "block_socket.h"
#include "ws_client.h"
#include "ws_frame.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kPayload = 128 * 1024;  // a large video frame
constexpr int kFrames = 8000;
// Each side runs kRuns times and only its shortest elapsed time counts, which dampens scheduler
// noise on loopback.
constexpr int kRuns = 5;

// A loopback listener; Serve writes kFrames framed payloads to one client.
struct Sender {
    int lfd = -1;
    int port = 0;
    Sender()
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(lfd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(lfd, 4) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            perror("listen");
            _exit(1);
        }
        port = ntohs(a.sin_port);
    }
    ~Sender() { close(lfd); }
    // The returned thread blocks in accept until the client connects, and it uses this object, so
    // the caller must join it before the Sender is destroyed.
    std::thread Serve()
    {
        return std::thread([this] {
            const int fd = accept(lfd, nullptr, nullptr);
            // The head is encoded at the front and then shifted right so that it ends exactly
            // where the 0x5A payload starts; p..p+n is then one contiguous frame.
            std::vector<uint8_t> frame(orvane::kWsMaxHeadSize + kPayload, 0x5A);
            const int head = orvane::EncodeWsHead(frame.data(), orvane::kWsMaxHeadSize, kPayload);
            std::copy(frame.begin(), frame.begin() + head, frame.begin() + orvane::kWsMaxHeadSize - head);
            const uint8_t *p = frame.data() + orvane::kWsMaxHeadSize - head;
            const size_t n = size_t(head) + kPayload;
            // Partial sends are resumed at off; a failed send closes the socket, so the reader's
            // next read fails and the process exits.
            for (int i = 0; i < kFrames; ++i)
                for (size_t off = 0; off < n;) {
                    const ssize_t k = send(fd, p + off, n - off, MSG_NOSIGNAL);
                    if (k <= 0) {
                        close(fd);
                        return;
                    }
                    off += size_t(k);
                }
            close(fd);
        });
    }
};

double RunClient()
{
    Sender s;
    std::thread t = s.Serve();
    orvane::BlockSocket sock;
    // Connecting before the sender thread reaches accept works because the listener already has a
    // backlog of 4.
    sock.Connect("127.0.0.1", std::to_string(s.port));
    std::vector<uint8_t> buf(kPayload);
    // The clock starts after connect, so set-up is excluded and only reading the frames is timed.
    const auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        uint64_t len = 0;
        uint8_t op = 0;
        // Only the length is checked against kPayload; the opcode is read but ignored.
        if (orvane::ReadWebSocketHead(sock, len, op) != 0 || len != kPayload ||
            orvane::ReadExact(sock, buf.data(), len) != 0) {
            std::fprintf(stderr, "client read failed at frame %d\n", i);
            _exit(1);
        }
    }
    // The time is taken before the join, so waiting for the sender thread to exit is not counted.
    const double s_elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    t.join();
    return s_elapsed;
}

double RunReference()
{
    Sender s;
    std::thread t = s.Serve();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(s.port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) _exit(1);
    std::vector<uint8_t> buf(kPayload);
    const auto t0 = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        // The fixed 10-byte head read relies on a 128 KiB payload using the 2-byte head plus the
        // 8-byte extended length.
        uint8_t head[10];
        if (recv(fd, head, 10, MSG_WAITALL) != 10 || recv(fd, buf.data(), kPayload, MSG_WAITALL) != ssize_t(kPayload)) {
            std::fprintf(stderr, "reference read failed at frame %d\n", i);
            _exit(1);
        }
    }
    const double s_elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    close(fd);
    t.join();
    return s_elapsed;
}

}  // namespace

int main()
{
    // 1e9 seconds is a starting value that any real run beats.
    double best_client = 1e9, best_ref = 1e9;
    for (int r = 0; r < kRuns; ++r) {  // the two sides take turns
        best_client = std::min(best_client, RunClient());
        best_ref = std::min(best_ref, RunReference());
    }
    const double mib = double(kFrames) * double(kPayload) / (1024.0 * 1024.0);
    std::printf("orvane ws frame reads: %.0f MiB/s (%d frames of %zu bytes)\n", mib / best_client, kFrames, kPayload);
    std::printf("reference recv(MSG_WAITALL): %.0f MiB/s\n", mib / best_ref);
    // The ratio is client throughput over reference throughput; for example, client 2.0 s and
    // reference 1.6 s give 0.80, so values below 1 mean the client reads are slower.
    std::printf("ratio: %.2f\n", best_ref / best_client);
    return 0;
}
