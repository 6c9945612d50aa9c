#ifndef MIRELO_BROWSER_SUPPORT_H
#define MIRELO_BROWSER_SUPPORT_H

// Test tools for driving a real headless Chromium against loopback servers:
// a tiny HTTP responder that serves the test page and takes the page's result
// by POST, and a Chromium run with a throw-away profile that is killed by
// process group and removed afterwards.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace browsertest {

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs argv (argv[0] looked up in PATH) with stdout and stderr appended to
// logPath; answers its exit status, or -1 when it did not end within ms.
inline int runTool(const std::vector<std::string> &args, const std::string &logPath, int ms = 60000)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) return -1;
    int64_t end = nowMs() + ms;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (nowMs() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Serves one page at "/" (any query) and keeps the body of the first
// POST to "/result". Each connection gets a thread of its own, because the
// browser opens spare connections that may never carry a request. Listens on
// a loopback address and port of the caller's choice (by default
// 127.0.0.1 and a free port).
class PageServer {
public:
    explicit PageServer(std::string page, const char *address = "127.0.0.1", unsigned port = 0) : page_(std::move(page))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        if (inet_pton(AF_INET, address, &a.sin_addr) != 1) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~PageServer()
    {
        stop_ = true;
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread &t : conns_) t.join();
        if (fd_ >= 0) close(fd_);
    }

    unsigned port() const { return port_; }
    // Requests answered so far, whatever their path.
    size_t requests() const { return requests_.load(); }

    // The posted result, or "" when none came within ms.
    std::string waitResult(int ms)
    {
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return posted_; });
        return result_;
    }

private:
    static constexpr size_t kMaxHead = 16384;
    static constexpr size_t kMaxBody = 4 << 20;
    static constexpr size_t kMaxConnections = 32;

    void acceptLoop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (conns_.size() >= kMaxConnections) {
                close(c);
                continue;
            }
            conns_.emplace_back([this, c] {
                serve(c);
                close(c);
            });
        }
    }

    // Reads into buf until it holds n bytes; false on close, stop or 10 s.
    bool readUntil(int c, std::string &buf, const std::function<bool()> &done)
    {
        int64_t end = nowMs() + 10000;
        while (!done()) {
            if (stop_ || nowMs() > end) return false;
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char tmp[16384];
            ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0) return false;
            buf.append(tmp, (size_t)n);
        }
        return true;
    }

    void serve(int c)
    {
        std::string in;
        // One request per connection: the answer says "Connection: close".
        if (!readUntil(c, in, [&] { return in.find("\r\n\r\n") != std::string::npos || in.size() > kMaxHead; })) return;
        size_t headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) return;
        std::string head = in.substr(0, headEnd);
        std::string body = in.substr(headEnd + 4);
        ++requests_;
        bool post = head.rfind("POST /result ", 0) == 0;
        bool get = head.rfind("GET / ", 0) == 0 || head.rfind("GET /?", 0) == 0;
        if (post) {
            size_t length = 0;
            std::string lower = head;
            for (char &ch : lower) ch = (char)tolower((unsigned char)ch);
            size_t k = lower.find("\r\ncontent-length:");
            if (k == std::string::npos) return;
            length = strtoul(lower.c_str() + k + 17, nullptr, 10);
            if (length > kMaxBody || !readUntil(c, body, [&] { return body.size() >= length; })) return;
            body.resize(length);
            reply(c, "204 No Content", "text/plain", "");
            std::lock_guard<std::mutex> g(lock_);
            if (!posted_) {
                posted_ = true;
                result_ = body;
                cv_.notify_all();
            }
        } else if (get) {
            reply(c, "200 OK", "text/html; charset=utf-8", page_);
        } else {
            reply(c, "404 Not Found", "text/plain", "");
        }
    }

    void reply(int c, const char *status, const char *type, const std::string &body)
    {
        std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
        size_t off = 0;
        int64_t end = nowMs() + 10000;
        while (off < out.size() && !stop_ && nowMs() < end) {
            ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                off += (size_t)n;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                pollfd p{c, POLLOUT, 0};
                poll(&p, 1, 50);
            } else {
                return;
            }
        }
    }

    std::string page_;
    int fd_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> requests_{0};
    std::thread acceptor_;
    std::vector<std::thread> conns_;  // touched by the acceptor, joined after it
    std::mutex lock_;
    std::condition_variable cv_;
    bool posted_ = false;
    std::string result_;
};

