#ifndef ZENTOA_VCON_OVER_BUBBLE_H
#define ZENTOA_VCON_OVER_BUBBLE_H

// Virtual connections of kind 0: each is a TCP connection of its own to the
// device's bubble address, with a receive thread that hands what arrives to
// the sink in pieces of at most 10240 bytes. The id is the socket's
// descriptor. Deliveries of all connections of one object are serialised.
//
// VconDestroy waits for the connection's thread, except when it is called
// from inside a delivery of this object (then the thread ends by itself
// once the delivery returns). The destructor ends every connection; it must
// not run inside a delivery.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Vcon.h"

class VconOverBubble : public Vcon, public VconSink {
public:
    enum { kMaxSessions = 100, kRecvSize = 10240 };

    VconOverBubble();
    ~VconOverBubble() override;
    VconOverBubble(const VconOverBubble &) = delete;
    VconOverBubble &operator=(const VconOverBubble &) = delete;

    // address: the device's IPv4 address (4 bytes) and TCP port (2 bytes),
    // both in network byte order. The application name is only logged.
    int VconCreate(const char *application, void *address) override;
    // 0 when every byte went out (within the socket's 3 s send bound), else -1.
    int VconSend(int id, const void *data, unsigned long length) override;
    // 0 always; the peer sees the connection close.
    int VconDestroy(int id) override;
    // Null stops deliveries: each connection ends at its next arriving data.
    void SetVconSink(VconSink *sink) override;

private:
    struct VconSession {
        enum State { kFree, kRunning, kClosing, kEnded };
        VconOverBubble *owner = nullptr;
        int socket = -1;
        State state = kFree;
        std::atomic<bool> running{false};
        std::thread thread;
        std::mutex io;  // a send and the close of the socket exclude each other
    };

    int VconCreateSession();
    VconSession *VconFindSession(int id);
    void bubbleVconRecvThread(VconSession *s);
    bool onDeliveryThread() const { return deliverer_.load() == std::this_thread::get_id(); }

    std::mutex sinkLock_;
    VconSink *vconSink_ = nullptr;
    std::atomic<std::thread::id> deliverer_{};

    // The table: states, descriptors and threads of the entries.
    std::mutex sessionLock_;
    VconSession sessions_[kMaxSessions];
};

#endif
