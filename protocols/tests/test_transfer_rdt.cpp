// The RDT transfer over a real second-generation session: this process is
// the client in member 1 of a namespace pair, the session peer (a process in
// member 0) runs the other end of the RDT stream: an echo that may add a
// head without the LTCP mark, or that ends, or that is killed. And the
// library's lifetime across two transfers.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TransferFactory.h"
#include "TransferRDT.h"
#include "ns_processes.h"
#include "output_words.h"
#include "rdt_api.h"
#include "rdt_internal.h"
#include "transfer_recorder.h"
#include "wait.h"
#include "zentoa_p2p.h"
#include "zt2_test_hooks.h"

namespace {

using cms::test::NsProcesses;

const int kHangMs = 30000;

using zt::Recorder;

class RdtTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        CMS_REQUIRE_NETNS();
        ASSERT_TRUE(set_.ns().ok()) << set_.ns().error();
        // The library and its threads live in member 1 from here on.
        ASSERT_TRUE(cms::test::EnterNetns(set_.ns().Name(1)));
        transfer_.reset(new TransferRDT());
    }
    void TearDown() override
    {
        if (transfer_) transfer_->Close(transfer_.get());
        transfer_.reset();
        EXPECT_FALSE(cms::test::Contains(set_.Read("peer"), "Sanitizer")) << set_.Read("peer");
    }

    // Starts the peer's RDT echo and the session to it; the transfer's
    // session handle, or null.
    void *connect(std::vector<std::string> echo_args)
    {
        const std::string port = std::to_string(zt2_test_LocalPort());
        std::vector<std::string> argv = {ZT2_SESSION_PEER, "device", "40111", set_.ns().Addr(1), port, "rdt-echo", "0"};
        argv.insert(argv.end(), echo_args.begin(), echo_args.end());
        peer_ = set_.Start(0, "peer", argv);
        if (!peer_) return nullptr;
        const std::string peerAddr = set_.ns().Addr(0);
        ZoltTestSession t;
        t.peer_host = peerAddr.c_str();
        t.peer_port = 40111;
        const int sid = sid_ = zt2_test_AdoptSession(t);
        EXPECT_GE(sid, 0);
        if (sid < 0) return nullptr;
        // Greetings on channel 1 until the peer has heard one.
        ZOLT_Session_Channel_ON(sid, 1);
        bool ready = cms::test::WaitFor(
            [&] {
                ZOLT_Session_Write(sid, "HI", 2, 1);
                char buf[64];
                while (ZOLT_Session_Read(sid, buf, sizeof buf, 0, 1) > 0) {}
                return cms::test::Contains(set_.Read("peer"), "READY");
            },
            kHangMs, 50);
        EXPECT_TRUE(ready) << set_.Read("peer");
        return ready ? transfer_->ConnectOnSession(sid) : nullptr;
    }

    NsProcesses set_{2};
    std::unique_ptr<TransferRDT> transfer_;
    cms::test::Subprocess *peer_ = nullptr;
    int sid_ = -1;
    Recorder sink_;
};

