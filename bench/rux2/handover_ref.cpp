// handover_ref: a plain UDP ping-pong of 64-byte datagrams whose ends hand
// every datagram from a read thread to a worker thread, as a RUX stream's read
// thread hands its packets to the stream's worker, which answers. It has none
// of the streams' code: what its round trips show beside TCP_NODELAY's is what
// the machine does to such hand-overs.
//
//   handover_ref echo IP PORT AWAKE_US [threads]
//   handover_ref ping IP PORT COUNT AWAKE_US [threads]
//
// AWAKE_US: before sleeping, each thread waits awake for its next piece up to
// this long, yielding its CPU at every look, and not at all after a gap of
// more than twice that (RUX's read threads and workers wait 150 us); 0 always
// sleeps. threads 1 (the default) hands over; 0 answers on the read thread.
// The ping prints "HANDOVER n=.. p50_us=.. p99_us=..". Both ends stop after
// 60 s; the echo also once the ping is done (a datagram of one byte).

#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class AwakeWait {
public:
    explicit AwakeWait(std::chrono::microseconds limit) : limit_(limit) {}
    template <class Ready>
    bool Wait(Ready ready)
    {
        idle_ = Clock::now();
        if (limit_.count() == 0 || lastGap_ > 2 * limit_) return false;
        while (!ready()) {
            if (Clock::now() >= idle_ + limit_) return false;
            sched_yield();
        }
        lastGap_ = Clock::now() - idle_;
        return true;
    }
    void Woke() { lastGap_ = Clock::now() - idle_; }

private:
    std::chrono::microseconds limit_;
    Clock::time_point idle_;
    Clock::duration lastGap_ = std::chrono::hours(1);
};

struct Datagram {
    char data[64];
    int len;
    sockaddr_in from;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr,
                "usage: handover_ref echo IP PORT AWAKE_US [threads] | ping IP PORT COUNT AWAKE_US [threads]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const bool ping = mode == "ping";
    if (!ping && mode != "echo") return 2;
    if (ping && argc < 6) return 2;
    const int count = ping ? atoi(argv[4]) : 0;
    const std::chrono::microseconds limit(atoi(argv[ping ? 5 : 4]));
    const int at = ping ? 6 : 5;
    const bool handOver = argc <= at || atoi(argv[at]) != 0;
    if (ping && (count < 1 || count > 1000000)) return 2;

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(atoi(argv[3])));
    if (fd < 0 || inet_pton(AF_INET, argv[2], &addr.sin_addr) != 1) return 1;
    if (ping ? connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))
             : bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr))) {
        perror("handover_ref");
        return 1;
    }

    std::atomic<bool> done{false};
    std::vector<double> rtts;
    rtts.reserve(static_cast<size_t>(count));
    Clock::time_point sentAt;
    char out[64];
    memset(out, 'p', sizeof(out));
    // The answer: the echo sends the datagram back, the ping times it and sends the next.
    auto answer = [&](const Datagram &d) {
        if (!ping) {
            if (d.len == 1) done = true;
            sendto(fd, d.data, static_cast<size_t>(d.len), 0, reinterpret_cast<const sockaddr *>(&d.from),
                   sizeof(d.from));
            return;
        }
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt).count());
        if (static_cast<int>(rtts.size()) >= count) {
            done = true;
            return;
        }
        sentAt = Clock::now();
        send(fd, out, sizeof(out), 0);
    };

    // The hand-over: a queue and the worker's wake-up when it sleeps.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Datagram> queue;
    std::atomic<int> queued{0};
    bool sleeping = false;
    std::thread worker;
    if (handOver) {
        worker = std::thread([&] {
            AwakeWait awake(limit);
            std::vector<Datagram> run;
            while (!done) {
                if (queued.load() == 0) {
                    if (!awake.Wait([&] { return queued.load() != 0 || done; })) {
                        std::unique_lock<std::mutex> g(m);
                        sleeping = true;
                        cv.wait_for(g, std::chrono::milliseconds(100), [&] { return queued.load() != 0 || done; });
                        sleeping = false;
                        g.unlock();
                        awake.Woke();
                    }
                    continue;
                }
                {
                    std::lock_guard<std::mutex> g(m);
                    run.swap(queue);
                    queued = 0;
                }
                for (const Datagram &d : run) answer(d);
                run.clear();
            }
        });
    }

    if (ping) {
        sentAt = Clock::now();
        send(fd, out, sizeof(out), 0);
    }
    const auto end = Clock::now() + std::chrono::seconds(60);
    AwakeWait awake(limit);
    pollfd p{fd, POLLIN, 0};
    while (!done && Clock::now() < end) {
        if (!awake.Wait([&] { return poll(&p, 1, 0) > 0 || done; })) {
            poll(&p, 1, 100);
            awake.Woke();
        }
        Datagram d;
        socklen_t fromLen = sizeof(d.from);
        ssize_t n = recvfrom(fd, d.data, sizeof(d.data), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&d.from), &fromLen);
        if (n <= 0) continue;
        d.len = static_cast<int>(n);
        if (!handOver) {
            answer(d);
            continue;
        }
        bool wake;
        {
            std::lock_guard<std::mutex> g(m);
            queue.push_back(d);
            queued = 1;
            wake = sleeping;
        }
        if (wake) cv.notify_one();
    }
    if (ping) send(fd, "x", 1, 0);  // ends the echo
    if (handOver) {
        {
            std::lock_guard<std::mutex> g(m);  // not between the worker's look and its wait
            done = true;
        }
        cv.notify_all();
        worker.join();
    }
    close(fd);
    if (!ping) return 0;
    if (rtts.empty()) return 1;
    std::sort(rtts.begin(), rtts.end());
    printf("HANDOVER n=%zu p50_us=%.1f p99_us=%.1f\n", rtts.size(), rtts[rtts.size() / 2],
           rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]);
    return static_cast<int>(rtts.size()) == count ? 0 : 1;
}
