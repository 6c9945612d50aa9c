#ifndef RUXLINK_RUXLINK_H
#define RUXLINK_RUXLINK_H

// First-generation RUX transport, global namespace. Its interfaces share their
// slots with the RUX2 ones (IRuxlink's first 20, IRuxTcp's first 46), so the
// same declarations serve; the engines, the wire format and every single
// instance (configuration, timer, pools) are the first generation's own, and
// neither generation reads the other's packets.

#include "ruxlink2/ruxlink2.h"

#define RUX1_API __attribute__((visibility("default")))

using IRuxlink = RUX2::IRuxlink;
using IRuxTcp = RUX2::IRuxTcp;
using IRuxTcpSink = RUX2::IRuxTcpSink;
using IRuxUnkownPackSink = RUX2::IRuxUnkownPackSink;
using IMultCardTcp = RUX2::IMultCardTcp;
using IWaitEvent = RUX2::IWaitEvent;
using IRuxTrans = RUX2::IRuxTrans;
using IMediaPush = RUX2::IMediaPush;
using IRuxLock = RUX2::IRuxLock;
using IRuxEvent = RUX2::IRuxEvent;
using IRuxFifoList = RUX2::IRuxFifoList;
using IRuxTime = RUX2::IRuxTime;
using IRuxThread = RUX2::IRuxThread;
using IRuxFile = RUX2::IRuxFile;
using IRuxBuff = RUX2::IRuxBuff;
using IRuxRef = RUX2::IRuxRef;

RUX1_API IRuxlink *CreateRuxlink();
RUX1_API IRuxLock *CreateRuxLock();
RUX1_API IRuxEvent *CreateRuxEvent();
RUX1_API IRuxFifoList *CreateRuxList();
RUX1_API IRuxTime *CreateRuxTime();
RUX1_API IRuxThread *CreateRuxThread();
RUX1_API IRuxFile *CreateRuxFile();
RUX1_API IRuxBuff *CreateRuxBuff(int family);
RUX1_API IRuxRef *CreateRuxRef();

#endif
