#ifndef MIRELO_TEST_SERVICE_E2E_H
#define MIRELO_TEST_SERVICE_E2E_H

// What the end-to-end tests of the service program share: waits on files
// and conditions, hashes, the control interface through curl inside the
// service's network namespace, threads and sockets inside a namespace, and
// the bytes the service has queued for a peer.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netns.h"
#include "sha1.h"
#include "subprocess.h"
#include "wait.h"

namespace svctest {

using cms::test::Contains;

inline size_t Count(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = s.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// Asks cond every 50 ms for at most ms milliseconds.
inline bool WaitFor(const std::function<bool()> &cond, int ms) { return cms::test::WaitFor(cond, ms); }

inline std::string Sha1Hex(const char *data, size_t size)
{
    uint8_t d[20];
    sha1(d, data, size);
    char out[41];
    for (int i = 0; i < 20; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return out;
}

// Runs fn on a thread that has entered the network namespace: sockets it
// opens and processes it forks live there.
inline bool InNamespace(const std::string &name, const std::function<void()> &fn)
{
    bool entered = false;
    std::thread t([&] {
        int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (entered) fn();
    });
    t.join();
    return entered;
}

// A TCP connection to the loopback port of member `member` of g, made from
// inside its namespace; -1 when it cannot be made.
inline int Dial(cms::test::NetnsGroup &g, int member, int port)
{
    int fd = -1;
    InNamespace(g.Name(member), [&] {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    });
    return fd;
}

// Connections of the control port of member `member` left in CLOSE-WAIT:
// clients that went away while the service still holds their connection.
inline size_t CloseWaits(cms::test::NetnsGroup &g, int member)
{
    std::string out;
    g.Run(member, {"ss", "-tnH", "state", "close-wait", "( sport = :53891 )"}, &out, 10000);
    size_t n = 0;
    for (char c : out) n += c == '\n';
    return n;
}

// The control interface of the service in member `member` of g.
inline std::string CurlGet(cms::test::NetnsGroup &g, int member, const std::string &path)
{
    std::string out;
    g.Run(member, {"curl", "-s", "--max-time", "10", "http://127.0.0.1:53891" + path}, &out, 20000);
    return out;
}

// The answer's body; a 503 shows as its page text.
inline std::string CurlPost(cms::test::NetnsGroup &g, int member, const std::string &path, const std::string &body,
                            int maxSeconds = 90)
{
    std::string out;
    g.Run(member,
          {"curl", "-s", "--max-time", std::to_string(maxSeconds), "--data-binary", body,
           "http://127.0.0.1:53891" + path},
          &out, (maxSeconds + 10) * 1000);
    return out;
}

// Starts the service program in member `member` of g with its home (log,
// recordings) under dir, its output in dir/service.out; null when it does
// not answer /hello and say it is up within 30 s each.
inline cms::test::Subprocess *StartService(cms::test::NetnsGroup &g, int member, const std::string &program,
                                           const std::string &dir, const std::vector<std::string> &env = {})
{
    cms::test::SpawnOptions svc;
    svc.argv = {program};
    svc.env = {"MIRELO_HOME=" + dir + "/home"};
    svc.env.insert(svc.env.end(), env.begin(), env.end());
    svc.stdout_path = svc.stderr_path = dir + "/service.out";
    cms::test::Subprocess *p = g.Spawn(member, svc);
    if (p && !WaitFor([&] { return Contains(CurlGet(g, member, "/hello"), "re: hello"); }, 30000)) return nullptr;
    // HTTP answers before the WebSocket servers are up; the banner comes once all are.
    if (p && !WaitFor([&] { return Contains(cms::test::ReadFile(svc.stdout_path), "mirelo is up:\n"); }, 30000))
        return nullptr;
    return p;
}

// Spawns argv in member `member` of g with its output in outPath; null when
// the output does not say READY within ms.
inline cms::test::Subprocess *StartReady(cms::test::NetnsGroup &g, int member, std::vector<std::string> argv,
                                         const std::string &outPath, int ms = 20000)
{
    cms::test::SpawnOptions opts;
    opts.argv = std::move(argv);
    opts.stdout_path = opts.stderr_path = outPath;
    cms::test::Subprocess *p = g.Spawn(member, opts);
    if (p && !WaitFor([&] { return Contains(cms::test::ReadFile(outPath), "READY"); }, ms)) return nullptr;
    return p;
}

// The service's log files (home under dir), read inside its namespace.
inline std::string ServiceLogs(cms::test::NetnsGroup &g, int member, const std::string &dir)
{
    std::string logs;
    g.Run(member, {"sh", "-c", "cat " + dir + "/home/cms_data/log/cmslog/*.log"}, &logs, 10000);
    return logs;
}

// The body of /connect for the camera "cam" at uid; channels is the JSON of
// the channel list's entries.
inline std::string ConnectBody(const std::string &uid, const std::string &password, const std::string &channels)
{
    return "{\"user\":\"admin\",\"pwd\":\"" + password + "\",\"address\":\"" + uid +
           "\",\"address_type\":1,\"port\":0,\"dev_id\":\"cam\",\"dev_type\":0,\"channel\":[" + channels + "]}";
}

// The steps (ws_client.js) of a viewer of camera "cam": attach to channel ch,
// expect `frames` messages within 20 s, stay stayMs, close.
inline std::string ViewerSteps(int ch, int frames, int stayMs)
{
    std::string attach = "{\\\"dev_id\\\":\\\"cam\\\",\\\"channel\\\":\\\"" + std::to_string(ch) + "\\\"}";
    return "[{\"send\":\"" + attach + "\"},{\"expect\":" + std::to_string(frames) +
           ",\"timeout\":20000},{\"wait\":" + std::to_string(stayMs) + "},{\"close\":1000}]";
}

// Bytes the service has queued on its first established connection from
// local port `port`: once the peer's receive buffer is full they pile up on
// the service's side.
inline long SendQueueBytes(cms::test::NetnsGroup &g, int member, int port)
{
    std::string out;
    g.Run(member, {"ss", "-tnH", "state", "established", "( sport = :" + std::to_string(port) + " )"}, &out, 10000);
    std::istringstream in(out);
    long recvQ = 0, sendQ = 0;
    return (in >> recvQ >> sendQ) ? sendQ : 0L;
}

// What every end-to-end test asks of the service at its end: still running,
// no sanitizer report in its output, and (with a password) that password in
// neither its output nor its log.
inline void ExpectHealthyService(cms::test::Subprocess *service, const std::string &out, const std::string &logs = "",
                                 const char *password = nullptr)
{
    EXPECT_TRUE(service->Running() && !service->Wait(0)) << "the service ended";
    EXPECT_FALSE(Contains(out, "AddressSanitizer")) << out;
    EXPECT_FALSE(Contains(out, "WARNING: ThreadSanitizer")) << out;
    EXPECT_FALSE(Contains(out, "runtime error:")) << out;
    if (password) {
        EXPECT_FALSE(Contains(out, password)) << "the password reached the service's output";
        EXPECT_FALSE(Contains(logs, password)) << "the password reached the service's log";
    }
}

}  // namespace svctest

#endif
