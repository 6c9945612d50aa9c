// libkestrix.so and a second library that links the same shared pieces, both
// loaded into one process: each keeps its own task manager, and stopping one
// leaves the other running. Were the pieces' symbols visible across the two,
// the second library's calls would bind to kestrix's copy (loaded first,
// globally) and its stop would stop kestrix's manager.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <string.h>

#include <string>

#include "wait.h"
#include "zolt_call_guard.h"

namespace {

typedef struct PelkTaskEntry PelkTaskEntry;
typedef int (*TaskCb)(PelkTaskEntry *, uint32_t, uint16_t, void *, int);
typedef PelkTaskEntry *(*TaskCreateFn)(uint32_t, uint32_t, uint16_t, TaskCb, void *);
typedef int (*IntFn)(void);
typedef void (*VoidFn)(void);
typedef int (*StartFn)(uint32_t);
typedef void (*ScrambleFn)(const uint8_t *, uint8_t *, uint16_t);
typedef void (*GateFn)(const uint8_t *, uint8_t *, uint16_t, uint16_t, unsigned int);

std::atomic<int> gKestrixRuns{0};
int countKestrix(PelkTaskEntry *, uint32_t, uint16_t, void *, int)
{
    gKestrixRuns++;
    return 0;
}

template <class F>
F sym(void *lib, const char *name)
{
    return reinterpret_cast<F>(dlsym(lib, name));
}

template <class F>
bool waitFor(F cond, int ms = 20000)
{
    return cms::test::WaitFor(cond, ms, 10);
}

std::string exportedNames(const char *path)
{
    std::string out, cmd = std::string("nm -D --defined-only ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    pclose(p);
    return out;
}

TEST(TwoLibraries, EachKeepsItsOwnTaskManager)
{
    // The second library exports its own entries and none of the pieces.
    std::string names = exportedNames(KX_TWIN_PATH);
    EXPECT_NE(std::string::npos, names.find("twin_Start"));
    EXPECT_EQ(std::string::npos, names.find("pelk_")) << names;
    EXPECT_EQ(std::string::npos, names.find("TransCodePartial")) << names;

    void *kx = dlopen(KX_KESTRIX_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, kx) << dlerror();
    void *twin = dlopen(KX_TWIN_PATH, RTLD_NOW | RTLD_GLOBAL);
    ASSERT_NE(nullptr, twin) << dlerror();

    auto kxCreate = sym<TaskCreateFn>(kx, "pelk_TaskMng_Create");
    auto kxInit = sym<IntFn>(kx, "pelk_SockTaskMng_Init");
    auto kxDeInit = sym<VoidFn>(kx, "pelk_SockTaskMng_DeInit");
    auto luffy = sym<GateFn>(kx, "Luffy");
    auto twinStart = sym<StartFn>(twin, "twin_Start");
    auto twinRuns = sym<IntFn>(twin, "twin_Runs");
    auto twinStop = sym<VoidFn>(twin, "twin_Stop");
    auto twinScramble = sym<ScrambleFn>(twin, "twin_Scramble");
    ASSERT_TRUE(kxCreate && kxInit && kxDeInit && luffy && twinStart && twinRuns && twinStop && twinScramble);

    ASSERT_NE(nullptr, kxCreate(10, 0, 0, countKestrix, nullptr));
    ASSERT_EQ(0, kxInit());
    ASSERT_EQ(0, twinStart(10));
    EXPECT_TRUE(waitFor([&] { return gKestrixRuns >= 3 && twinRuns() >= 3; }));

    // Stopping the second library's manager leaves kestrix's running.
    twinStop();
    int twin_after = twinRuns();
    int kx_before = gKestrixRuns;
    EXPECT_TRUE(waitFor([&] { return gKestrixRuns >= kx_before + 3; }));
    EXPECT_EQ(twin_after, twinRuns());

    // And the other way round.
    ASSERT_EQ(0, twinStart(10));
    kxDeInit();
    int kx_after = gKestrixRuns;
    int twin_before = twinRuns();
    EXPECT_TRUE(waitFor([&] { return twinRuns() >= twin_before + 3; }));
    EXPECT_EQ(kx_after, gKestrixRuns.load());
    twinStop();

    // Both copies of the scrambler share their constants.
    uint8_t msg[100], a[100], b[100];
    for (int i = 0; i < 100; ++i) msg[i] = uint8_t(i * 7 + 1);
    luffy(msg, a, sizeof msg, sizeof msg, ZOLT_CALL_GUARD);
    twinScramble(msg, b, sizeof msg);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
    EXPECT_NE(0, memcmp(a, msg, sizeof a));
}

}  // namespace
