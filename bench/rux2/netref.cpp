// netref: the reference transfers the RUX2 benchmark compares against, on the
// same link in the same run.
//
//   netref tcp-recv PORT [BUF]                netref tcp-send IP PORT SECONDS [CC [BUF]]
//   netref udp-recv PORT SECONDS              netref udp-send IP PORT SECONDS SIZE [gso]
//   netref udt-recv PORT                      netref udt-send IP PORT SECONDS
//   netref udp-forward PORT TO_IP TO_PORT SECONDS
//   netref tcp-echo PORT                      netref tcp-ping IP PORT COUNT
//
// Receivers print "RECV bytes=N seconds=S rate=R cpu_s=C"; senders print
// "SEND bytes=N seconds=S cpu_s=C"; a UDT end that fails prints "UDTFAIL
// step=.. error=..". tcp-ping prints "PING p50_us=.. p99_us=..".
// Without BUF the TCP ends leave their buffers to the kernel's autotuning,
// bounded by tcp_wmem and tcp_rmem; with it both ends ask for BUF bytes of
// send and receive buffer (forced past net.core's limits), set before the
// connection so the window scale covers it. Each TCP end names its buffer
// as the kernel reports it at the end (twice what was asked: the kernel's
// own overhead) and its namespace's limits (min, default, max): the sender
// on its SEND line ("sndbuf=.. tcp_wmem=.."), the receiver on a line
// "TCPBUF rcvbuf=.. tcp_rmem=..".
// The TCP sender uses the congestion control CC when given (cubic, bbr...),
// else its namespace's default, and names the one the kernel reports for its
// socket ("cc=..") next to the namespace's default ("default_cc=..", from
// /proc/sys/net/ipv4/tcp_congestion_control as read inside the namespace);
// when the kernel refuses CC it prints "NOCC want=CC error=.. available=.."
// and exits 3. Its ping sets TCP_NODELAY. The UDP sender hands the kernel 64
// datagrams of SIZE bytes per sendmmsg call (with gso, 8 messages of 63 such
// datagrams each, cut by the kernel: UDP_SEGMENT), and the receiver takes 64
// per recvmmsg, to show what the link and kernel can carry.

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#ifdef HAVE_UDT
#include <udt/udt.h>
#endif

using Clock = std::chrono::steady_clock;

namespace {

double Cpu()
{
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

sockaddr_in Addr(const char *ip, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (ip == nullptr) {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        inet_pton(AF_INET, ip, &a.sin_addr);
    }
    return a;
}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void Recv(uint64_t bytes, double seconds, double cpu0)
{
    printf("RECV bytes=%llu seconds=%.3f rate=%.2f cpu_s=%.3f\n", static_cast<unsigned long long>(bytes), seconds,
           seconds > 0 ? static_cast<double>(bytes) / 1048576.0 / seconds : 0.0, Cpu() - cpu0);
    fflush(stdout);
}

// A socket buffer beyond the system's limits (root), so a burst is not cut
// by the default buffer; the plain option where FORCE is refused.
void BigBuffer(int s, int force, int plain, int bytes = 8 << 20)
{
    if (setsockopt(s, SOL_SOCKET, force, &bytes, sizeof(bytes)) != 0)
        setsockopt(s, SOL_SOCKET, plain, &bytes, sizeof(bytes));
}

// Send and receive buffers of bytes each, or the kernel's autotuning (0).
void PathBuffers(int s, int bytes)
{
    if (bytes <= 0) return;
    BigBuffer(s, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
    BigBuffer(s, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
}

int BufferSize(int s, int option)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(s, SOL_SOCKET, option, &v, &len);
    return v;
}

// Accepted connections take the listening socket's buffers.
int TcpListen(int port, int buffers = 0)
{
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    PathBuffers(l, buffers);
    sockaddr_in a = Addr(nullptr, port);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(l, 4) != 0) return -1;
    printf("READY\n");
    fflush(stdout);
    return l;
}

// One line of a file of /proc, without its line end ("?" when unreadable).
std::string ProcLine(const char *path)
{
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) return "?";
    for (char &c : line) {
        if (c == ' ' || c == '\t') c = ',';
    }
    return line;
}

int TcpConnect(const char *ip, int port, const char *cc = nullptr, int buffers = 0)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    PathBuffers(s, buffers);
    if (cc != nullptr && setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, cc, static_cast<socklen_t>(strlen(cc))) != 0) {
        // Usually a module that is not built or not loaded (the kernel loads
        // one on demand only for a caller with CAP_NET_ADMIN).
        printf("NOCC want=%s error=%s available=%s\n", cc, strerror(errno),
               ProcLine("/proc/sys/net/ipv4/tcp_available_congestion_control").c_str());
        fflush(stdout);
        close(s);
        return -3;
    }
    sockaddr_in a = Addr(ip, port);
    for (int i = 0; i < 100; ++i) {
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) return s;
        usleep(50000);
    }
    close(s);
    return -1;
}

