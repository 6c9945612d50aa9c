// A device's host that exits without ZOLT_DeInitialize while local searches
// keep coming: the connection manager's thread answers them and queues the
// answers' repeats in a table that the task manager's thread serves. Both
// threads run on through the process's exit, so nothing they use may be
// destroyed under them (the sanitizer build sees any use).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "exit_child.h"
#include "pelk_taskmng_internal.h"
#include "wait.h"
#include "zentoa_p2p.h"
#include "zolt_message_codec.h"
#include "zolt_receive.h"
#include "zt2_test_hooks.h"

namespace {

// The task manager made 30 more passes since the hold began.
std::atomic<uint32_t> gPassesAtHold{0};
bool thirtyMorePasses() { return pelk_TaskMng_Passes() >= gPassesAtHold + 30; }

TEST(HostExit, WithoutDeinitWhileSearchAnswersRepeat)
{
    cms::test::ExitChild child;
    EXPECT_EXIT(
        {
            if (ZOLT_Initialize2(0) != 0) _exit(3);
            const char uid[] = "ZT2EXITDEVICE0000001";
            zt2_test_SetOwnUid(uid);  // only a device answers
            zolt2::LanSearch s;
            memcpy(s.uid, uid, 20);
            s.w0 = 0x1234;
            s.w1 = 0x5678;
            uint8_t msg[16 + zolt2::LAN_SEARCH_LEN];
            const int len = zolt2::EncodeLanSearch(msg, sizeof msg, MSG_LAN_SEARCH, s, 0);
            if (len <= 0) _exit(4);
            msg[3] |= ZOLT_HF_SENT;
            std::vector<uint8_t> wire((size_t)len + 1);
            zolt_ScrambleForSend(msg, wire.data(), (size_t)len);
            wire.resize((size_t)len);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(zt2_test_LocalPort());
            std::thread([to, wire] {
                int raw = socket(AF_INET, SOCK_DGRAM, 0);
                for (int i = 0; i < 10000000; ++i) {
                    sendto(raw, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to),
                           sizeof to);
                    if (i % 64 == 63) usleep(1000);
                }
            }).detach();
            const uint32_t passes = pelk_TaskMng_Passes();
            if (!cms::test::WaitFor([&] { return pelk_TaskMng_Passes() >= passes + 30; }, 20000, 5)) _exit(5);
            gPassesAtHold = pelk_TaskMng_Passes();
            cms::test::ExitChild::HoldUntil(thirtyMorePasses);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
