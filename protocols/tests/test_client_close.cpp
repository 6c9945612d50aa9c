// The client's close, a protocol that ends by itself, what passes up in which
// status, and the operations forwarded to the winner.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "IClient.h"
#include "event_recorder.h"

namespace {

using namespace zentoa::fake;

class Close : public FakeFixture {
protected:
    void SetUp() override
    {
        FakeFixture::SetUp();
        Services::SetTcptProxy("127.0.0.1", 81);  // the WebSocket route fails at once
    }
    // A client connected over stcp (unless held), with the recorder attached.
    ClientPtr Connected(Recorder &rec, bool held = false)
    {
        Bench::SetScript(STCP, held ? Held() : Connects());
        ClientPtr c(CreateClient(0));
        c->setSink(&rec);
        char host[] = "127.0.0.1";
        EXPECT_EQ(0, c->Connect(host, nullptr, 64444));
        if (!held) {
            EXPECT_TRUE(rec.WaitEvent(3));
        }
        return c;
    }
};

TEST_F(Close, NeverConnectedAnswers2WithDisconnectSuccessAtOnce)
{
    Recorder rec;
    ClientPtr c(CreateClient(0));
    c->setSink(&rec);
    EXPECT_EQ(2, c->Close());
    ASSERT_EQ(1u, rec.Events().size());
    EXPECT_EQ(std::make_pair(5, 0), rec.Events()[0]);
}

TEST_F(Close, TwoClosesGiveOneDisconnectSuccess)
{
    Recorder rec;
    ClientPtr c = Connected(rec);
    EXPECT_EQ(3, c->Close());
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec.WaitEvent(5));
    c.reset();  // waits for the close work
    EXPECT_EQ(1, rec.Count(5));
    EXPECT_EQ(2, rec.Count(4));
}

TEST_F(Close, PeerCloseIsReportedOnceAndAReconnectClosesAgain)
{
    Recorder rec;
    ClientPtr c = Connected(rec);
    FakeProtocol *stcp = Bench::Latest(STCP);
    stcp->PeerClose();
    ASSERT_TRUE(rec.WaitEvent(7));
    EXPECT_EQ(2, c->GetConnectStatus());
    EXPECT_STREQ("BadProtoName", c->ProtoName());
    EXPECT_EQ(-1, c->getChannelCount());
    // Connect again, then close: every protocol is closed.
    char host[] = "127.0.0.1";
    ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
    ASSERT_TRUE(rec.WaitEvent(3, 2));
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec.WaitEvent(5));
    EXPECT_EQ(1, stcp->closeCalls());
    EXPECT_EQ(1, rec.Count(7));
    // The close detached the sink: its answer to another close reaches nobody.
    size_t before = rec.Events().size();
    EXPECT_EQ(2, c->Close());
    EXPECT_EQ(before, rec.Events().size());
    // Attached again, a new connect and close close every protocol once more.
    c->setSink(&rec);
    ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
    ASSERT_TRUE(rec.WaitEvent(3, 3));
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec.WaitEvent(5, 2));
    EXPECT_EQ(2, stcp->closeCalls());
    EXPECT_EQ(2, Bench::Latest(HOLE)->closeCalls());
}

// The end of stcp during a close is judged only after stcp won a new
// connect: it belongs to the old connection and closes nothing.
TEST_F(Close, LateEndOfAnEarlierConnectionLeavesTheNextOne)
{
    Recorder rec;
    ClientPtr c = Connected(rec);
    Services::HoldThreadStarts("closedelay", 1);
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec.WaitEvent(5));
    ASSERT_TRUE(Services::AwaitHeldThreads(1, kHangMs));
    c->setSink(&rec);
    char host[] = "127.0.0.1";
    ASSERT_EQ(0, c->Connect(host, nullptr, 64444));
    ASSERT_TRUE(rec.WaitEvent(3, 2));
    Services::ReleaseHeldThreads();
    c.reset();  // waits for the close-delay thread
    EXPECT_EQ(0, rec.Count(7));
    EXPECT_EQ(1, rec.Count(5));
}

TEST_F(Close, DuringTheRaceWaitsForTheConnectorsBeforeClosingProtocols)
{
    Recorder rec;
    ClientPtr c = Connected(rec, true);
    FakeProtocol *stcp = Bench::Latest(STCP);
    ASSERT_TRUE(Bench::Await([stcp] { return stcp->connectCalls() == 1; }, kHangMs));
    EXPECT_EQ(3, c->Close());
    // The connect now succeeds, after the close began: it is not taken.
    stcp->Release(0);
    ASSERT_TRUE(rec.WaitEvent(5));
    EXPECT_FALSE(stcp->closedDuringConnect());
    EXPECT_EQ(1, stcp->closeCalls());
    EXPECT_EQ(0, rec.Count(1));
    EXPECT_EQ(1, rec.Count(2));
    EXPECT_EQ(2, c->GetConnectStatus());
}

