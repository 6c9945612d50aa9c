#ifndef RUXLINK2_STREAM_STREAM_OBJECT_H
#define RUXLINK2_STREAM_STREAM_OBJECT_H

// One RUX2 stream as the application sees it (IRuxTcp): framing of buffers
// and messages, delivery of whole records to the sink, back-pressure through
// the float-data size, close, and its pooled life. All of its work runs as
// jobs on the engine worker that owns its queue, so its callbacks never overlap.

#include <atomic>
#include <mutex>
#include <vector>

#include "file/file_base.h"
#include "linux/rux_lock.h"
#include "media/media_push.h"
#include "runtime/ref_pool.h"
#include "stream_core.h"
#include "stream_work.h"
#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class CRuxlinkImp;
class CMultCardTcp;

// Float-data size that follows the measured rate: 1.3 times what the rate
// moves in a round trip plus 50 ms (at most one second), within 50 KiB..4 MiB.
int AutoFloatSize(int64_t ackedRate, int rttMs);

// A wake-up that remembers one SetEvent until a Wait consumes it or the stream
// resets it, so a sender that was refused cannot miss the acknowledgement that
// freed room between its refusal and its wait.
class CLatchEvent {
public:
    void Set();
    void Reset() { flag_.store(false); }
    int Wait(unsigned long ms);
    uint64_t RanOut() const { return ev_.RanOut(); }

private:
    CRuxInterEvent ev_;
    std::atomic<bool> flag_{false};
};

