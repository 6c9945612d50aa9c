/*
 * Runs scriptable UDP and TCP test services, each on its own thread, that log what they receive
 * and answer per device id. A UdpService binds a socket, and its thread polls that socket together
 * with a wake pipe. It appends each datagram to a mutex-guarded log, wakes any waiters, then calls
 * the handler. CloudServer, Gateway and RelayQuery supply handlers that look up a script under
 * their own lock and send a reply back to the sender. Each of them builds the base unstarted,
 * calls Start in its constructor body and calls Stop in its destructor, so the thread never
 * touches its members before they are built or after they are destroyed. ListServer accepts TCP
 * connections, records each request and sends one fixed response.
 */
#include "cloudsim.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

namespace cloudsim {

namespace {

uint64_t nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250.
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Returns -1 on any failure and then leaves *port unchanged. Stream sockets also listen, with a
// backlog of 16.
int bindTo(int type, const std::string &ip, uint16_t *port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    int one = 1;
    // Lets a rebind reach a port whose previous socket lingers in TIME_WAIT. The result is not
    // checked.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    // Writes back the port the kernel chose when *port was 0, so callers can learn a free port.
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Opens the ovix root but does not close it; callers append the body and "</ovix>".
std::string head(int cmd, const std::string &tick)
{
    return "<ovix ver=\"1.0\"><head><cmd>" + std::to_string(cmd) + "</cmd><tick>" + tick + "</tick></head>";
}

// Read on every service thread and set from any thread, hence atomic.
std::atomic<bool> gPrint{false};

}  // namespace

void PrintDatagrams(bool on) { gPrint.store(on); }

std::string Tag(const std::string &text, const std::string &tag)
{
    // Only the exact form <tag> matches, so a tag with attributes yields "". For example,
    // Tag("<cmd>20003</cmd>", "cmd") skips 5 characters to offset 5, finds the close at 10 and
    // returns "20003".
    size_t a = text.find("<" + tag + ">");
    if (a == std::string::npos) return "";
    a += tag.size() + 2;
    size_t b = text.find("</" + tag + ">", a);
    return b == std::string::npos ? "" : text.substr(a, b - a);
}

std::string Quad(const sockaddr_in &a)
{
    // Starts empty so a failed inet_ntop returns "".
    char t[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
    return t;
}

UdpService::UdpService(const std::string &ip, uint16_t port, Handler handler, bool start)
    : ip_(ip), port_(port), handler_(std::move(handler))
{
    fd_ = bindTo(SOCK_DGRAM, ip, &port_);
    // When bind fails, fd_ stays negative, so ok() is false and Start never launches a thread.
    if (fd_ < 0 || pipe(wake_) != 0) return;
    if (start) Start();
}

void UdpService::Start()
{
    // The joinable check makes a second Start a no-op.
    if (fd_ >= 0 && !thread_.joinable()) thread_ = std::thread([this] { run(); });
}

UdpService::~UdpService()
{
    // Derived destructors have already stopped the thread, so this Stop finds it unjoinable and
    // returns at once.
    Stop();
    if (fd_ >= 0) close(fd_);
    for (int f : wake_)
        if (f >= 0) close(f);
}

void UdpService::Stop()
{
    if (!thread_.joinable()) return;
    char c = 0;
    // One byte on the pipe wakes the blocked poll in run, which then returns.
    if (write(wake_[1], &c, 1) < 0) return;
    thread_.join();
}

void UdpService::run()
{
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // Poll errors such as an interrupted call are retried.
        if (poll(p, 2, -1) < 0) continue;
        // The wake pipe wins over the socket, so a datagram still pending at Stop is dropped
        // unlogged.
        if (p[1].revents != 0) return;
        // 65536 bytes holds any UDP payload without truncation.
        char buf[65536];
        Datagram d{};
        socklen_t len = sizeof d.from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&d.from), &len);
        if (n < 0) continue;
        d.text.assign(buf, size_t(n));
        d.at = nowMs();
        {
            // The log is appended and waiters are notified before the handler runs. The handler
            // runs without lock_ held, so it may call Log or SendTo.
            std::lock_guard<std::mutex> hold(lock_);
            log_.push_back(d);
        }
        cv_.notify_all();
        if (gPrint.load())
            printf("got %u %s:%u %s\n", port_, Quad(d.from).c_str(), ntohs(d.from.sin_port), d.text.c_str());
        if (handler_) handler_(*this, d);
    }
}