// The browser, looked up where Debian installs it and then in PATH.
inline std::string findChromium()
{
    std::vector<std::string> dirs{"/usr/bin"};
    if (const char *path = getenv("PATH")) {
        std::stringstream s(path);
        std::string d;
        while (std::getline(s, d, ':'))
            if (!d.empty()) dirs.push_back(d);
    }
    for (const std::string &d : dirs)
        for (const char *name : {"chromium", "chromium-browser"}) {
            std::string p = d + "/" + name;
            if (access(p.c_str(), X_OK) == 0) return p;
        }
    return "";
}

// One headless Chromium on a URL, in a process group of its own, with its
// profile, home and log in a temporary folder that stop() removes. The
// browser may reach loopback only: no proxy, and every host name but
// 127.0.0.1 (and mappedHost, which names mappedAddress: a site of another
// origin served from here) fails to resolve.
class ChromiumRun {
public:
    ChromiumRun(const std::string &binary, const std::string &url, const std::string &mappedHost = "",
                const std::string &mappedAddress = "127.0.0.1")
    {
        char tmpl[] = "/tmp/mirelo-chromium-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        std::string profile = root_ + "/profile";
        mkdir(profile.c_str(), 0700);
        log_ = root_ + "/chromium.log";
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::vector<std::string> args{
            binary,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--no-first-run",
            "--disable-quic",
            "--no-default-browser-check",
            "--disable-extensions",
            "--disable-breakpad",
            "--disable-dev-shm-usage",
            "--mute-audio",
            "--no-proxy-server",
            "--host-resolver-rules=" + (mappedHost.empty() ? "" : "MAP " + mappedHost + " " + mappedAddress + ", ") +
                "MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
            "--user-data-dir=" + profile,
            url};
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // Whatever the browser keeps outside the profile lands here too.
            setenv("HOME", root_.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
            setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        if (pid_ > 0) setpgid(pid_, pid_);  // also from here, so the group exists before any kill
    }
    ~ChromiumRun() { stop(); }

    bool started() const { return pid_ > 0; }

    // The last bytes of the browser's log, for failure messages.
    std::string logTail() const
    {
        std::string s = readFile(log_);
        return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
    }

    // Ends the whole process group (politely, then by force) and removes the
    // temporary folder. Bounded in time.
    void stop()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int64_t end = nowMs() + 3000;
            while (waitpid(pid_, nullptr, WNOHANG) == 0 && nowMs() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            // Orphaned children come to us (we are their subreaper): reap them
            // until the group is gone.
            end = nowMs() + 5000;
            for (;;) {
                while (waitpid(-pid_, nullptr, WNOHANG) > 0) {}
                if (kill(-pid_, 0) != 0 || nowMs() > end) break;
                kill(-pid_, SIGKILL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            pid_ = -1;
            reapCrashHandlers();
        }
        if (!root_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(root_, ec);
            root_.clear();
        }
    }

private:
    // Our children named chrome_crashpad_handler (the comm is cut to 15).
    static std::vector<pid_t> crashHandlers()
    {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
            std::string name = e.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = readFile(e.path().string() + "/stat");
            size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            std::string comm = stat.substr(open + 1, close - open - 1);
            char state = 0;
            long ppid = 0;
            if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == (long)getpid() &&
                comm == "chrome_crashpad")
                out.push_back((pid_t)std::stol(name));
        }
        return out;
    }

    // The crash handlers run in sessions of their own, so the group kill
    // misses them; they end once the browser has gone, and as their subreaper
    // we reap them.
    static void reapCrashHandlers()
    {
        int64_t end = nowMs() + 3000;
        for (;;) {
            std::vector<pid_t> left;
            for (pid_t p : crashHandlers())
                if (waitpid(p, nullptr, WNOHANG) == 0) left.push_back(p);
            if (left.empty()) return;
            if (nowMs() > end) {
                for (pid_t p : left) {
                    kill(p, SIGKILL);
                    waitpid(p, nullptr, 0);
                }
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pid_t pid_ = -1;
    std::string root_;
    std::string log_;
};

}  // namespace browsertest

#endif