class CRuxTcp : public IRuxTcp,
                public IWaitEvent,
                public CRef,
                public IRuxSocketOwner,
                public IFrameStream,
                public IFileStream {
public:
    explicit CRuxTcp(RuxLibrary *lib);
    ~CRuxTcp() override;

    // IRuxFileTransmitor: the stream's file transfer
    float GetPercent(int sending) override { return file_.GetPercent(sending); }
    int SendFile(char *path) override;
    int IsDone(int sending) override { return file_.IsDone(sending); }
    void SetSaveFileDir(char *dir) override { file_.SetSaveFileDir(dir); }
    void SetSaveFileName(char *name) override { file_.SetSaveFileName(name); }
    void SetFSink(IRuxFSink *sink) override { file_.SetFSink(sink); }
    void Cancel(int sending) override { file_.Cancel(sending); }
    long long GetTotalSendfileLen() override { return file_.GetTotalSendfileLen(); }
    long long GetTotalReadfileLen() override { return file_.GetTotalReadfileLen(); }
    void SetBPLength(long len) override { file_.SetBPLength(len); }
    long GetBPLength() override { return file_.GetBPLength(); }
    char *GetSendFileName() override;
    char *GetReadFileName() override;
    int SendFileW(wchar_t *path) override { return file_.SendFileW(path); }

    // IRuxTcp
    long AddLife() override;
    void Destroy() override;
    int IsConnected() override;
    int IsFullBuffs(int channel) override;
    void SetBuffWindow(int channel, unsigned long bytes) override { socket_.SetBuffWindow(channel, bytes); }
    void SetMaxDataWindowSize(int channel, unsigned long packets) override
    {
        socket_.SetMaxDataWindowSize(channel, packets);
    }
    int SendBuff(unsigned char *data, int len) override;
    int SendMsg(unsigned char *data, int len) override;
    IRuxInfo *GetRuxInfo() override { return &socket_.GetRuxInfo(); }
    // The words of the generation's numbering.
    RuxCfg *GetRuxCfg() override { return reinterpret_cast<RuxCfg *>(socket_.GetRuxCfg().Words()); }
    unsigned short GetStreamID() override { return streamId_.load(std::memory_order_relaxed); }
    unsigned short GetDesStreamID() override { return desId_.load(std::memory_order_relaxed); }
    long long GetUserData() override { return userData_.load(); }
    void SetUserData(long long v) override { userData_.store(v); }
    IWaitEvent *GetWaitEvent() override { return this; }
    sockaddr *GetRemoteAddr() override { return reinterpret_cast<sockaddr *>(&socket_.GetRemoteAddr()); }
    int __DSendRuxBuff(sockaddr *to, unsigned char *data, int len) override;
    long GetAppBuffAndRuxWndBuffSize() override { return static_cast<long>(socket_.GetAppBuffAndRuxWndBuffSize()); }
    long GetBuffWindow(int channel) override { return static_cast<long>(socket_.GetBuffWindow(channel)); }
    void SetTimeOut(int connect, int tick, int link) override { socket_.SetTimerTimeout(connect, link, tick); }
    void *GetRuxTrackData() override { return track_; }
    void SetFloatDataSize(int bytes) override { floatSize_.store(bytes); }
    int GetFloatDataSize() override { return floatSize_.load(); }
    void Close() override;
    long ReleaseLife() override;
    void DetectReadedBuffSize(long &received, long &written) override;
    IMediaPush *GetMediaPush() override { return &media_; }
    IRuxlink *GetRuxlink() override;
    int IsTransLink() override { return socket_.GetMSID() != 0 ? 1 : 0; }
    sockaddr *GetTransServerAddr() override { return reinterpret_cast<sockaddr *>(&socket_.GetRelayAddr()); }
    unsigned short GetLinkType() override { return linkType_; }
    unsigned short GetLinkIndex() override { return linkIndex_; }
    void EnableAutoAjustBuffs(int on) override { autoAdjust_.store(on); }

    // CRef
    void Reset() override;
    void FinalRelease() override;

    // IWaitEvent
    int Wait(unsigned long ms) override { return waitEvent_.Wait(ms); }
    void SetEvent() override { waitEvent_.Set(); }
    uint64_t WaitsRanOut() const { return waitEvent_.RanOut(); }

    // IRuxSocketOwner
    void SetDesStreamID(uint16_t id) override { desId_.store(id, std::memory_order_relaxed); }
    void SetLink(uint16_t type, uint16_t index) override
    {
        linkType_ = type;
        linkIndex_ = index;
    }
    CRef *OwnerRef() override { return this; }
    void OnConnected(const sockaddr_in &addr, int code) override;
    void OnRemoteBroken(int code) override;
    void OnStreamLinkIdle() override;
    void OnEventBuffs(CRuxBuff *record) override;
    void OnStreamNeedMoreData() override;
    bool OnIOProcessBuff(CRuxBuff *b, int kind) override;
    bool OnIOProcessSent(CRuxBuff **taken, int n, int kind) override;
    // IFrameStream
    void OnMediaPushFrameEvent(int ev, int kind, int count) override;
    void CloseRelayChannel(uint32_t id) override;
    void TraceAddr(const sockaddr_in &a) override;

    // IFileStream
    long long FileBytesSent() override { return socket_.GetRuxInfo().bytesSent; }
    long long FileBytesReceived() override { return socket_.GetRuxInfo().bytesReceived; }

    // engine side
    void SetEngine(CRuxlinkImp *e) { engine_ = e; }
    CRuxlinkImp *Engine() const { return engine_; }
    void InitPoint();
    void SetStreamID(uint16_t id)
    {
        streamId_.store(id, std::memory_order_relaxed);
        idHeld_ = true;
    }
    void CountHalfOpen() { halfOpen_.store(true); }
    // Received packets wait in the stream's inbox in arrival order; the read
    // thread posts one job while none is pending, and that job runs whatever
    // arrived meanwhile: one hand-over per burst, not per packet.
    // HandIncoming (read thread, taking a reference) is true when the caller
    // must post the job; RunInbox (the job) is true when packets are left.
    bool HandIncoming(CRuxBuff *b);
    bool RunInbox(uint32_t now);
    size_t InboxCount();
    void OnAckBuffs(CRuxBuff *b, uint32_t now);
    void OnIncomingBuff(CRuxBuff *b, uint32_t now);
    void RunSendJob(uint32_t now);
    void RunTimerJob(uint32_t now);
    void RunCloseJob(uint32_t now);
    void RunConnectJob(uint32_t now);
    void FillBuffEvent();
    void InternalClose();
    void PostSend();
    void Post50Timer();
    int IsDropped();
    void Touch(uint32_t now) { lastActivity_.store(now, std::memory_order_relaxed); }
    CRuxSocket &Socket() { return socket_; }
    int WaitConnected(unsigned long ms) { return connectEvent_.Wait(ms); }
    int FileMode() const { return fileMode_.load(); }
    // The stream becomes a link of a multi-card stream (holding a reference).
    void SetMultCard(CMultCardTcp *mc);
    CMultCardTcp *MultCard() const { return multCard_; }
    // The multi-card stream this link belongs to, with a reference for the caller (or null).
    CMultCardTcp *TakeMultCard();

    // The first generation's work model (RuxTraits::streamFifos).
    bool FifoWork() const { return fifoWork_; }
    void HandPacket(CRuxBuff *b, bool ack);  // engine receive path
    // Jobs 1 to 5; repostedTo: queue + 1 of a job posted again after finding
    // its kind busy, 0 for any other.
    void RunWork(int job, uint32_t now, int repostedTo = 0);
    void CheckRuxTcpEvents();  // job 7
    void RequestSend() { sendRequests_.fetch_add(1); }
    void SetTimerPending() { timerPending_.store(1); }
    int WorkCount(int kind) { return work_.Count(kind); }
    int64_t QueuedDataBytes() const { return queuedData_.load(); }
    int64_t AckedDataBytes() const { return ackedData_.load(); }
    CStreamWork &Work() { return work_; }
    // Jobs 1 to 5 run for this stream, and of them the ones that found their
    // kind running on another thread.
    uint64_t WorkRuns() const { return workRuns_.load(std::memory_order_relaxed); }
    uint64_t BusyFinds() const { return busyFinds_.load(std::memory_order_relaxed); }

    static CSafeLong m_tcpcount;

private:
    void Post(int job);
    void RunWorkKind(int kind, uint32_t now);
    void RunChained(unsigned skip);
    void RepostBusy(int job);
    void PostEverywhere();
    void DeliverEvent(CRuxBuff *record);
    void RunEventWork(uint32_t now);
    void NeedMoreDataWork();
    void ReportConnected(int code);
    void ReportCoreEvents();  // what the core raised while its lock was held
    int IsFullFifo(int channel);
    bool IsLinkEvent(CRuxBuff *ev);
    void LinkEvent(CRuxBuff *ev, uint32_t now);
    void LinkMessage(unsigned char *p, int n, CRuxBuff *ev);
    void CloseEverywhereAsLink();
    void ReleaseHalfOpen();
    int InternalSendBuff(int ch, const unsigned char *data, int len);
    void HandleCommand(CRuxBuff *record);

    RuxLibrary *lib_;
    CRuxlinkImp *engine_ = nullptr;
    CMultCardTcp *multCard_ = nullptr;
    std::mutex mcLock_;  // multCard_: set by the event work, read by the others
    // First generation: 1 a link of a multi-card stream, -1 not, 0 not known
    // yet (an accepted stream joins with its first data record).
    std::atomic<int> linkMode_{0};
    std::atomic<int> pendingConnect_{0};  // connect result + 1
    std::atomic<int> pendingIdle_{0};
    CFileBase file_;
    CLatchEvent connectEvent_;
    CLatchEvent waitEvent_;
    CRuxSocket socket_;
    CMediaPush media_;
    uint16_t linkType_ = 0;
    uint16_t linkIndex_ = 0;
    std::atomic<uint32_t> lastActivity_{0};
    std::atomic<uint16_t> streamId_{0};
    std::atomic<uint16_t> desId_{0};
    std::atomic<long long> userData_{0};
    std::atomic<int> fileMode_{0};
    std::atomic<int> autoAdjust_{1};
    std::atomic<uint8_t> closed_{0};
    CSafeLong pendingSend_;
    CSafeLong pendingTimer_;
    CSafeLong life_;
    std::atomic<int> floatSize_{0};
    unsigned char track_[240];
    bool idHeld_ = false;
    std::atomic<bool> halfOpen_{false};
    void ClearInbox();
    std::mutex inboxLock_;
    std::vector<CRuxBuff *> inbox_;     // appended by the read threads
    std::vector<CRuxBuff *> inboxRun_;  // the batch the job runs (its worker's only)
    bool inboxPosted_ = false;
    // first generation
    bool fifoWork_ = false;
    CStreamWork work_;
    std::mutex core_;  // the stream core is run by one kind of work at a time
    std::atomic<int> sendRequests_{0};
    std::atomic<uint64_t> workRuns_{0}, busyFinds_{0};
    // A packet job the receive thread posted that no worker has begun yet
    // (kRidePosted), and the packet kinds riding on it (bit kind).
    static constexpr unsigned kRidePosted = 1u << 31;
    std::atomic<unsigned> riders_{0};
    std::atomic<uint8_t> closing_{0};
    std::atomic<uint8_t> timerPending_{0};
    // Framed bytes (record and its 4-byte length) queued by SendBuff and
    // retired by acknowledgements: both count the same bytes, in 64 bits.
    std::atomic<int64_t> queuedData_{0};
    std::atomic<int64_t> ackedData_{0};
};

}  // namespace RUX2

#endif
