#ifndef RDT_TABLE_H
#define RDT_TABLE_H

// The channel table: one record per RDT id, the lock that guards every
// record, and the hand-over of packets from the engine to the session
// layer. A record's engine runs under the table lock; what it outputs is
// collected in the record's outbox and written after the lock is released,
// in order, by whichever thread finds no other one writing.

#include <stdint.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "rdt_engine.h"
#include "rdt_internal.h"
#include "rdt_session_port.h"

namespace rdt {

const int kDefaultSendBufferLimit = 1048576;

struct Record : EngineOutput {
    int id = 0;
    bool inUse = false;
    uint64_t incarnation = 0;  // counts takes, so a waiter sees reuse
    int sid = -1;
    uint8_t channel = 0;
    uint8_t specificId = 0;
    uint64_t sessionTag = 0;

    // The peer's index of the record's previous channel and the session it
    // came from: a heartbeat with it on that same session is a leftover.
    bool leftoverValid = false;
    uint8_t lastRemoteIndex = 0;
    int leftoverSid = -1;
    uint8_t leftoverChannel = 0;
    uint64_t leftoverTag = 0;

    std::unique_ptr<Engine> engine;
    bool createExit = false;
    bool ending = false;  // RDT_Destroy or RDT_Abort under way
    int writesInProgress = 0;
    int waiters = 0;  // callers waiting with the lock released
    int maxSendBuffer = -1;
    bool threadStarted = false;
    bool threadEnded = false;
    std::thread sender;
    std::condition_variable appCv;     // creates, writes, reads, destroys
    std::condition_variable driverCv;  // the send thread
    std::condition_variable drainCv;   // a write-out ended

    // Outbox: packet bytes back to back; lengths with kItemBit for send-list items.
    std::vector<uint8_t> outBytes;
    std::vector<uint32_t> outLens;
    bool draining = false;
    uint64_t writeWaits = 0;   // times a blocked write slept
    uint64_t roomWaits = 0;    // WaitSendRoom calls that slept on a full buffer
    uint64_t roomDrained = 0;  // those that waited and found room

    void Output(const uint8_t *packet, size_t size, bool item) override;
};

const uint32_t kItemBit = 0x80000000u;

struct Globals {
    std::mutex mu;
    bool initialized = false;
    int maxInfo = 128;
    std::vector<std::unique_ptr<Record>> records;
    int lastTaken = -1;
    uint8_t nextSpecificId = 1;
    uint32_t totalUsed = 0;
    uint32_t inUse = 0;
    bool debug = false;
};

Globals &G();
const SessionPort *Port();
uint64_t NowUs();

// Record of id in use, or null.
Record *RecordOf(int id);
// In-use record of (sid, channel), or null.
Record *FindChannel(int sid, uint8_t channel);

// Writes out the record's outbox unless another thread is at it; may release
// and retake the lock.
void Drain(std::unique_lock<std::mutex> &lk, Record *r);
// Drain, then wait until nothing is left or being written.
void DrainAll(std::unique_lock<std::mutex> &lk, Record *r);

// Session side of a record, called without the table lock.
int Attach(int sid, uint8_t channel);
void Detach(int sid, uint8_t channel, bool switchOff);

// Ends a record's engine and gives the record back; under the lock.
void FreeRecord(Record *r);
void ShareWindowFloor();

void SendThread(Record *r, uint64_t incarnation);

void RecvCallback(int sid, unsigned char channel, const unsigned char *data, int length, int status);
void IdleCallback(int sid, unsigned char channel, const unsigned char *data, int length, int status);
void CloseCallback(int sid, unsigned char channel, int reason);

}  // namespace rdt

#endif
