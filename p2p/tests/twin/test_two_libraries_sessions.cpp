// libkestrix.so and libzentoa.so in one process, loaded globally in either
// order, each with a session of its own at the same time. Both export the
// same ZOLT_ names: each library's calls must bind to its own code, and
// neither may need the other.
//
// The work runs in a throw-away namespace pair: this program starts itself
// in the first member, where a kestrix device listens and a zentoa session
// forms; a kestrix client process connects from the second member.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "subprocess.h"
#include "wait.h"
#include "zolt_call_guard.h"

namespace {

constexpr char kUid[] = "KXTWN00000000000000A";
constexpr char kZtUid[] = "ZTTWN00000000000000B";
constexpr uint16_t kZtPort = 41777;

typedef int (*InitInternalFn)(uint16_t, const char *, const char *, const char *, const char *, int, unsigned);
typedef int (*Init2Fn)(uint16_t);
typedef int (*LoginFn)(const char *, const char *, const char *);
typedef int (*ListenFn)(unsigned);
typedef int (*ReadFn)(int, char *, int, unsigned, unsigned char);
typedef int (*WriteFn)(int, const char *, int, unsigned char);
typedef int (*WriteUFn)(int, const char *, unsigned, unsigned char);
typedef int (*IntFn)(void);
typedef int (*CapFn)(const char *, void *, unsigned);
typedef void (*GateFn)(const uint8_t *, uint8_t *, uint16_t, uint16_t, unsigned int);

template <class F>
F sym(void *lib, const char *name)
{
    F f = reinterpret_cast<F>(dlsym(lib, name));
    EXPECT_NE(nullptr, reinterpret_cast<void *>(f)) << name;
    return f;
}

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    return out;
}

// A message header of the protocol (version 0x11), then the payload.
std::vector<uint8_t> message(uint16_t type, uint8_t route, uint16_t word12, const std::string &payload)
{
    std::vector<uint8_t> m(16 + payload.size(), 0);
    m[0] = 0x04;
    m[1] = 0x02;
    m[2] = 0x11;
    m[3] = 0x02;
    m[4] = (uint8_t)payload.size();
    m[5] = (uint8_t)(payload.size() >> 8);
    m[8] = (uint8_t)type;
    m[9] = (uint8_t)(type >> 8);
    m[10] = route;
    m[12] = (uint8_t)word12;
    m[13] = (uint8_t)(word12 >> 8);
    memcpy(m.data() + 16, payload.data(), payload.size());
    return m;
}

// The zentoa side's peer: a bare UDP socket that speaks the wire form, on
// the local network (to the namespace's own address `host`).
struct Wire {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    GateFn scramble = nullptr, unscramble = nullptr;
    const char *host = "127.0.0.1";
    ~Wire() { close(fd); }
    void send(std::vector<uint8_t> m)
    {
        std::vector<uint8_t> out(m.size());
        scramble(m.data(), out.data(), (uint16_t)m.size(), (uint16_t)m.size(), ZOLT_CALL_GUARD);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kZtPort);
        inet_pton(AF_INET, host, &to.sin_addr);
        sendto(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    // The next message of this type, unscrambled.
    bool receive(uint16_t type, std::vector<uint8_t> *m, int ms)
    {
        for (uint64_t end = cms::test::NowMs() + (uint64_t)ms; cms::test::NowMs() < end;) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[2048];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 16) continue;
            m->assign((size_t)n, 0);
            unscramble(buf, m->data(), (uint16_t)n, (uint16_t)n, ZOLT_CALL_GUARD);
            if (((*m)[8] | (*m)[9] << 8) == type) return true;
        }
        return false;
    }
};