int TcpRecv(int port, int buffers)
{
    int l = TcpListen(port, buffers);
    if (l < 0) return 1;
    int c = accept(l, nullptr, nullptr);
    std::vector<char> buf(1 << 20);
    uint64_t bytes = 0;
    double cpu0 = Cpu();
    Clock::time_point first;
    for (;;) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (bytes == 0) first = Clock::now();
        bytes += static_cast<uint64_t>(n);
    }
    printf("TCPBUF rcvbuf=%d tcp_rmem=%s\n", BufferSize(c, SO_RCVBUF), ProcLine("/proc/sys/net/ipv4/tcp_rmem").c_str());
    Recv(bytes, bytes > 0 ? Since(first) : 0, cpu0);
    return 0;
}

int TcpSend(const char *ip, int port, double seconds, const char *cc, int buffers)
{
    int s = TcpConnect(ip, port, cc, buffers);
    if (s < 0) return s == -3 ? 3 : 1;
    char used[32] = "?";
    socklen_t ul = sizeof(used) - 1;
    getsockopt(s, IPPROTO_TCP, TCP_CONGESTION, used, &ul);
    used[ul < sizeof(used) ? ul : sizeof(used) - 1] = '\0';
    std::vector<char> buf(65536, 'x');
    uint64_t bytes = 0;
    double cpu0 = Cpu();
    auto t0 = Clock::now();
    while (Since(t0) < seconds) {
        ssize_t n = send(s, buf.data(), buf.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        bytes += static_cast<uint64_t>(n);
    }
    int sndbuf = BufferSize(s, SO_SNDBUF);
    close(s);
    printf("SEND bytes=%llu seconds=%.3f cpu_s=%.3f cc=%s default_cc=%s sndbuf=%d tcp_wmem=%s\n",
           static_cast<unsigned long long>(bytes), Since(t0), Cpu() - cpu0, used,
           ProcLine("/proc/sys/net/ipv4/tcp_congestion_control").c_str(), sndbuf,
           ProcLine("/proc/sys/net/ipv4/tcp_wmem").c_str());
    return 0;
}

// A UDP socket with a large receive buffer bound to port, "READY" printed;
// -1 when the bind fails.
int ListeningUdp(int port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    BigBuffer(s, SO_RCVBUFFORCE, SO_RCVBUF);
    sockaddr_in a = Addr(nullptr, port);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    printf("READY\n");
    fflush(stdout);
    return s;
}

// Up to batch datagrams into buf, 2048 bytes a slot, without waiting.
int RecvBatch(int s, std::vector<char> &buf, struct iovec *iov, struct mmsghdr *msgs, int batch)
{
    memset(msgs, 0, sizeof(*msgs) * static_cast<size_t>(batch));
    for (int i = 0; i < batch; ++i) {
        iov[i] = {buf.data() + i * 2048, 2048};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    return recvmmsg(s, msgs, static_cast<unsigned>(batch), MSG_DONTWAIT, nullptr);
}

int UdpRecv(int port, double seconds)
{
    int s = ListeningUdp(port);
    if (s < 0) return 1;
    const int kBatch = 64;
    std::vector<char> buf(kBatch * 2048);
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    uint64_t bytes = 0;
    double cpu0 = Cpu();
    Clock::time_point first, last;
    auto t0 = Clock::now();
    while (Since(t0) < seconds + 30) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, bytes == 0 ? 1000 : 500) <= 0) {
            if (bytes > 0) break;  // the sender stopped
            continue;
        }
        int n = RecvBatch(s, buf, iov, msgs, kBatch);
        if (n <= 0) continue;
        if (bytes == 0) first = Clock::now();
        last = Clock::now();
        for (int i = 0; i < n; ++i) bytes += msgs[i].msg_len;
    }
    Recv(bytes, bytes > 0 ? std::chrono::duration<double>(last - first).count() : 0, cpu0);
    return 0;
}

