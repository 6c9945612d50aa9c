#ifndef ZOLT_RELIANCE_H
#define ZOLT_RELIANCE_H

// Reliable session messages: one reliance object per session channel. Its
// send queue is resent every 50 ms by a task until each message is
// acknowledged; its receive side acknowledges every data message, delivers
// the expected one and holds a limited number of later ones.
//
// Locks: the task manager runs the send task with gSessionLock held, so
// gSessionLock comes first, then a reliance's send-queue or receive-queue
// lock; the reliance locks are never held while gSessionLock is taken.

#include <stdint.h>

#include "ozk_mutex.h"
#include "tlist.h"
#include "zolt_address.h"
#include "zolt_packet_header.h"

struct PelkTaskEntry;

enum { ZOLT_RELIANCE_CAPACITY = 20, ZOLT_RELIANCE_PERIOD_MS = 50 };

struct ZoltRelianceItem {
    int32_t seq;
    int32_t sid;
    uint8_t channel;
    uint8_t *data;
    int32_t length;
    uint16_t msg_seq;  // channel sequence of the carrying message (received items)
};

struct ZoltReliance {
    TList *sendq;
    int32_t capacity;
    int32_t next_send;
    uint8_t abort;
    PelkTaskEntry *task;
    OzkMutex sendq_lock;
    int32_t next_expected;
    TList *recvq;  // held early items, sorted by sequence
    OzkMutex recvq_lock;
    uint32_t send_runs;  // runs of the send task that found messages to send (under gSessionLock)
};

int ZOLT_Reliable_NewReliance(ZoltReliance **out);
int ZOLT_Reliable_DestroyReliance(ZoltReliance *r);
int ZOLT_Reliable_AppendToQueue(ZoltReliance *r, int sid, uint8_t channel, const void *data, int size);
int ZOLT_Reliable_SendQueueIsEmpty(ZoltReliance *r, uint8_t *empty);
int ZOLT_Reliable_AbortToSend(ZoltReliance *r);
// msg: the whole received message (header unscrambled); the sender's address
// becomes the send-path address when data was stored or delivered.
void ZOLT_Reliable_RecvPacket(ZoltReliance *r, const uint8_t *msg, const ZoltPacketHeader &h, const char *host,
                              uint16_t port_n, int sid);

int sendReliPktHandler(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg, int expired);
void freePacketBuffer(ZoltRelianceItem *item);
int makingNowQueueItem(int sid, uint8_t channel, const void *data, int size, ZoltRelianceItem **out);

#endif