void UdpService::SendTo(const std::string &text, const sockaddr_in &to)
{
    // Send errors are ignored; a test notices them only as a missing reply.
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

void UdpService::SendTo(const std::string &text, const std::string &ip, uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // An unparsable ip leaves the address zeroed.
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    SendTo(text, to);
}

std::vector<Datagram> UdpService::Log()
{
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy so callers can iterate without holding lock_.
    return log_;
}

std::vector<Datagram> UdpService::LogOf(const std::string &what)
{
    std::vector<Datagram> out;
    for (const Datagram &d : Log())
        if (d.text.find(what) != std::string::npos) out.push_back(d);
    return out;
}

bool UdpService::WaitFor(const std::string &what, size_t n, int ms)
{
    std::unique_lock<std::mutex> lk(lock_);
    // Counts over the whole log, including datagrams received before the call. With what "20101"
    // and n 2, two earlier matches return true at once.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        size_t k = 0;
        for (const Datagram &d : log_) k += d.text.find(what) != std::string::npos;
        return k >= n;
    });
}

// Unstarted base, because the handler lambda uses scriptLock_ and scripts_, which are built only
// after the base.
CloudServer::CloudServer(const std::string &ip, uint16_t port)
    : UdpService(
          ip, port, [this](UdpService &, const Datagram &d) { handle(d); }, false)
{
    Start();
}

void CloudServer::Script(const std::string &id, const DeviceScript &s)
{
    std::lock_guard<std::mutex> hold(scriptLock_);
    scripts_[id] = s;
}

void CloudServer::ReadyTo(const sockaddr_in &to) { SendTo(head(21012, "0") + "</ovix>", to); }

void CloudServer::handle(const Datagram &d)
{
    // A missing cmd gives atoi("") = 0, which falls to the default case.
    int cmd = atoi(Tag(d.text, "cmd").c_str());
    std::string tick = Tag(d.text, "tick"), id = Tag(d.text, "id");
    // The script is copied so replies and the onHole/onTurn callbacks run without scriptLock_
    // held.
    DeviceScript s;
    int holeRequest = 0;
    {
        std::lock_guard<std::mutex> hold(scriptLock_);
        auto it = scripts_.find(id);
        if (it == scripts_.end()) return;  // an unknown id gets silence
        s = it->second;
        // Counted per tick across all scripted ids. With holeAnswerOn 2, the first 20101 counts 1
        // and stays silent, and the second counts 2 and is answered.
        if (cmd == 20101) holeRequest = ++holeRequests_[tick];
    }
    auto error = [&](int errcmd) {
        SendTo(head(21100, tick) + "<errcmd>" + std::to_string(errcmd) + "</errcmd><ecode>" +
                   std::to_string(s.errorCode) + "</ecode></ovix>",
               d.from);
    };
    switch (cmd) {
    case 20003:
        // OtherMethod, Silence and NoReady all send nothing for 20003.
        if (s.who == Reply::Answer)
            SendTo(head(21003, tick) + "<time>" + std::to_string(s.time) + "</time></ovix>", d.from);
        if (s.who == Reply::Error) error(20003);
        break;
    case 20101: {
        if (s.hole == Reply::Silence || holeRequest < s.holeAnswerOn) return;
        if (s.hole == Reply::Error) return error(20101);
        // With OtherMethod and method 1, transfer is 2.
        int method = s.hole == Reply::OtherMethod ? s.method + 1 : s.method;
        SendTo(head(21101, tick) + "<clientid>1</clientid><dvrip>" + s.dvrIp + "</dvrip><dvrport>" +
                   std::to_string(s.dvrPort) + "</dvrport><transfer>" + std::to_string(method) + "</transfer></ovix>",
               d.from);
        // The ready message carries tick "0" and echoes the request's tick as random; NoReady
        // omits it.
        if (s.hole != Reply::NoReady) SendTo(head(21102, "0") + "<random>" + tick + "</random></ovix>", d.from);
        if (s.onHole) s.onHole(d);
        break;
    }
    case 20011: {
        if (s.turn == Reply::Silence) return;
        if (s.turn == Reply::Error) return error(20011);
        // For turn, OtherMethod forces transfer 0 instead of method + 1.
        int method = s.turn == Reply::OtherMethod ? 0 : s.method;
        SendTo(head(21011, tick) + "<dvrip>" + s.dvrIp + "</dvrip><dvrport>" + std::to_string(s.dvrPort) +
                   "</dvrport><turnserver>" + s.turnServer + "</turnserver><transfer>" + std::to_string(method) +
                   "</transfer></ovix>",
               d.from);
        if (s.onTurn) s.onTurn(d);
        break;
    }
    case 20004:
    case 20005:
    case 20006:
        // For example, 20005 with tick 9 gets 21005 with tick 9; any other reports value stays
        // silent.
        if (s.reports == Reply::Answer) SendTo(head(cmd + 1000, tick) + "</ovix>", d.from);
        break;
    default: break;
    }
}

