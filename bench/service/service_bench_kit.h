#ifndef BENCH_SERVICE_KIT_H
#define BENCH_SERVICE_KIT_H

// What the benchmarks of the service program share: starting it (and other
// programs) as child processes, and plain loopback HTTP exchanges with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace benchkit {

constexpr unsigned short kMireloPort = 53891;  // the WebSocket servers take the next two

inline void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::vector<char *> cStrings(std::vector<std::string> &v)
{
    std::vector<char *> out;
    for (std::string &s : v) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// A process started by this program; ended (TERM, then KILL) and reaped by stop().
class Child {
public:
    ~Child() { stop(); }

    // extraEnv entries ("NAME=value") replace same-named ones of ours.
    bool start(std::vector<std::string> argv, const std::vector<std::string> &extraEnv, const std::string &logPath)
    {
        std::vector<std::string> env;
        for (char **e = environ; *e; ++e) {
            std::string entry = *e;
            std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                        [&](const std::string &x) { return x.compare(0, name.size(), name) == 0; });
            if (!replaced) env.push_back(entry);
        }
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<char *> args = cStrings(argv), envp = cStrings(env);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) pid_ = -1;
        return rc == 0;
    }

    pid_t pid() const { return pid_; }

    // False once the process has ended; how it ended is then in status().
    bool alive()
    {
        if (pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

    std::string status() const
    {
        char text[64];
        if (WIFSIGNALED(status_))
            snprintf(text, sizeof text, "killed by signal %d", WTERMSIG(status_));
        else
            snprintf(text, sizeof text, "exited with code %d", WEXITSTATUS(status_));
        return text;
    }

    void stop()
    {
        if (!alive()) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 300 && alive(); ++i) sleepMs(10);
        if (alive()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int status_ = 0;
};

inline int connectTo(const std::string &addr, unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One GET on a fresh connection: the whole answer up to the server's close, or "".
inline std::string httpGet(const std::string &addr, unsigned short port, const char *path)
{
    int fd = connectTo(addr, port);
    if (fd < 0) return {};
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
    std::string answer;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) > 0 && answer.size() < 65536) answer.append(buf, (size_t)n);
    }
    close(fd);
    return answer.compare(0, 5, "HTTP/") == 0 ? answer : std::string();
}

inline bool waitAnswering(const std::string &addr, unsigned short port, Child &child)
{
    for (int i = 0; i < 100 && child.alive(); ++i) {
        if (!httpGet(addr, port, "/hello").empty()) return true;
        sleepMs(100);
    }
    return false;
}

// A loopback address 127.<octet>.x.1 where none of the service's fixed ports
// is taken (each benchmark its own octet, so two never meet).
inline std::string pickAddress(int octet)
{
    for (int i = 0; i < 50; ++i) {
        std::string addr = "127." + std::to_string(octet) + "." + std::to_string((getpid() + i) % 250 + 1) + ".1";
        bool taken = false;
        for (int p = 0; p < 3 && !taken; ++p) {
            int fd = connectTo(addr, (unsigned short)(kMireloPort + p));
            taken = fd >= 0;
            if (fd >= 0) close(fd);
        }
        if (!taken) return addr;
    }
    return {};
}

}  // namespace benchkit

#endif