// One thread that forwards every datagram arriving at port to toIp:toPort,
// 64 a recvmmsg and the same batch in one sendmmsg: what user space can
// relay on one core, the reference of the RUX2 relay engine. Ends 2 s after
// the last datagram, or seconds + 30 s after it began; prints "FORWARD
// datagrams=N bytes=B cpu_s=C".
int UdpForward(int port, const char *toIp, int toPort, double seconds)
{
    int s = ListeningUdp(port);
    if (s < 0) return 1;
    BigBuffer(s, SO_SNDBUFFORCE, SO_SNDBUF);
    sockaddr_in to = Addr(toIp, toPort);
    const int kBatch = 64;
    std::vector<char> buf(kBatch * 2048);
    struct iovec iov[kBatch];
    struct mmsghdr msgs[kBatch];
    uint64_t datagrams = 0, bytes = 0;
    double cpu0 = Cpu();
    auto t0 = Clock::now();
    while (Since(t0) < seconds + 30) {
        struct pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            if (datagrams > 0) break;  // the sender stopped
            continue;
        }
        int n = RecvBatch(s, buf, iov, msgs, kBatch);
        if (n <= 0) continue;
        for (int i = 0; i < n; ++i) {
            iov[i].iov_len = msgs[i].msg_len;
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof(to);
            bytes += msgs[i].msg_len;
        }
        datagrams += static_cast<uint64_t>(n);
        for (int sent = 0; sent < n;) {
            int k = sendmmsg(s, msgs + sent, static_cast<unsigned>(n - sent), 0);
            if (k <= 0) break;
            sent += k;
        }
    }
    printf("FORWARD datagrams=%llu bytes=%llu cpu_s=%.3f\n", static_cast<unsigned long long>(datagrams),
           static_cast<unsigned long long>(bytes), Cpu() - cpu0);
    return 0;
}

// With gso, each message is kSegments datagrams of size bytes in one buffer
// that the kernel cuts (UDP_SEGMENT); else one datagram per message.
int UdpSend(const char *ip, int port, double seconds, int size, bool gso)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    BigBuffer(s, SO_SNDBUFFORCE, SO_SNDBUF);
    sockaddr_in a = Addr(ip, port);
    const int kSegments = 63;  // within the kernel's 64 KiB per send
    const int kBatch = gso ? 8 : 64;
    const size_t per = static_cast<size_t>(size) * (gso ? kSegments : 1);
    std::vector<char> buf(per, 'u');
    struct iovec iov[64];
    struct mmsghdr msgs[64];
    union {
        char raw[CMSG_SPACE(sizeof(uint16_t))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof(control));
    memset(msgs, 0, sizeof(msgs));
    if (gso) {
        struct cmsghdr *c = reinterpret_cast<struct cmsghdr *>(control.raw);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(size);
        memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    }
    for (int i = 0; i < kBatch; ++i) {
        iov[i] = {buf.data(), buf.size()};
        msgs[i].msg_hdr.msg_name = &a;
        msgs[i].msg_hdr.msg_namelen = sizeof(a);
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (gso) {
            msgs[i].msg_hdr.msg_control = control.raw;
            msgs[i].msg_hdr.msg_controllen = sizeof(control.raw);
        }
    }
    uint64_t bytes = 0;
    double cpu0 = Cpu();
    auto t0 = Clock::now();
    while (Since(t0) < seconds) {
        int n = sendmmsg(s, msgs, static_cast<unsigned>(kBatch), 0);
        if (n > 0) {
            bytes += static_cast<uint64_t>(n) * per;
        } else if (gso && errno == EIO) {
            fprintf(stderr, "netref: no UDP segmentation offload here\n");
            return 3;
        }
    }
    printf("SEND bytes=%llu seconds=%.3f cpu_s=%.3f\n", static_cast<unsigned long long>(bytes), Since(t0),
           Cpu() - cpu0);
    return 0;
}

#ifdef HAVE_UDT
// "UDTFAIL step=.. error=.." on standard output, so the benchmark can say why a run gave no figure.
int UdtFail(const char *step)
{
    std::string why = UDT::getlasterror().getErrorMessage();
    std::replace(why.begin(), why.end(), ' ', '_');
    printf("UDTFAIL step=%s error=%s\n", step, why.c_str());
    fflush(stdout);
    return 1;
}