TEST_F(Close, FramesPassOnlyWhileConnectedVconDataAlways)
{
    Recorder rec;
    ClientPtr c = Connected(rec, true);
    FakeProtocol *stcp = Bench::Latest(STCP);
    ASSERT_TRUE(Bench::Await([stcp] { return stcp->connectCalls() == 1; }, kHangMs));
    const char data[] = "vcon";
    stcp->PushVideo(100);
    stcp->PushVcon(7, data, 4);
    EXPECT_TRUE(rec.Frames().empty());
    ASSERT_EQ(1u, rec.Vcons().size());
    EXPECT_EQ(7, rec.Vcons()[0].first);
    stcp->Release(0);
    ASSERT_TRUE(rec.WaitEvent(3));
    stcp->PushVideo(100);
    stcp->PushAudio(640);
    ASSERT_EQ(2u, rec.Frames().size());
    EXPECT_EQ(std::make_pair(1u, 100u), rec.Frames()[0]);
    EXPECT_EQ(std::make_pair(0u, 640u), rec.Frames()[1]);
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec.WaitEvent(5));
    stcp->PushVideo(100);
    EXPECT_EQ(2u, rec.Frames().size());
}

TEST_F(Close, CloseThreadThatCannotStartLeavesTheClientClosable)
{
    Recorder rec;
    ClientPtr c = Connected(rec);
    Services::FailThreadStarts("disconnect", 1);
    EXPECT_EQ(4, c->Close());
    EXPECT_EQ(3, c->GetConnectStatus());
    EXPECT_EQ(3, c->Close());  // still closing
    EXPECT_EQ(0, rec.Count(5));
    // Destroying it closes what is open.
    EXPECT_EQ(0, Bench::Closes(STCP));
    c.reset();
    EXPECT_EQ(1, Bench::Closes(STCP));
}

TEST_F(Close, OperationsGoToTheWinner)
{
    Recorder rec;
    ClientPtr c = Connected(rec);
    FakeProtocol *stcp = Bench::Latest(STCP);
    // PTZ commands outside 0..12 become "no movement".
    c->ptzCtrl(1, Protocol::PTZ_CMD_AUX1, true, 1, 1);
    EXPECT_EQ(Protocol::PTZ_CMD_AUX1, stcp->lastPtz());
    c->ptzCtrl(1, static_cast<Protocol::REMOTE_PTZ_CMD>(40), true, 1, 1);
    EXPECT_EQ(Protocol::PTZ_CMD_NONE, stcp->lastPtz());
    EXPECT_EQ(4, c->getChannelCount());
    IClient::_tagStreamDes des;
    memset(&des, 0x7f, sizeof des);
    ASSERT_EQ(0, c->getStreamDes(des));
    EXPECT_EQ(1, des.count);
    EXPECT_EQ(1280, des.entries[0].width);
    // Step texts name a protocol whether or not it won; unknown names give null.
    EXPECT_STREQ("turn step", c->ConnectStepStr("turn"));
    EXPECT_STREQ("bubble step", c->ConnectStepStr("BUBBLE"));
    EXPECT_EQ(nullptr, c->ConnectStepStr("websocket"));
    EXPECT_EQ(0, c->UsedWebsocket());
    char data[5] = "abcd";
    EXPECT_EQ(0, c->SendData(data, 4));
    EXPECT_EQ(4ul, stcp->sentBytes());
    // The relay server: a buffer must hold the text and its terminator.
    EXPECT_EQ(-1, c->SetTcptServer(nullptr, 80));
    ASSERT_EQ(0, c->SetTcptServer("relay.test", 18888));
    EXPECT_EQ(-1, c->SetTcptServer(nullptr, 80));
    char buf[16];
    unsigned short port = 0;
    EXPECT_EQ(-1, c->GetTcptServer(buf, 10, &port));
    ASSERT_EQ(0, c->GetTcptServer(buf, 11, &port));
    EXPECT_STREQ("relay.test", buf);
    EXPECT_EQ(18888, port);
    // Not connected: the status-bound operations refuse.
    EXPECT_EQ(3, c->Close());
    ASSERT_TRUE(rec.WaitEvent(5));
    EXPECT_EQ(-1, c->SendData(data, 4));
    EXPECT_EQ(3, c->CheckUser(data, data));
    EXPECT_EQ(-1, c->OpenChannel(0, 0));
}

}  // namespace
