#ifndef RUXLINK2_ENGINE_RUXLINK_IMP_H
#define RUXLINK2_ENGINE_RUXLINK_IMP_H

// One RUX2 engine: a UDP socket set on which any number of streams run. The
// receive threads parse packets and post them as jobs; the library timer posts
// each stream's pacing and upkeep jobs; a pool of worker threads runs every
// job of one stream on one queue. The engine itself is a thin driver: the
// protocol lives in the stream core.

#include <atomic>
#include <memory>
#include <vector>

#include "connect_filter.h"
#include "multcard/mult_card_tcp.h"
#include "relay/relay_channels.h"
#include "relay/relay_table.h"
#include "rendezvous/p2p_client.h"
#include "rendezvous/rendezvous_server.h"
#include "runtime/rux_library.h"
#include "runtime/worker_pool.h"
#include "stream/stream_object.h"
#include "stream_id.h"
#include "stream_table.h"
#include "udp/udp_set.h"

namespace RUX2 {

// Jobs of the first generation's work model: 1 acknowledgements and send
// requests, 2 incoming packets and the 50 ms upkeep, 3 received payload,
// 4 written payload, 5 events, 7 look for waiting work, 8 engine upkeep,
// 9 the first connect step (as below).
enum JobType : int {
    kJobInbox = 2,  // the stream's received packets, in arrival order
    kJobUpkeep = 4,
    kJobSend = 5,
    kJobClose = 6,
    kJobBroken = 7,
    kJobTimer = 8,
    kJobConnect = 9,  // first connect step of a new outgoing stream, on its own worker
};

class CRuxlinkImp : public IRuxlink,
                    public IRowUdpSink,
                    public CRuxTcpListSinkT<CRuxTcp>,
                    public IThreadCall,
                    public ITimerClient,
                    public IMultCardHost {
public:
    explicit CRuxlinkImp(RuxLibrary *lib);
    ~CRuxlinkImp() override;

    // IRuxlink
    int Create(char *ip, unsigned short port) override;
    int AddBinding(char *ip, unsigned short port) override;
    IRuxTcp *Connect(char *host, unsigned short port, int wait, long long userData, long long sendRate,
                     int lossTolerance, char *channel, IMultCardTcp *multCard, RuxConnectInfo *info) override;
    int Attach(int fd) override;
    int Dettach() override;
    void Destroy() override;
    void SetUnkownPackSink(IRuxUnkownPackSink *sink) override { unknown_ = sink; }
    void SetSink(IRuxTcpSink *sink) override { sink_.store(sink); }
    void SetServerBlockSize(int n) override { blockSize_ = n < 0 ? 0 : n; }
    sockaddr *GetLocalAddr() override { return udp_.GetLocalAddr(); }
    IRuxP2pClient *GetP2pClient() override { return &p2p_; }
    int __DSendRuxBuff(sockaddr *to, unsigned char *data, int len) override;
    IRuxTrans *GetRuxTrans() override { return &trans_; }
    void SetUdpSendThreadCount(int n) override { udp_.SetSenderThreadCount(n); }
    void SetConnectTimeOut(int seconds) override { connectTimeout_ = seconds; }
    void Enable_DONTFRAGMENT(int on) override { udp_.Enable_DONTFRAGMENT(on); }
    int GetClientsCount() override { return table_.GetCount(); }
    // The words of the generation's numbering.
    RuxCfg *GetPreCreateRuxTcpCfg() override { return reinterpret_cast<RuxCfg *>(preCfg_.Words()); }
    void SetCB(RuxEventCallback cb) override { callback_.store(cb); }
    IMultCardTcp *CreateMultCard() override;
    void SetUserData(long long v) override { userData_ = v; }
    long long GetUserData() override { return userData_; }
    void LowCost() override;

    // sinks of the socket set, the stream table, the workers and the timer
    void _OnRead(CRuxBuff *b) override;
    void invoke(int n, CRuxTcp *stream) override;
    void DoThreadWork0() override;
    void OnEventTimer(int n) override;

    // IMultCardHost
    IMultLink *NewLink() override;
    void OnMultCardConnect(IMultCardTcp *mc, int code, int links) override;
    void OnMultCardBroken(IMultCardTcp *mc) override;
    void OnMultCardRead(IMultCardTcp *mc, unsigned char *data, int len) override;

    void Close();
    void PostRunEvent(int type, CRuxTcp *tcp, CRuxBuff *b, int code);
    // A job for the worker of queue q (one placed as usual when q is none).
    void PostRunEventTo(int q, int type, CRuxTcp *tcp, int code) { jobs_.AddBuffTo(q, tcp, type, nullptr, code); }
    // One job of each type first..last on every queue (first generation).
    void PostEveryQueue(CRuxTcp *tcp, int first, int last);
    int QueueCount() const { return jobs_.QueueCount(); }
    int QueuedJobs() { return jobs_.GetCount(); }
    int QueuedJobs(int queue) { return jobs_.Queue(queue) != nullptr ? jobs_.Queue(queue)->GetCount() : 0; }
    CTemplArray<CRefJob<CRuxTcp>> *JobQueue(int queue) { return jobs_.Queue(queue); }
    // Runs the stream's send job on the calling thread when its queue is idle;
    // false when it must be posted instead.
    bool SendInPlace(CRuxTcp *tcp);
    const CStreamCfg &PreCfg() const { return preCfg_; }
    IRuxTcpSink *Sink() const { return sink_.load(); }
    RuxEventCallback Callback() const { return callback_.load(); }
    RuxLibrary *Library() const { return lib_; }
    CUdp &Udp() { return udp_; }
    // The stream gives back what it held in the engine's tables.
    void ForgetStream(uint16_t id, bool idHeld, const sockaddr_in &peer, uint16_t peerId, uint32_t random);
    void HalfOpenDone() { halfOpen_.fetch_sub(1); }
    int HalfOpen() const { return halfOpen_.load(); }
    uint64_t Malformed() const { return udp_.Malformed(); }
    uint64_t Refused() const { return refused_.load(); }
    bool IsClosed() const { return closed_.load() != 0; }
    CStreamID &StreamIds() { return ids_; }
    CRuxTransSessionM &Trans() { return trans_; }
    CA2s2bListEX &RelayTable() { return relay_; }
    CRendezvousServer &Rendezvous() { return rendezvous_; }
    CRuxP2pClient &P2p() { return p2p_; }
    CMultCardTcpMap &MultCards() { return multCards_; }
    // The stream pool a stream object was made by (-1: none of this engine's).
    int StreamPoolOf(CRuxTcp *t);

private:
    int Start(bool attach, const char *ip, unsigned short port, int fd);
    CRuxTcp *NewStream(uint16_t id);
    void RunJob(CRefJob<CRuxTcp> *job);
    void RunJob(int type, CRuxTcp *t, int code);
    void RunFifoJob(int type, CRuxTcp *t, int code);
    CTemplArray<CRefJob<CRuxTcp>> *WaitForNextJob(CTemplArray<CRefJob<CRuxTcp>> *q, int idx, bool awake, bool &ranOut);
    void Upkeep();
    void CheckPool();
    void OnP2pRead(CRuxBuff *b);

    RuxLibrary *lib_;
    IRuxUnkownPackSink *unknown_ = nullptr;
    CStreamCfg preCfg_;
    std::atomic<int> closed_{1};
    std::atomic<IRuxTcpSink *> sink_{nullptr};
    std::atomic<RuxEventCallback> callback_{nullptr};
    CCustCallThread<CRuxlinkImp> workers_;
    CUdp udp_;
    CStreamID ids_;
    CMultMapRuxTcpListT<CRuxTcp> table_;
    CFilterIP filter_;
    CMultThreadArray<CRuxTcp> jobs_;
    // Stream objects: one pool (RUX2) or eight taken round-robin (the first generation).
    std::vector<std::unique_ptr<CTemplRefPool<CRuxTcp>>> streams_;
    std::atomic<uint8_t> poolNext_{0};
    std::atomic<uint8_t> poolCheck_{0};
    CRuxTransSessionM trans_;
    CA2s2bListEX relay_;
    CRendezvousServer rendezvous_;
    CRuxP2pClient p2p_;
    CMultCardTcpMap multCards_;
    std::atomic<uint32_t> nextRandom_{0};
    int blockSize_ = 8;
    int connectTimeout_ = 10;
    int counter50_ = 0;
    int counter300_ = 0;
    const bool fifoWork_;  // the first generation's work model
    std::atomic<bool> upkeepBusy_{false};
    long long userData_ = 0;
    int lowCost_ = 0;
    std::atomic<int> halfOpen_{0};
    std::atomic<uint64_t> refused_{0};
};

// A new engine of the given library (the first engine initialises it).
IRuxlink *CreateRuxlinkIn(RuxLibrary &lib);

}  // namespace RUX2

#endif