// Frames of every size the framing allows come back byte for byte; a null
// sink keeps the one set; the owner's Close is no disconnect.
TEST_F(RdtTransfer, EchoesFramesExactly)
{
    void *s = connect({"60000"});
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(5, transfer_->GetTransferMethodType());
    transfer_->SetSink(s, &sink_);
    const size_t sizes[] = {0, 1, 1000, 65539, 1048576};
    std::vector<std::string> sent;
    for (size_t n : sizes) {
        sent.push_back(zt::Pattern(n, (unsigned)sent.size()));
        ASSERT_EQ(0, transfer_->SendData(s, &sent.back()[0], n)) << n;
        if (sent.size() == 1) transfer_->SetSink(s, nullptr);
    }
    std::string tooLong(1048577, 'x');
    EXPECT_EQ(-1, transfer_->SendData(s, &tooLong[0], tooLong.size())) << "the peer could not hold it";
    ASSERT_TRUE(sink_.WaitPacks(sent.size())) << set_.Read("peer");
    std::vector<std::string> got = sink_.packs();
    ASSERT_EQ(sent.size(), got.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(sent[i] == got[i]) << "frame " << i << " of " << sizes[i];
    EXPECT_EQ(0, transfer_->Close(s));
    transfer_.reset();  // waits for the receive thread
    EXPECT_EQ(0, sink_.disconnects());
    EXPECT_TRUE(set_.WaitText("peer", "EXIT", kHangMs)) << set_.Read("peer");
}

// With a maximum send buffer a write finds it full: the transfer waits for
// it to drain, woken by the acknowledgements, and every frame comes back.
TEST_F(RdtTransfer, AFullSendBufferIsWaitedOnUntilItDrains)
{
    void *s = connect({"60000"});
    ASSERT_NE(nullptr, s);
    transfer_->SetSink(s, &sink_);
    int id = -1;
    rdt::ChannelProbe p;
    for (int i = 0; i < 128 && id < 0; ++i)
        if (rdt::ProbeChannel(i, &p)) id = i;
    ASSERT_GE(id, 0);
    // Two frames' payloads never fit at once.
    ASSERT_EQ(0, RDT_Set_Max_SendBuffer_Size(id, 4096));
    std::vector<std::string> sent;
    for (unsigned i = 0; i < 6; ++i) sent.push_back(zt::Pattern(3000, i));
    // The peer held still acknowledges nothing: the buffer stays full until
    // it goes on. Held still means every thread stopped: one that still runs
    // could acknowledge the first frames.
    ASSERT_TRUE(peer_->Stop(kHangMs)) << "the peer did not stop";
    std::atomic<int> written{1};
    std::thread writer([&] {
        for (std::string &f : sent)
            if (transfer_->SendData(s, &f[0], f.size()) != 0) {
                written = -1;
                return;
            }
        written = 0;
    });
    const bool waiting = cms::test::WaitFor([&] { return rdt::ProbeChannel(id, &p) && p.roomWaits > 0; }, kHangMs, 5);
    // Where the writer was when the wait ended, should it not have waited.
    const int writerState = written.load();
    kill(peer_->pid(), SIGCONT);
    writer.join();
    ASSERT_TRUE(waiting) << "a full buffer was not waited on; writer " << writerState
                         << " (1 still writing, 0 done, -1 failed), first sends " << p.stats.dataSent << ", resends "
                         << p.stats.resent << ", write waits " << p.writeWaits << ", waiters " << p.waiters;
    EXPECT_EQ(0, written.load());
    ASSERT_TRUE(sink_.WaitPacks(sent.size())) << set_.Read("peer");
    EXPECT_TRUE(sent == sink_.packs());
    ASSERT_TRUE(rdt::ProbeChannel(id, &p));
    EXPECT_GE(p.roomDrained, 1u) << "no drain ended a wait";
}

// A head without the mark ends the stream after the frames before it.
TEST_F(RdtTransfer, AHeadWithoutTheMarkEndsTheStream)
{
    void *s = connect({"60000", "13"});
    ASSERT_NE(nullptr, s);
    transfer_->SetSink(s, &sink_);
    char hello[] = "hello";
    ASSERT_EQ(0, transfer_->SendData(s, hello, 5));
    ASSERT_TRUE(sink_.WaitDisconnect()) << set_.Read("peer");
    EXPECT_EQ(std::vector<std::string>{"hello"}, sink_.packs());
    EXPECT_EQ(1, sink_.disconnects());
}

// A peer that dies: the session times out and the sink hears of it once.
TEST_F(RdtTransfer, AKilledPeerEndsTheStream)
{
    ZOLT_Setup_Session_Alive_Timeout(1);
    void *s = connect({"60000"});
    ASSERT_NE(nullptr, s);
    transfer_->SetSink(s, &sink_);
    char ping[] = "ping";
    ASSERT_EQ(0, transfer_->SendData(s, ping, 4));
    ASSERT_TRUE(sink_.WaitPacks(1));
    peer_->Kill(SIGKILL);
    ASSERT_TRUE(sink_.WaitDisconnect());
    EXPECT_EQ(1, sink_.disconnects());
    ZoltSessionInfo info;
    EXPECT_EQ(ZOLT_ER_REMOTE_TIMEOUT_DISCONNECT, ZOLT_Session_Check(sid_, &info));
}

// A peer that finishes ends the stream; an end heard before any sink was set
// goes to the first one set.
TEST_F(RdtTransfer, APeerThatFinishesEndsTheStreamForALaterSink)
{
    void *s = connect({"300"});
    ASSERT_NE(nullptr, s);
    ASSERT_TRUE(set_.WaitText("peer", "EXIT", kHangMs)) << set_.Read("peer");
    transfer_->SetSink(s, &sink_);
    ASSERT_TRUE(sink_.WaitDisconnect());
    EXPECT_EQ(1, sink_.disconnects());
}

// However two transfers are made and deleted, the library starts with the
// first and stops after the last.
TEST(RdtTransferLibrary, StartsWithTheFirstAndStopsAfterTheLast)
{
    for (bool firstGoesFirst : {true, false}) {
        ASSERT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize());
        Transfer *a = CreateTransferInstance(Transfer::TRANSFER_RDT);
        ASSERT_NE(nullptr, a);
        EXPECT_EQ(5, a->GetTransferMethodType());
        Transfer *b = CreateTransferInstance(Transfer::TRANSFER_RDT);
        EXPECT_EQ(2, TransferRDT::m_nRefCount);
        EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize2(0));
        EXPECT_EQ(RDT_ER_ALREADY_INITIALIZED, RDT_Initialize());
        delete (firstGoesFirst ? a : b);
        EXPECT_EQ(ZOLT_ER_REINITIALIZED, ZOLT_Initialize2(0)) << "still running";
        EXPECT_EQ(RDT_ER_ALREADY_INITIALIZED, RDT_Initialize());
        delete (firstGoesFirst ? b : a);
        EXPECT_EQ(0, TransferRDT::m_nRefCount);
        EXPECT_EQ(ZOLT_ER_NOT_INITIALIZED, ZOLT_DeInitialize()) << "stopped";
        EXPECT_EQ(RDT_ER_NOT_INITIALIZED, RDT_DeInitialize());
    }
}

}  // namespace
