// Hosts call and implement the public classes through their virtual tables:
// every operation must sit in its slot. A pointer to a virtual member holds
// 1 + the slot's byte offset in this ABI, which is what is checked here. Also:
// building engines leaves the C library's random sequence alone.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "ruxlink2/ruxlink2.h"
#include "vtable_slot.h"

using namespace RUX2;

namespace {

// Each check pins one operation to one index, so a declaration inserted or reordered ahead of it
// moves the index and fails here. Every engine operation from 0 to 22 is pinned in order.
TEST(Interfaces, EngineSlots)
{
    // Create must sit at index 0, so no virtual member is declared ahead of it.
    EXPECT_EQ(Slot(&IRuxlink::Create), 0);
    EXPECT_EQ(Slot(&IRuxlink::AddBinding), 1);
    EXPECT_EQ(Slot(&IRuxlink::Connect), 2);
    EXPECT_EQ(Slot(&IRuxlink::Attach), 3);
    EXPECT_EQ(Slot(&IRuxlink::Dettach), 4);
    EXPECT_EQ(Slot(&IRuxlink::Destroy), 5);
    EXPECT_EQ(Slot(&IRuxlink::SetUnkownPackSink), 6);
    EXPECT_EQ(Slot(&IRuxlink::SetSink), 7);
    EXPECT_EQ(Slot(&IRuxlink::SetServerBlockSize), 8);
    EXPECT_EQ(Slot(&IRuxlink::GetLocalAddr), 9);
    EXPECT_EQ(Slot(&IRuxlink::GetP2pClient), 10);
    EXPECT_EQ(Slot(&IRuxlink::__DSendRuxBuff), 11);
    EXPECT_EQ(Slot(&IRuxlink::GetRuxTrans), 12);
    EXPECT_EQ(Slot(&IRuxlink::SetUdpSendThreadCount), 13);
    EXPECT_EQ(Slot(&IRuxlink::SetConnectTimeOut), 14);
    EXPECT_EQ(Slot(&IRuxlink::Enable_DONTFRAGMENT), 15);
    EXPECT_EQ(Slot(&IRuxlink::GetClientsCount), 16);
    EXPECT_EQ(Slot(&IRuxlink::GetPreCreateRuxTcpCfg), 17);
    EXPECT_EQ(Slot(&IRuxlink::SetCB), 18);
    EXPECT_EQ(Slot(&IRuxlink::CreateMultCard), 19);
    EXPECT_EQ(Slot(&IRuxlink::SetUserData), 20);
    EXPECT_EQ(Slot(&IRuxlink::GetUserData), 21);
    EXPECT_EQ(Slot(&IRuxlink::LowCost), 22);
}

// Only some stream indexes are pinned; the ones between them go unchecked here.
TEST(Interfaces, StreamSlots)
{
    // GetPercent first and SendFileW at 13 leave twelve operations between them.
    EXPECT_EQ(Slot(&IRuxTcp::GetPercent), 0);
    EXPECT_EQ(Slot(&IRuxTcp::SendFileW), 13);
    EXPECT_EQ(Slot(&IRuxTcp::AddLife), 14);
    EXPECT_EQ(Slot(&IRuxTcp::Destroy), 15);
    EXPECT_EQ(Slot(&IRuxTcp::IsConnected), 16);
    EXPECT_EQ(Slot(&IRuxTcp::IsFullBuffs), 17);
    EXPECT_EQ(Slot(&IRuxTcp::SendBuff), 20);
    EXPECT_EQ(Slot(&IRuxTcp::SendMsg), 21);
    EXPECT_EQ(Slot(&IRuxTcp::GetRuxInfo), 22);
    EXPECT_EQ(Slot(&IRuxTcp::GetUserData), 26);
    EXPECT_EQ(Slot(&IRuxTcp::SetUserData), 27);
    EXPECT_EQ(Slot(&IRuxTcp::GetWaitEvent), 28);
    EXPECT_EQ(Slot(&IRuxTcp::GetRemoteAddr), 29);
    EXPECT_EQ(Slot(&IRuxTcp::__DSendRuxBuff), 30);
    EXPECT_EQ(Slot(&IRuxTcp::SetTimeOut), 33);
    EXPECT_EQ(Slot(&IRuxTcp::SetFloatDataSize), 35);
    EXPECT_EQ(Slot(&IRuxTcp::Close), 37);
    EXPECT_EQ(Slot(&IRuxTcp::ReleaseLife), 38);
    EXPECT_EQ(Slot(&IRuxTcp::GetMediaPush), 40);
    EXPECT_EQ(Slot(&IRuxTcp::GetLinkIndex), 45);
    EXPECT_EQ(Slot(&IRuxTcp::EnableAutoAjustBuffs), 46);

    // Each small interface counts from 0 in its own table.
    EXPECT_EQ(Slot(&IWaitEvent::Wait), 0);
    EXPECT_EQ(Slot(&IWaitEvent::SetEvent), 1);
    EXPECT_EQ(Slot(&IRuxTrans::OpenChannel), 0);
    EXPECT_EQ(Slot(&IRuxTrans::CloseChannel), 1);
    EXPECT_EQ(Slot(&IRuxTrans::CloseAllChannels), 2);
    EXPECT_EQ(Slot(&IRuxUnkownPackSink::OnUnkownData), 0);
    EXPECT_EQ(Slot(&IRuxUnkownPackSink::OnThreadExit), 1);
}

TEST(Interfaces, SinkSlots)
{
    // Every sink operation from 0 to 16 is pinned, since hosts implement these and they are
    // reached through the table.
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamPreConnect), 0);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamConnect), 1);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnFileStreamConnect), 2);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamBroken), 3);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamRead), 4);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamWrite), 5);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamMsgRead), 6);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamMsgWrite), 7);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamNeedMoreData), 8);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnInteranlThreadExit), 9);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamLinkIdle), 10);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamChancetoFillBuff), 11);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnMediaPushFrameEvent), 12);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnStreamFinalRelease), 13);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnMultCardConnect), 14);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnMultCardBroken), 15);
    EXPECT_EQ(Slot(&IRuxTcpSink::OnMultCardRead), 16);
}

