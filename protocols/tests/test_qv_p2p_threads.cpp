// Host threads create, connect, log in, open, close (sometimes twice at
// once) while frames flow and the devices close by themselves half way; a
// meddling thread keeps calling with handles that may have gone. Run under
// ThreadSanitizer and AddressSanitizer, this shows the handle table and the
// client's threads hold.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "event_recorder.h"
#include "qv_p2p.h"

namespace {

using namespace zentoa::fake;

std::mutex g_lock;
std::map<void *, int> g_disconnects;  // per live handle
std::atomic<unsigned long> g_frameBytes{0};
std::atomic<unsigned> g_checksum{0};

void onDisconnect(P2PHandle h, int)
{
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_disconnects[h];
}

void onFrame(P2PHandle, int, unsigned short, const void *data, unsigned length)
{
    // Read every byte, as a decoder would.
    const unsigned char *p = static_cast<const unsigned char *>(data);
    unsigned sum = 0;
    for (unsigned i = 0; i < length; ++i) sum += p[i];
    g_checksum.fetch_add(sum, std::memory_order_relaxed);
    g_frameBytes.fetch_add(length, std::memory_order_relaxed);
}

class Threads : public FakeFixture {};

TEST_F(Threads, HostThreadsWhileFramesFlow)
{
    Script stcp = Connects();
    stcp.videoFrames = 300;
    stcp.videoBytes = 4096;
    stcp.audioFrames = 300;
    stcp.closeAfterFrames = 400;  // the device goes away after 400 frames
    Bench::SetScript(STCP, stcp);
    P2PSDKClientCallBack table;
    memset(&table, 0, sizeof table);
    table.OnDisconnect = onDisconnect;
    table.OnRecvFrame = onFrame;
    ASSERT_EQ(0, qv_p2p_init(&table));

    std::mutex seenLock;
    std::vector<P2PHandle> seen;  // handles made so far, gone or not
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    auto host = [&](int id) {
        for (int i = 0; i < 12; ++i) {
            P2PHandle h = qv_p2p_create_p2phandle();
            if (h == nullptr) {
                ++failures;
                continue;
            }
            {
                std::lock_guard<std::mutex> hold(g_lock);
                g_disconnects[h] = 0;
            }
            {
                std::lock_guard<std::mutex> hold(seenLock);
                seen.push_back(h);
            }
            if (qv_p2p_connect3(h, nullptr, "127.0.0.1", 64444) == 0 && qv_p2p_login(h, "u", "p") == 0) {
                qv_p2p_open_channel(h, 0, 0, 1);
                // One session stays until frames came, so that they did not
                // all race their closes on a busy host (bounded; the check
                // below fails if none came).
                for (int w = 0; id == 0 && i == 0 && w < 1000 && g_frameBytes.load() == 0; ++w)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                if ((i + id) % 3 == 0) std::this_thread::yield();
            }
            if ((i + id) % 4 == 0) {
                std::thread other([h] { qv_p2p_close(h); });
                qv_p2p_close(h);
                other.join();
            } else {
                qv_p2p_close(h);
            }
            std::lock_guard<std::mutex> hold(g_lock);
            if (g_disconnects[h] != 1) ++failures;
            g_disconnects.erase(h);
        }
    };
    auto meddler = [&] {
        for (int turn = 0; !done.load() && turn < 100000; ++turn) {
            P2PHandle h = nullptr;
            {
                std::lock_guard<std::mutex> hold(seenLock);
                if (!seen.empty()) h = seen[static_cast<size_t>(turn) % seen.size()];
            }
            qv_p2p_getChannelCount(h);
            qv_p2p_GetConnectProto(h);
            qv_p2p_ptz_ctrl(h, 0, 26, 1, 0, 0);
            qv_p2p_open_channel(h, 0, 0, turn % 2);
            std::this_thread::yield();
        }
    };

    std::thread m(meddler);
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; ++i) hosts.emplace_back(host, i);
    for (auto &t : hosts) t.join();
    done.store(true);
    m.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_GT(g_frameBytes.load(), 0ul);
    EXPECT_EQ(0, qv_p2p_exit());
}

}  // namespace
