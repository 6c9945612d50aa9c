// A keyed listen whose session was made by the client's knock answer alone
// (every knock of the client was lost on the way in), with a raw socket on
// loopback playing the client.

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "kx_raw_peer.h"
#include "wait.h"
#include "zolt_keyed.h"
#include "zolt_msg_types.h"
#include "zolt_punch_msg.h"
#include "zolt_sockets.h"
#include "zolt_state.h"

namespace {

const char kUid[] = "KXKNOCK0000000000001";

class KeyedKnock : public kxraw::SessionIO {
protected:
    // Starts a keyed listen in mode 1 on a device that never heard the
    // client's knock, then answers a knock of the device with `word` in the
    // knock answer.
    void listenAndAnswer(uint16_t word)
    {
        ASSERT_EQ(0, ZOLT_OpenUDP_P2PSocket());
        zolt_ClassicLib().gbDeviceRole = 1;  // as a device's login leaves it
        strcpy(zolt_ClassicLib().gMyUID, kUid);
        zolt_ClassicLib().gbClientRequestSecureSession = 0;
        lib_.sin_family = AF_INET;
        lib_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        lib_.sin_port = htons(zolt_test_LocalPort());
        listen_ = std::thread([this] { result_ = ZOLT_Listen2(20000, "across", 1); });
        ASSERT_TRUE(cms::test::WaitFor([] { return zolt_ClassicLib().gbListenCalled != 0; }, 20000));
        // The device's server (the raw socket too) names the client in a punch.
        zolt_test_ListLoginServer(kUid, &raw_addr_);
        ZoltPunchMsg p;
        p.form = 2;
        memcpy(p.uid, kUid, 20);
        p.target = raw_addr_;
        p.random_id = 0x00012345;
        p.partial_mac = 0x6789ABCD;
        kxraw::Bytes punch(16 + ZOLT_PUNCH_SECOND);
        ASSERT_EQ((int)punch.size(), zolt_EncodePunch(punch.data(), punch.size(), p));
        send(punch);
        ZoltKnockMsg k;
        memcpy(k.uid, kUid, 20);
        k.random_id = 0x00012345;
        k.partial_mac = 0x6789ABCD;
        kxraw::Bytes m(16 + 28);
        ASSERT_EQ((int)m.size(), zolt_EncodeKnock(m.data(), m.size(), MSG_P2P_KNOCK_R, k, word, 0, 0));
        send(m);
    }
    // True once an exchange message of the device arrives (bounded).
    bool exchangeStarted()
    {
        for (int i = 0; i < 50; ++i) {
            kxraw::Bytes b = receive(200);
            if (b.size() >= 16 && b[15] == ZOLT_KEYED_MARK) return true;
            if (result_.load() != kRunning) return false;
        }
        return false;
    }
    void TearDown() override
    {
        ZOLT_DeInitialize();  // ends a listen still in its exchange
        if (listen_.joinable()) listen_.join();
        SessionIO::TearDown();
    }
    static constexpr int kRunning = 1;
    std::atomic<int> result_{kRunning};
    std::thread listen_;
};

TEST_F(KeyedKnock, TheClientsModeInItsKnockAnswerStartsTheExchange)
{
    listenAndAnswer(1);
    EXPECT_TRUE(exchangeStarted()) << "listen answered " << result_.load();
}

TEST_F(KeyedKnock, AnAnswerWithoutAModeLeavesTheProcessWideRequest)
{
    listenAndAnswer(0);
    ASSERT_TRUE(cms::test::WaitFor([this] { return result_.load() != kRunning; }, 10000));
    EXPECT_EQ(ZOLT_ER_CLIENT_NOT_SECURE, result_.load());
}

}  // namespace