TEST(Interfaces, ServiceSlots)
{
    // Every P2P client operation from 0 to 8 is pinned in order.
    EXPECT_EQ(Slot(&IRuxP2pClient::SetSink), 0);
    EXPECT_EQ(Slot(&IRuxP2pClient::SetNatServer), 1);
    EXPECT_EQ(Slot(&IRuxP2pClient::SetTimeOut), 2);
    EXPECT_EQ(Slot(&IRuxP2pClient::ConnectServer), 3);
    EXPECT_EQ(Slot(&IRuxP2pClient::GetLocalAddr), 4);
    EXPECT_EQ(Slot(&IRuxP2pClient::Start), 5);
    EXPECT_EQ(Slot(&IRuxP2pClient::Stop), 6);
    EXPECT_EQ(Slot(&IRuxP2pClient::Clear), 7);
    EXPECT_EQ(Slot(&IRuxP2pClient::SetCB), 8);
    EXPECT_EQ(Slot(&IRuxP2pSink::OnP2pResult), 0);
    EXPECT_EQ(Slot(&IMediaPush::SendFrame), 0);
    EXPECT_EQ(Slot(&IMediaPush::SetAudioFrameMaxCount), 1);
    EXPECT_EQ(Slot(&IMediaPush::SendFrames), 2);
    EXPECT_EQ(Slot(&IMediaPush::Reset), 3);
    // IMultCardTcp, IRuxFSink and IRuxFile are pinned only at the indexes listed, with the slots
    // between them unchecked.
    EXPECT_EQ(Slot(&IMultCardTcp::AddBinding), 0);
    EXPECT_EQ(Slot(&IMultCardTcp::SendBuff), 4);
    EXPECT_EQ(Slot(&IMultCardTcp::GetMultCardID), 7);
    EXPECT_EQ(Slot(&IMultCardTcp::GetRemoteIPList), 10);
    EXPECT_EQ(Slot(&IMultCardTcp::GetWaitEvent), 12);
    EXPECT_EQ(Slot(&IRuxFSink::OnFileOffer), 0);
    EXPECT_EQ(Slot(&IRuxFSink::OnFileOverwrite), 9);
    EXPECT_EQ(Slot(&IRuxFSink::OnFileCancelled), 11);
    EXPECT_EQ(Slot(&IRuxFile::OpenFile), 0);
    EXPECT_EQ(Slot(&IRuxFile::SeekTo), 9);
    EXPECT_EQ(Slot(&IRuxFile::Destroy), 10);
}

// The engine must neither call srand nor draw from rand while it starts and connects, since either
// would change the value rand() returns after reseeding.
TEST(Interfaces, EnginesLeaveTheRandomSequenceAlone)
{
    // Reseeding with the same value makes the next rand() repeat first.
    srand(12345);
    int first = rand();
    srand(12345);
    IRuxlink *e = CreateRuxlink();
    // Create must return 1 before a stream can be made.
    ASSERT_EQ(e->Create(const_cast<char *>("127.0.0.1"), 0), 1);
    IRuxTcp *t = e->Connect(const_cast<char *>("127.0.0.1"), 9, 0, 0, 0, 50, nullptr, nullptr, nullptr);
    EXPECT_NE(t, nullptr);
    EXPECT_EQ(rand(), first);  // nothing reseeded it
    e->Destroy();
}

}  // namespace