// The inner half: runs in the namespace, started by the outer test.
TEST(TwoLibraries, InnerSessionsSideBySide)
{
    const char *order = getenv("ZT_TWIN_ORDER");
    if (!order) GTEST_SKIP() << "started by TwoLibraries.SessionsSideBySide*";
    const bool kestrix_first = strcmp(order, "kestrix") == 0;
    void *first = dlopen(kestrix_first ? KX_KESTRIX_PATH : KX_ZENTOA_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, first) << dlerror();
    void *second = dlopen(kestrix_first ? KX_ZENTOA_PATH : KX_KESTRIX_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, second) << dlerror();
    void *kx = kestrix_first ? first : second;
    void *zt = kestrix_first ? second : first;

    // kestrix: a device that logs in on the local network and waits for the client.
    ASSERT_EQ(0, sym<InitInternalFn>(kx, "ZOLT_Initialize_Internal")(0, "127.0.0.1", "", nullptr, nullptr, 1,
                                                                     ZOLT_CALL_GUARD));
    ASSERT_EQ(0, sym<LoginFn>(kx, "ZOLT_Device_Login")(kUid, nullptr, nullptr));
    int kx_sid = -1;
    std::thread listener([&] { kx_sid = sym<ListenFn>(kx, "ZOLT_Listen")(60000); });
    printf("LISTENING\n");
    fflush(stdout);

    // zentoa: its own UID, then a peer on its local network that found it
    // by a search answers its knock: a device session.
    ASSERT_EQ(0, sym<Init2Fn>(zt, "ZOLT_Initialize2")(kZtPort));
    char cap[48];
    sym<CapFn>(zt, "ZOLT_Get_Capability")(kZtUid, cap, ZOLT_CALL_GUARD);
    Wire wire;
    wire.scramble = sym<GateFn>(kx, "Luffy");
    wire.unscramble = sym<GateFn>(kx, "Zoro");
    if (const char *lan = getenv("ZT_TWIN_LAN_ADDR")) wire.host = lan;
    wire.send(message(0x0601, 0x21, 0, std::string(kZtUid, 20)));
    std::vector<uint8_t> answer;
    ASSERT_TRUE(wire.receive(0x0602, &answer, 10000));
    std::string knock(kZtUid, 20);
    knock += std::string("\x21\x43\x00\x00", 4);  // random-ID word 0x4321
    wire.send(message(0x0402, 0x33, 0, knock));
    ReadFn zt_read = sym<ReadFn>(zt, "ZOLT_Session_Read");
    WriteUFn zt_write = sym<WriteUFn>(zt, "ZOLT_Session_Write");
    // The session's id is the first record: 0.
    ASSERT_TRUE(cms::test::WaitFor([&] { return zt_write(0, "up", 2, 0) == 2; }, 10000, 20));

    listener.join();
    ASSERT_GE(kx_sid, 0);
    ReadFn kx_read = sym<ReadFn>(kx, "ZOLT_Session_Read");
    WriteFn kx_write = sym<WriteFn>(kx, "ZOLT_Session_Write");

    // Both sessions at once: the kestrix client sends after "GO", the
    // zentoa peer sends and receives.
    for (int i = 0; i < 5; ++i) kx_write(kx_sid, "GO", 2, 0);
    wire.send(message(0x0407, 0x21, 0x4321, "to zentoa"));
    char buf[2048];
    int n = zt_read(0, buf, sizeof buf, 10000, 0);
    ASSERT_EQ(9, n);
    EXPECT_EQ("to zentoa", std::string(buf, 9));
    ASSERT_EQ(11, zt_write(0, "from zentoa", 11, 0));
    std::vector<uint8_t> m;
    bool found = false;
    for (int i = 0; i < 20 && !found; ++i) {
        ASSERT_TRUE(wire.receive(0x0408, &m, 10000));
        found = m.size() == 27 && memcmp(m.data() + 16, "from zentoa", 11) == 0;
    }
    EXPECT_TRUE(found);
    int kx_bytes = 0;
    for (int i = 0; i < 2; ++i) {
        n = kx_read(kx_sid, buf, sizeof buf, 20000, 0);
        if (n == 1388) kx_bytes += n;
    }
    EXPECT_EQ(2776, kx_bytes);
    sym<IntFn>(zt, "ZOLT_DeInitialize")();
    sym<IntFn>(kx, "ZOLT_DeInitialize")();
}

void sideBySide(const char *order)
{
    CMS_REQUIRE_NETNS();
    // zentoa needs nothing of kestrix.
    std::string needed = run(std::string("readelf -d ") + KX_ZENTOA_PATH);
    EXPECT_EQ(std::string::npos, needed.find("kestrix")) << needed;

    cms::test::NetnsGroup ns(2);
    ASSERT_TRUE(ns.ok()) << ns.error();
    cms::test::TempDir dir;
    cms::test::SpawnOptions inner;
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';
    inner.argv = {self, "--gtest_filter=TwoLibraries.InnerSessionsSideBySide"};
    inner.env = {std::string("ZT_TWIN_ORDER=") + order, "ZT_TWIN_LAN_ADDR=" + ns.Addr(0)};
    inner.workdir = dir.path();
    inner.stdout_path = dir.File("inner.txt");
    inner.stderr_path = inner.stdout_path;
    cms::test::Subprocess *in = ns.Spawn(0, inner);
    ASSERT_NE(nullptr, in);
    ASSERT_TRUE(cms::test::WaitText(dir.File("inner.txt"), "LISTENING", 20000))
        << cms::test::ReadFile(dir.File("inner.txt"));

    cms::test::SpawnOptions client;
    client.argv = {KX_SESSION_PEER, "client", kUid, "send", "0", "2776", "paced"};
    client.workdir = dir.path();
    client.stdout_path = dir.File("client.txt");
    client.stderr_path = dir.File("client.err");
    ASSERT_NE(nullptr, ns.Spawn(1, client));

    int status = 0;
    ASSERT_TRUE(in->Wait(120000, &status)) << cms::test::ReadFile(dir.File("inner.txt"));
    EXPECT_EQ(0, in->ExitCode()) << cms::test::ReadFile(dir.File("inner.txt"))
                                 << cms::test::ReadFile(dir.File("client.txt"));
    EXPECT_TRUE(cms::test::Contains(cms::test::ReadFile(dir.File("inner.txt")), "1 test"));
    EXPECT_TRUE(cms::test::WaitText(dir.File("client.txt"), "SENT", 20000))
        << cms::test::ReadFile(dir.File("client.txt"));
}

TEST(TwoLibraries, SessionsSideBySideKestrixLoadedFirst) { sideBySide("kestrix"); }
TEST(TwoLibraries, SessionsSideBySideZentoaLoadedFirst) { sideBySide("zentoa"); }

}  // namespace
