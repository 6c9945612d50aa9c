#ifndef RUXLINK2_UDP_SUB_UDP_H
#define RUXLINK2_UDP_SUB_UDP_H

// One bound IPv4 UDP socket of an engine with its read threads and sender
// threads. Received datagrams that check as packets go to the socket set;
// every other datagram goes, unchanged, to the unknown-datagram receiver.
// Sender threads stamp transmission numbers, send the wire form and retry a
// failed send up to ten times.

#include <netinet/in.h>

#include <atomic>

#include "linux/rux_thread.h"
#include "runtime/fifo_array.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CUdp;
class RuxLibrary;

class CSubUdp : public IThreadCall {
public:
    CSubUdp(CUdp *owner, RuxLibrary *lib);
    virtual ~CSubUdp();

    int Bind(const char *ip, unsigned short port);
    void BindSocket(int fd);
    int Init();
    void Close();
    void Dettach();
    void EnableCloseSocket(int on) { closeSocket_ = on; }
    void SendRuxBuff(CRuxBuff *b);
    // Packets collected by a CSendBatch, in order.
    void SendRuxBuffs(CRuxBuff *const *b, int n);
    int SendBuff(const sockaddr *to, const unsigned char *data, int len, int unused = 0);
    sockaddr *GetLocalAddr() { return reinterpret_cast<sockaddr *>(&local_); }
    void SetUnkownPackSink(IRuxUnkownPackSink *s) { unknown_.store(s); }
    void OnUnkownPack(sockaddr *from, unsigned char *data, int len);
    int Enable_DONTFRAGMENT(int on);
    static int GetLocalAddress(char *out, int n);
    int Descriptor() const { return fd_; }
    int ReadThreadCount() const { return readThreads_.Count(); }
    uint64_t Malformed() const { return malformed_.load(); }
    // Reads that carried a run of datagrams the kernel kept whole.
    uint64_t Coalesced() const { return coalesced_.load(); }
    // Packets left to the sender threads (the rest went on their caller's thread).
    uint64_t HandedToSenders() const { return handed_.load(); }
    // System calls that sent packets.
    uint64_t SendCalls() const { return sendCalls_.load(); }
    // Reads a read thread took for a round trip's, after which it may wait
    // awake for the next datagram.
    uint64_t RoundTripReads() const { return roundTripReads_.load(); }

    void DoThreadWork0() override;  // read loop
    void DoThreadWork1() override;  // send loop

private:
    void Start();
    struct SendOutcome {
        int kept = 0;            // packets left to send after the acknowledged were dropped
        int done = 0;            // of those, sent
        bool runFailed = false;  // the send that failed was a segmented run
    };
    SendOutcome SendTaken(CRuxBuff **batch, int taken);
    void PutBack(CRuxBuff **batch, int from, int to);
    bool Deliver(CRuxBuff *b, int rc, sockaddr_in *from, unsigned char *area, int n);

    CUdp *owner_;
    RuxLibrary *lib_;
    std::atomic<IRuxUnkownPackSink *> unknown_{nullptr};
    CCustCallThread<CSubUdp> readThreads_;
    CCustCallThread<CSubUdp> sendThreads_;
    CRuxInterEvent sendEvent_;
    CFifoArray sendQueue_;
    int fd_ = -1;
    int wake_ = -1;
    std::atomic<int> closed_{1};
    sockaddr_in local_;
    int closeSocket_ = 1;
    std::atomic<uint64_t> malformed_{0};
    std::atomic<uint64_t> coalesced_{0};
    std::atomic<uint64_t> handed_{0};
    std::atomic<uint64_t> sendCalls_{0};
    std::atomic<uint64_t> sentPackets_{0};
    std::atomic<uint64_t> roundTripReads_{0};
    std::atomic<bool> busy_{false};  // a sender thread holds the turn
    std::atomic<bool> gso_{true};    // segmented sends (UDP GSO) work here
};

// Collects the packets that one piece of stream work sends and hands them to
// their socket together when it ends: a few go out at once on the calling
// thread, more go to the sender threads in one hand-over, which then send
// them while the worker goes on (with acknowledgements, say). Scoped to the
// thread that builds it; one built inside another adds to the outer one.
class CSendBatch {
public:
    CSendBatch();
    ~CSendBatch();
    CSendBatch(const CSendBatch &) = delete;
    CSendBatch &operator=(const CSendBatch &) = delete;
    // Takes b (with a reference) when the calling thread collects; false when not.
    static bool Add(CSubUdp *u, CRuxBuff *b);
    void Flush();
    // Sends what the calling thread's batches hold now, the outer ones (with
    // the earlier packets) first.
    static void FlushHeld();

private:
    static void FlushFrom(CSendBatch *b);
    void Put(CSubUdp *u, CRuxBuff *b);  // takes b's reference

    static constexpr int kMax = 64;
    CSubUdp *udp_ = nullptr;
    CRuxBuff *items_[kMax];
    int count_ = 0;
    CSendBatch *outer_;
};

}  // namespace RUX2

#endif
