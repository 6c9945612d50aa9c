#ifndef MIRELO_WS_TEST_SUPPORT_H
#define MIRELO_WS_TEST_SUPPORT_H

// Test tools for the WebSocket servers: a scripted stream device, a runner for
// the node client and a raw loopback client for the byte-level cases.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "P2PSDKDevice.h"
#include "WSSession.h"
#include "cjson/cJSON.h"

namespace wstest {

inline int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Polls cond every 5 ms for at most ms milliseconds. The default only ends a
// hang: a node client started on a loaded machine can take many seconds.
inline bool waitFor(const std::function<bool()> &cond, int ms = 60000)
{
    int64_t end = nowMs() + ms;
    while (!cond()) {
        if (nowMs() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct AttachCall {
    int kind;                // StreamAttachContext kind, -1 for the message socket
    std::string p1, p2, p3;  // texts of the context (kind 1: date, start, end; else device id)
    void *session;
    int channel;
    int stream;
};

struct ScriptedFrame {
    P2PFrameHead head;
    std::vector<uint8_t> data;
};

// A stream device whose attach is recorded. A /stream attach for the device id
// "pull" returns a stream handle whose frames are pulled from a script (and the
// stream ends, answering -1, once the script is empty and endWhenEmpty is set);
// any other attach keeps the session so a test can push into it.
class TestStreamDevice : public P2PSDKDevice {
public:
    void *OnAttachStream(void *context, int channel, int stream) override
    {
        std::lock_guard<std::mutex> g(lock);
        AttachCall c{};
        c.channel = channel;
        c.stream = stream;
        if (channel == kMsgSocketAttach && stream == kMsgSocketAttach) {
            c.kind = -1;
            c.session = context;
            attaches.push_back(c);
            return nullptr;
        }
        auto *ctx = static_cast<StreamAttachContext *>(context);
        c.kind = ctx ? ctx->kind : -2;
        if (ctx && ctx->kind == STREAM_ATTACH_LOCALPLAY) {
            c.p1 = static_cast<const char *>(ctx->p1);
            c.p2 = static_cast<const char *>(ctx->p2);
            c.p3 = static_cast<const char *>(ctx->p3);
        } else if (ctx) {
            c.p1 = static_cast<const char *>(ctx->p1);
            c.session = ctx->p2;
            pushSession = static_cast<WSSession *>(ctx->p2);
        }
        attaches.push_back(c);
        if (c.p1 == "pull") return &pullHandle;
        return nullptr;
    }

    int OnDetachStream(void *stream) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (stream == &pullHandle) ++detaches;
        return 0;
    }

    int OnReadFrame(void *stream, P2PFrameHead *head, uint8_t **data, unsigned long limit) override
    {
        std::lock_guard<std::mutex> g(lock);
        if (stream != &pullHandle) return -1;
        if (script.empty()) return endWhenEmpty ? -1 : 0;
        current = std::move(script.front());
        script.pop_front();
        if (current.data.size() > limit) return -1;
        *head = current.head;
        *data = current.data.data();
        return (int)current.data.size();
    }

    int OnAuth(void *, const char *user, const char *) override { return strcmp(user, "refused") == 0 ? 1 : 0; }

    size_t attachCount()
    {
        std::lock_guard<std::mutex> g(lock);
        return attaches.size();
    }

    std::mutex lock;
    std::vector<AttachCall> attaches;
    std::atomic<WSSession *> pushSession{nullptr};
    std::deque<ScriptedFrame> script;
    ScriptedFrame current;
    bool endWhenEmpty = false;
    int detaches = 0;
    int pullHandle = 0;
};

// One event line of the node client, parsed.
struct NodeEvent {
    std::string ev;
    bool binary = false;
    long len = 0;
    long code = 0;
    long status = 0;
    bool opened = false;
    std::string text, hex;
};

inline std::vector<NodeEvent> parseEvents(const std::string &out)
{
    std::vector<NodeEvent> evs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t nl = out.find('\n', pos);
        std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? out.size() : nl + 1;
        cJSON *j = cJSON_Parse(line.c_str());
        if (!j) continue;
        NodeEvent e;
        auto str = [&](const char *k) {
            cJSON *it = cJSON_GetObjectItemCaseSensitive(j, k);
            return cJSON_IsString(it) ? std::string(it->valuestring) : std::string();
        };
        auto num = [&](const char *k) {
            cJSON *it = cJSON_GetObjectItemCaseSensitive(j, k);
            return cJSON_IsNumber(it) ? (long)it->valuedouble : 0L;
        };
        e.ev = str("ev");
        e.text = str("text");
        e.hex = str("hex");
        e.len = num("len");
        e.code = num("code");
        e.status = num("status");
        e.binary = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "binary"));
        e.opened = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(j, "opened"));
        if (e.ev == "result") e.len = num("opened");
        evs.push_back(e);
        cJSON_Delete(j);
    }
    return evs;
}

inline bool haveNode() { return access("/usr/bin/node", X_OK) == 0; }

