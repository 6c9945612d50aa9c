// The first generation's public classes are called through their virtual
// tables, on objects that implement the RUX2 classes: every operation must
// sit in the slot its RUX2 twin has. A pointer to a virtual member holds
// 1 + the slot's byte offset in this ABI.

#include <gtest/gtest.h>
#include <string.h>

#include "ruxlink/ruxlink.h"
#include "ruxlink2/ruxlink2.h"
#include "vtable_slot.h"

namespace {

#define SAME(cls, op) EXPECT_EQ(Slot(&::cls::op), Slot(&RUX2::cls::op)) << #cls "::" #op

TEST(Rux1Interfaces, EverySlotIsItsRux2TwinsSlot)
{
    SAME(IRuxlink, Create);
    SAME(IRuxlink, Connect);
    SAME(IRuxlink, SetSink);
    SAME(IRuxlink, GetLocalAddr);
    SAME(IRuxlink, GetRuxTrans);
    SAME(IRuxlink, SetConnectTimeOut);
    SAME(IRuxlink, GetPreCreateRuxTcpCfg);
    SAME(IRuxlink, SetCB);
    EXPECT_EQ(Slot(&::IRuxlink::CreateMultCard), 19);  // the last of the engine's 20
    SAME(IRuxTcp, GetPercent);
    SAME(IRuxTcp, SendFileW);
    SAME(IRuxTcp, AddLife);
    SAME(IRuxTcp, SendBuff);
    SAME(IRuxTcp, SendMsg);
    SAME(IRuxTcp, GetRuxCfg);
    SAME(IRuxTcp, SetTimeOut);
    SAME(IRuxTcp, Close);
    SAME(IRuxTcp, GetMediaPush);
    EXPECT_EQ(Slot(&::IRuxTcp::GetLinkIndex), 45);  // the last of the stream's 46
    SAME(IRuxTcpSink, OnStreamConnect);
    SAME(IRuxTcpSink, OnStreamBroken);
    SAME(IRuxTcpSink, OnStreamRead);
    SAME(IRuxTcpSink, OnStreamMsgWrite);
    SAME(IRuxTcpSink, OnStreamNeedMoreData);
    SAME(IRuxTcpSink, OnMultCardRead);
    SAME(IRuxUnkownPackSink, OnUnkownData);
    SAME(IRuxUnkownPackSink, OnThreadExit);
    SAME(IRuxTrans, CloseAllChannels);
    SAME(IMultCardTcp, GetWaitEvent);
    SAME(IMediaPush, Reset);
    SAME(IRuxP2pClient, SetCB);
    SAME(IRuxFSink, OnFileCancelled);
    SAME(IRuxFile, Destroy);
    SAME(IRuxBuff, AddLife);
    SAME(IRuxFifoList, SetWaitEvent);
    SAME(IRuxInfo, GetLostRate);
}

}  // namespace
