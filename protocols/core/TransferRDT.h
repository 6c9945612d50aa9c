#ifndef ZENTOA_TRANSFER_RDT_H
#define ZENTOA_TRANSFER_RDT_H

// LTCP frames over an RDT stream on channel 0 of a second-generation
// session, which Connect opens to a device by its 20-character UID. The
// session handle is the object itself. The first TransferRDT of the process
// initialises the second-generation library and RDT, the last one
// deinitialises them.
//
// Sink calls, on the receive thread and without a lock of the transfer:
// OnPack once per frame; OnDisconnect once when the stream ends by itself
// (the channel or its session died, the peer finished, a bad head), not
// after Close. An end that comes before a sink is set goes to the first sink
// set afterwards.

#include <atomic>
#include <mutex>
#include <thread>

#include "TransferDefaults.h"

class TransferRDT : public TransferDefaults {
public:
    TransferRDT();
    ~TransferRDT() override;
    TransferRDT(const TransferRDT &) = delete;
    TransferRDT &operator=(const TransferRDT &) = delete;

    // host, port and channel are not used; deviceId is the device's UID.
    void *Connect(const char *host, unsigned short port, const char *channel, const char *deviceId) override;
    // The rest of Connect on a session that is already open (sid), which
    // this transfer then owns and closes.
    void *ConnectOnSession(int sid);
    // A null sink keeps the current one.
    void SetSink(void *session, TransferSink *sink) override;
    // 0 when the whole frame was written; -1 for a payload above 1048576 bytes.
    int SendData(void *session, char *data, unsigned long length) override;
    // Destroys the channel and closes the session; always 0.
    int Close(void *session) override;
    int GetTransferMethodType() override { return 5; }

    // Live objects: the library is initialised while this is above 0.
    static int m_nRefCount;

private:
    void ReceiveThread(int rdtId, int sid);
    // Exactly `n` bytes; false when the stream ended.
    bool ReadExact(int rdtId, int sid, char *buf, unsigned n);
    bool WriteAll(const char *data, unsigned long n);

    std::mutex sinkLock_;
    std::atomic<TransferSink *> sink_;
    TransferNullSink defaultSink_;
    bool endUnheard_ = false;  // the stream ended before a sink was set

    std::atomic<bool> running_{false};
    std::atomic<int> sid_{-1};
    std::atomic<int> rdtId_{-1};
    std::mutex closeLock_;  // one Close destroys the channel
    std::thread thread_;
};

#endif