// A node client process; its stdout is collected until it exits.
class NodeClient {
public:
    explicit NodeClient(const std::vector<std::string> &args)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            setenv("NODE_PATH", "/usr/share/nodejs", 1);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>("node"));
            argv.push_back(const_cast<char *>(WS_CLIENT_JS));
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv("/usr/bin/node", argv.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
    }
    ~NodeClient()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    // Reads what is there within ms milliseconds.
    void pump(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ >= 0 && poll(&p, 1, ms) > 0) {
            char buf[65536];
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n > 0)
                out_.append(buf, (size_t)n);
            else if (n == 0) {
                close(fd_);
                fd_ = -1;
            }
        }
    }
    // Collects output until the process ends (killed after ms milliseconds).
    std::vector<NodeEvent> finish(int ms = 30000)
    {
        int64_t end = nowMs() + ms;
        while (fd_ >= 0 && nowMs() < end) pump(100);
        if (pid_ > 0) {
            if (fd_ >= 0) kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return parseEvents(out_);
    }
    // Waits until the output holds text.
    bool waitOutput(const std::string &text, int ms = 10000)
    {
        int64_t end = nowMs() + ms;
        while (out_.find(text) == std::string::npos) {
            if (nowMs() > end || fd_ < 0) return false;
            pump(50);
        }
        return true;
    }
    void killNow()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

inline std::vector<NodeEvent> runSteps(unsigned port, const std::string &path, const std::string &steps,
                                       const std::string &protocol = "")
{
    std::vector<std::string> args{"steps", "ws://127.0.0.1:" + std::to_string(port) + path, steps};
    if (!protocol.empty()) args.push_back(protocol);
    NodeClient c(args);
    return c.finish();
}

// A blocking loopback client that speaks raw bytes.
class RawClient {
public:
    explicit RawClient(unsigned port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~RawClient()
    {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool sendBytes(const std::string &s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }

    // Reads until n bytes are buffered or the peer closes or ms pass.
    std::string readN(size_t n, int ms = 10000)
    {
        int64_t end = nowMs() + ms;
        while (in_.size() < n && nowMs() < end && !closed_) pull(end);
        std::string r = in_.substr(0, n);
        in_.erase(0, r.size());
        return r;
    }
    // Reads up to and including the empty line of an HTTP answer.
    std::string readAnswer(int ms = 10000)
    {
        int64_t end = nowMs() + ms;
        while (in_.find("\r\n\r\n") == std::string::npos && nowMs() < end && !closed_) pull(end);
        size_t p = in_.find("\r\n\r\n");
        std::string r = p == std::string::npos ? in_ : in_.substr(0, p + 4);
        in_.erase(0, r.size());
        return r;
    }
    // True when the peer closes within ms (bytes before the close are kept).
    bool waitClosed(int ms = 10000)
    {
        int64_t end = nowMs() + ms;
        while (!closed_ && nowMs() < end) pull(end);
        return closed_;
    }
    // One server frame: opcode and payload (server frames are never masked).
    bool readFrame(int *opcode, std::string *payload, int ms = 10000)
    {
        std::string h = readN(2, ms);
        if (h.size() < 2) return false;
        *opcode = (uint8_t)h[0] & 0x0F;
        uint64_t len = (uint8_t)h[1] & 0x7F;
        if (len == 126) {
            std::string e = readN(2, ms);
            len = (uint64_t)(uint8_t)e[0] << 8 | (uint8_t)e[1];
        } else if (len == 127) {
            std::string e = readN(8, ms);
            len = 0;
            for (char c : e) len = len << 8 | (uint8_t)c;
        }
        *payload = readN((size_t)len, ms);
        return payload->size() == len;
    }

private:
    void pull(int64_t end)
    {
        pollfd p{fd_, POLLIN, 0};
        int left = (int)(end - nowMs());
        if (poll(&p, 1, left < 0 ? 0 : left) <= 0) return;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0)
            in_.append(buf, (size_t)n);
        else
            closed_ = true;
    }

    int fd_ = -1;
    std::string in_;
    bool closed_ = false;
};

// extraHeaders: whole header lines, each ending in CR LF.
inline std::string upgradeRequest(const std::string &path, const std::string &extraHeaders = "")
{
    return "GET " + path +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extraHeaders + "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame; masked with a fixed key unless mask is false.
inline std::string clientFrame(int opcode, const std::string &payload, bool mask = true, bool fin = true)
{
    std::string f;
    f += (char)((fin ? 0x80 : 0) | opcode);
    uint8_t m = mask ? 0x80 : 0;
    if (payload.size() < 126) {
        f += (char)(m | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        f += (char)(m | 126);
        f += (char)(payload.size() >> 8);
        f += (char)(payload.size() & 0xFF);
    } else {
        f += (char)(m | 127);
        for (int i = 7; i >= 0; --i) f += (char)((uint64_t)payload.size() >> (8 * i));
    }
    const uint8_t key[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (mask) f.append((const char *)key, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += mask ? (char)(payload[i] ^ key[i % 4]) : payload[i];
    return f;
}

}  // namespace wstest

#endif