Gateway::Gateway(const std::string &ip, uint16_t port)
    : UdpService(
          ip, port,
          [this](UdpService &, const Datagram &d) {
              // run has already logged every datagram, so other commands need no handling here.
              if (Tag(d.text, "cmd") != "80001") return;  // 80002 is only logged
              std::string answer;
              {
                  std::lock_guard<std::mutex> hold(scriptLock_);
                  auto it = scripts_.find(Tag(d.text, "id"));
                  if (it == scripts_.end()) return;
                  // An empty scripted ip means errinfo instead of an address.
                  answer = it->second.empty() ? "<errinfo>need download</errinfo>" : "<ip>" + it->second + "</ip>";
              }
              SendTo(head(81001, Tag(d.text, "tick")) + answer + "</ovix>", d.from);
          },
          false)
{
    Start();
}

void Gateway::Script(const std::string &id, const std::string &ip)
{
    std::lock_guard<std::mutex> hold(scriptLock_);
    scripts_[id] = ip;
}

RelayQuery::RelayQuery(const std::string &ip, uint16_t port)
    : UdpService(
          ip, port,
          [this](UdpService &, const Datagram &d) {
              const std::string open = "zhuanfa10001&&&";
              if (d.text.compare(0, open.size(), open) != 0) return;
              // The id runs from the prefix to "---", or to the end if there is none, so
              // "zhuanfa10001&&&abc---x" gives "abc".
              size_t end = d.text.find("---", open.size());
              std::string id =
                  d.text.substr(open.size(), end == std::string::npos ? std::string::npos : end - open.size());
              std::string reply;
              {
                  std::lock_guard<std::mutex> hold(scriptLock_);
                  auto it = scripts_.find(id);
                  if (it == scripts_.end()) return;
                  reply = it->second;
              }
              SendTo(reply, d.from);
          },
          false)
{
    Start();
}

void RelayQuery::Script(const std::string &id, const std::string &reply)
{
    std::lock_guard<std::mutex> hold(scriptLock_);
    scripts_[id] = reply;
}

ListServer::ListServer(const std::string &ip, uint16_t port, const std::string &response)
    : port_(port), response_(response)
{
    fd_ = bindTo(SOCK_STREAM, ip, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] {
        for (;;) {
            // Fails once the destructor shuts the socket down, which ends the thread.
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[1024];
            // Up to the blank line, bounded in size and time.
            for (int i = 0; i < 64 && req.find("\r\n\r\n") == std::string::npos && req.size() < 8192; ++i) {
                pollfd p = {c, POLLIN, 0};
                if (poll(&p, 1, 2000) <= 0) break;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            {
                std::lock_guard<std::mutex> hold(lock_);
                // A partial or empty request is still recorded.
                requests_.push_back(req);
            }
            // MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE.
            if (!response_.empty()) send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            close(c);
        }
    });
}

ListServer::~ListServer()
{
    // Shutdown unblocks accept; the close comes after join so the thread never uses a reused
    // descriptor.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

std::vector<std::string> ListServer::Requests()
{
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::string HttpOk(const std::string &body)
{
    // Connection: close matches the server closing each connection after one response.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace cloudsim