int UdtRecv(int port)
{
    UDT::startup();
    UDTSOCKET l = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Addr(nullptr, port);
    if (UDT::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == UDT::ERROR || UDT::listen(l, 4) == UDT::ERROR)
        return UdtFail("listen");
    printf("READY\n");
    fflush(stdout);
    UDTSOCKET c = UDT::accept(l, nullptr, nullptr);
    if (c == UDT::INVALID_SOCK) return UdtFail("accept");
    std::vector<char> buf(1 << 20);
    uint64_t bytes = 0;
    double cpu0 = Cpu();
    Clock::time_point first;
    for (;;) {
        int n = UDT::recv(c, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) break;
        if (bytes == 0) first = Clock::now();
        bytes += static_cast<uint64_t>(n);
    }
    Recv(bytes, bytes > 0 ? Since(first) : 0, cpu0);
    UDT::close(c);
    UDT::cleanup();
    return 0;
}

int UdtSend(const char *ip, int port, double seconds)
{
    UDT::startup();
    UDTSOCKET s = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Addr(ip, port);
    int ok = UDT::ERROR;
    for (int i = 0; i < 100 && ok == UDT::ERROR; ++i) {
        ok = UDT::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        if (ok == UDT::ERROR) {
            UDT::close(s);
            usleep(50000);
            s = UDT::socket(AF_INET, SOCK_STREAM, 0);
        }
    }
    if (ok == UDT::ERROR) return UdtFail("connect");
    std::vector<char> buf(65536, 'x');
    uint64_t bytes = 0;
    double cpu0 = Cpu();
    auto t0 = Clock::now();
    while (Since(t0) < seconds) {
        int n = UDT::send(s, buf.data(), static_cast<int>(buf.size()), 0);
        if (n <= 0) {
            UdtFail("send");
            break;
        }
        bytes += static_cast<uint64_t>(n);
    }
    UDT::close(s);
    UDT::cleanup();
    printf("SEND bytes=%llu seconds=%.3f cpu_s=%.3f\n", static_cast<unsigned long long>(bytes), Since(t0),
           Cpu() - cpu0);
    return 0;
}
#endif

int TcpEcho(int port)
{
    int l = TcpListen(port);
    if (l < 0) return 1;
    int c = accept(l, nullptr, nullptr);
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[64];
    for (;;) {
        size_t got = 0;
        while (got < sizeof(buf)) {
            ssize_t n = recv(c, buf + got, sizeof(buf) - got, 0);
            if (n <= 0) return 0;
            got += static_cast<size_t>(n);
        }
        if (send(c, buf, sizeof(buf), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buf))) return 0;
    }
}

int TcpPing(const char *ip, int port, int count)
{
    int s = TcpConnect(ip, port);
    if (s < 0) return 1;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buf[64];
    memset(buf, 'p', sizeof(buf));
    std::vector<double> rtts;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (send(s, buf, sizeof(buf), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(buf))) return 1;
        size_t got = 0;
        while (got < sizeof(buf)) {
            ssize_t n = recv(s, buf + got, sizeof(buf) - got, 0);
            if (n <= 0) return 1;
            got += static_cast<size_t>(n);
        }
        rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    close(s);
    std::sort(rtts.begin(), rtts.end());
    printf("PING n=%zu p50_us=%.1f p99_us=%.1f\n", rtts.size(), rtts[rtts.size() / 2],
           rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)]);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (argc < 3) return 2;
    std::string m = argv[1];
    if (m == "tcp-recv") return TcpRecv(atoi(argv[2]), argc >= 4 ? atoi(argv[3]) : 0);
    if (m == "tcp-send" && argc >= 5)
        return TcpSend(argv[2], atoi(argv[3]), atof(argv[4]), argc >= 6 ? argv[5] : nullptr,
                       argc >= 7 ? atoi(argv[6]) : 0);
    if (m == "udp-recv" && argc >= 4) return UdpRecv(atoi(argv[2]), atof(argv[3]));
    if (m == "udp-send" && argc >= 6) {
        int size = atoi(argv[5]);
        if (size < 1 || size > 1472) return 2;
        return UdpSend(argv[2], atoi(argv[3]), atof(argv[4]), size, argc >= 7 && std::string(argv[6]) == "gso");
    }
    if (m == "udp-forward" && argc >= 6) return UdpForward(atoi(argv[2]), argv[3], atoi(argv[4]), atof(argv[5]));
    if (m == "tcp-echo") return TcpEcho(atoi(argv[2]));
    if (m == "tcp-ping" && argc >= 5) return TcpPing(argv[2], atoi(argv[3]), atoi(argv[4]));
#ifdef HAVE_UDT
    if (m == "udt-recv") return UdtRecv(atoi(argv[2]));
    if (m == "udt-send" && argc >= 5) return UdtSend(argv[2], atoi(argv[3]), atof(argv[4]));
#endif
    fprintf(stderr, "netref: unknown or incomplete mode %s\n", m.c_str());
    return 2;
}
