#ifndef RUXLINK2_STREAM_STREAM_CORE_H
#define RUXLINK2_STREAM_STREAM_CORE_H

// The protocol core of one RUX2 stream: the four-step connect, keep-alive and
// time-outs, dispatch of incoming packets, the two application queues, the
// four channels, window control and round-trip estimate, re-splitting of the
// byte streams into records, and the token bucket that paces all sending.
//
// It has no clock, thread or socket of its own. Its caller drives it:
//   Input(packet, now)   a packet for this stream (acknowledgements included)
//   SendBuffs(now)       a pacing step (the engine runs one every tick)
//   OnTimer(now)         the 50 ms upkeep
//   Update(now)          both on their cadence; answers the next deadline
// and it hands every packet to send to an IRowUdp. Events go to its owner.

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <vector>

#include "channel.h"
#include "runtime/fifo_array.h"
#include "runtime/rux_info.h"
#include "runtime/timer_trigger.h"
#include "udp/datagram_port.h"
#include "window_control.h"
#include "gen1_window_control.h"

namespace RUX2 {

class RuxLibrary;

enum RuxState : int { RUX_INIT = 0, RUX_CONNECTING = 1, RUX_CONNECTED = 2, RUX_BROKEN = 4 };

// Codes of OnRemoteBroken.
enum BrokenCode : int { kBrokenByPeer = 0, kBrokenLinkTimeout = 1, kBrokenProtocol = 2 };

class IRuxSocketOwner {
public:
    virtual uint16_t GetStreamID() = 0;
    virtual uint16_t GetDesStreamID() = 0;
    virtual void SetDesStreamID(uint16_t id) = 0;
    virtual uint16_t GetLinkType() = 0;
    virtual uint16_t GetLinkIndex() = 0;
    virtual void SetLink(uint16_t type, uint16_t index) = 0;
    virtual int GetFloatDataSize() = 0;
    virtual CRef *OwnerRef() = 0;
    virtual void OnConnected(const sockaddr_in &addr, int code) = 0;
    virtual void OnRemoteBroken(int code) = 0;
    virtual void OnStreamLinkIdle() = 0;
    // One complete record; its kind is in the buffer's `failures` byte.
    virtual void OnEventBuffs(CRuxBuff *record) = 0;
    // Acknowledgements freed send room.
    virtual void OnStreamNeedMoreData() = 0;
    // An in-order received packet; true when the owner queues it for its own
    // re-splitting work.
    virtual bool OnIOProcessBuff(CRuxBuff *, int /*kind*/) { return false; }
    // Retired sent packets, oldest first, with their references; true when
    // the owner took them for its own re-splitting work, false when they stay
    // the caller's.
    virtual bool OnIOProcessSent(CRuxBuff ** /*taken*/, int /*n*/, int /*kind*/) { return false; }
    virtual void CloseRelayChannel(uint32_t) {}
    virtual void TraceAddr(const sockaddr_in &) {}

protected:
    ~IRuxSocketOwner() {}
};

// One direction of one channel's byte stream, cut into records at their
// 4-byte big-endian lengths. A record's bytes are copied once, straight into
// the buffer that is handed up; only a length split over two packets waits
// in the small header area.
struct BuffInfo {
    explicit BuffInfo(RuxLibrary *l) : lib(l) {}
    ~BuffInfo() { Clear(); }
    BuffInfo(const BuffInfo &) = delete;
    BuffInfo &operator=(const BuffInfo &) = delete;
    void Clear();
    int64_t Held() const { return known != 0 ? static_cast<int64_t>(have) : hdrFill; }

    RuxLibrary *lib;
    int known = 0;  // the length of the record under way is known
    uint32_t length = 0;
    unsigned char hdr[4];
    int hdrFill = 0;
    CRuxBuff *record = nullptr;
    uint32_t have = 0;
};

class CRuxSocket : public IWndHost {
public:
    // A pacing pass at least this late (ms) means the sender was held.
    static const int32_t kStallMs = 30;

    CRuxSocket(RuxLibrary *lib);
    ~CRuxSocket();
    CRuxSocket(const CRuxSocket &) = delete;
    CRuxSocket &operator=(const CRuxSocket &) = delete;

    void SetOwner(IRuxSocketOwner *o) { owner_ = o; }
    void SetSender(IRowUdp *s) { sender_ = s; }
    void SetUdp(CSubUdp *u) { udp_ = u; }
    CSubUdp *GetUdp() const { return udp_; }
    IRuxSocketOwner *Owner() const { return owner_; }
    RuxLibrary *Library() const { return lib_; }

    void DefaultCfg();
    void InitPoint(uint32_t now);
    void Reset(uint32_t now);
    void ResetChannel();
    void SetMaxDataWindowSize(int ch, unsigned long packets);

    // initiator
    int Connect(const char *host, uint16_t port);
    void SetTarget(const sockaddr_in &target);
    int TryConnect(uint32_t now);

    // driving
    void Input(CRuxBuff *b, uint32_t now);
    void OnAck(CRuxBuff *b, uint32_t now);
    void _OnRead(CRuxBuff *b, uint32_t now);
    void OnTimer(uint32_t now);
    void SendBuffs(uint32_t now);
    uint32_t Update(uint32_t now);

    void Close(uint32_t now);
    void BrokenClose();
    void OnRemoteBroken(int code);
    void OnConnected(const sockaddr_in &addr, int code);

    // application side (any thread)
    int SendBuff(int ch, const unsigned char *data, int len);
    // Queues one framed record: its 4-byte big-endian length, then the bytes.
    int SendRecord(int ch, const unsigned char *data, int len);
    int IsConnected() const { return state_.load() == RUX_CONNECTED ? 1 : 0; }
    int GetState() const { return state_.load(); }
    int IsIdle() const { return idle_.load(); }
    int64_t GetBuffWindow(int ch) const;
    void SetBuffWindow(int ch, unsigned long n);
    int64_t GetAppBuffAndRuxWndBuffSize();
    void SetTimerTimeout(int a, int b, int c);

    // sending
    int SendMsgBuff(CRuxBuff *b);
    int RowSendBuff(CRuxBuff *b);
    void InternalSendRuxBuff(CRuxBuff *b);
    void InternalArrivedRuxBuff(CRuxBuff *b, int kind);
    // Retired sent packets, oldest first; takes their references.
    void InternalSentRuxBuffs(CRuxBuff **taken, int n, int kind);
    void OnReadPack(int ch, const unsigned char *data, int len);
    void OnWritePack(int ch, const unsigned char *data, int len);

    // state shared with the channels and window control
    CChannel &SendChan(int kind) { return chan_[kind & 1]; }
    CChannel &ReadChan(int kind) { return chan_[2 + (kind & 1)]; }
    CWindowControl &GetWnd() { return wnd_; }
    CGen1WindowControl &GetWnd1() { return wnd1_; }
    // The rate controller of this generation.
    bool Gen1Window() const { return gen1Wnd_; }
    int WndState() const { return gen1Wnd_ ? wnd1_.GetState() : wnd_.GetState(); }
    int64_t WndRate() const { return gen1Wnd_ ? wnd1_.GetRate() : wnd_.GetRate(); }
    void ResetWnd()
    {
        wnd_.Reset();
        wnd1_.Reset();
    }
    CStreamCfg &GetRuxCfg() { return cfg_; }
    CRuxInfo &GetRuxInfo() { return info_; }
    sockaddr_in &GetRemoteAddr() { return remote_; }
    sockaddr_in &GetTarget() { return target_; }
    sockaddr_in &GetLocalSeen() { return localSeen_; }
    sockaddr_in &GetRelayAddr() { return relay_; }
    void SetMSID(uint32_t id) { relayId_ = id; }
    uint32_t GetMSID() const { return relayId_; }
    void SetMAddr(const sockaddr_in &a) { relay_ = a; }
    void SetRandom(uint32_t r) { random_ = r; }
    uint32_t GetRandom() const { return random_; }
    int IsInitiator() const { return initiator_; }
    uint32_t LastRecv() const { return lastRecv_.load(std::memory_order_relaxed); }
    uint32_t BrokenTime() const { return brokenTime_.load(std::memory_order_relaxed); }
    int ConnectTimeout() const { return connectTimeout_; }
    int LinkTimeout() const { return linkTimeout_; }
    int Keepalive() const { return keepalive_; }
    void SetConnectTimeoutMs(int ms) { connectTimeout_ = ms; }
    int IsMultCard() const { return multiCard_; }
    void SetMultCard(int on) { multiCard_ = on; }
    int64_t GetUnCheckSize(int ch) { return SendChan(ch).Unacked(); }
    int64_t Credit() const { return credit_; }
    void ClearBuffs() { ResetChannel(); }
    void ClearProcessBuffs(int written);
    // Bytes of a partly received (written) record held by the data channel.
    int64_t PartialRecord(int written) const { return written != 0 ? writeInfo_[1].Held() : readInfo_[1].Held(); }
    // Empties the send and receive queues and, unless told not to, the written
    // re-splitting (the first generation's written-payload work owns it).
    void DropQueues(bool writtenSplit = true);

    // IWndHost
    uint32_t Now() override { return now_; }
    const CStreamCfg &Cfg() override { return cfg_; }
    CRtt &Rtt() override { return rtt_; }
    CRuxInfo &Info() override { return info_; }
    uint16_t DataTxCounter() override { return SendChan(1).TxCounter(); }
    uint16_t DataEcho() override { return SendChan(1).Echo(); }
    int DataStallCount() override { return SendChan(1).StallCount(); }
    int64_t LostBytes() override { return SendChan(0).GetLostCount() + SendChan(1).GetLostCount(); }
    int64_t SentBytes() override { return SendChan(0).GetSendTotalCount() + SendChan(1).GetSendTotalCount(); }
    int64_t UnackedDataBytes() override { return SendChan(1).Unacked(); }
    void ResetLostCount() override;
    void MarkLossesAndReset() override;
    void ResetCredit() override { credit_ = 0; }
    void ForceAckRequest() override { SendChan(1).ForceRequest(); }
    void Log(const char *fmt, ...) override __attribute__((format(printf, 2, 3)));

private:
    void OnRuxConnect(CRuxBuff *b);
    void OnTick(CRuxBuff *b);
    void SendTick();
    void FillChannelBuffs(int ch);
    CRuxBuff *NewConnectPacket(int step, const sockaddr_in &to);
    void SendConnectAnswer(CRuxBuff *req, int step, const ConnectBody &in);
    bool FromPeer(CRuxBuff *b) const;
    bool BreakFits(CRuxBuff *b);
    void StopConnecting();
    void SeedRtt(uint32_t stamp);
    // A pacing pass this late means the sender itself was held (its host did
    // not run it): the window control must not read that time as the link's.
    bool SenderStalled(uint32_t now);
    // Payload bytes the send maps hold that the peer has not acknowledged.
    int64_t HeldUnacked();
    // Of those, the bytes not sent yet.
    int64_t Unsent();
    void BreakOnRecord(uint32_t len);
    void Resplit(BuffInfo &r, const unsigned char *data, int len, int kind);

    RuxLibrary *lib_;
    CStreamCfg cfg_;
    CSubUdp *udp_ = nullptr;
    IRuxSocketOwner *owner_ = nullptr;
    IRowUdp *sender_ = nullptr;
    CTimerTrigger retry_;
    CWindowControl wnd_;
    CGen1WindowControl wnd1_;
    bool gen1Wnd_ = false;
    CFifoArray appQ_[2];
    // Payload bytes of a full packet.
    int Payload() const;
    // Whether packets are filled from consecutive queued bytes.
    bool Coalescing() const;
    // Whether writes are queued as the packets themselves: unless the sender
    // gathers whole pieces, when a packet fits a packet buffer.
    bool Packing(int payload) const;
    CChannel chan_[4];  // send msg, send data, read msg, read data
    BuffInfo readInfo_[2];
    BuffInfo writeInfo_[2];
    bool recordBroken_ = false;  // an over-long record ended the stream: nothing received after it is cut
    CRtt rtt_;
    sockaddr_in remote_;
    sockaddr_in localSeen_;
    sockaddr_in target_;
    sockaddr_in relay_;
    CRuxInfo info_;
    std::atomic<int> state_{RUX_INIT};
    uint32_t random_ = 0;
    std::atomic<uint32_t> lastRecv_{0};
    uint32_t connectStart_ = 0;
    uint32_t lastSend_ = 0;
    std::atomic<uint32_t> brokenTime_{0};
    int connecting_ = 0;
    int timedOut_ = 0;
    int initiator_ = 0;
    std::atomic<int> idle_{1};
    int multiCard_ = 0;
    int option_ = 0;
    // set by the application, read by the stream's worker
    std::atomic<int> connectTimeout_{10000};
    std::atomic<int> linkTimeout_{10000};
    std::atomic<int> keepalive_{3000};
    int calls_ = 0;
    uint16_t tickSeq_ = 0;
    uint32_t relayId_ = 0;
    uint32_t lastPacing_ = 0;
    uint32_t secondStart_ = 0;
    int64_t credit_ = 0;
    int pacingInterval_ = 5;
    uint32_t now_ = 0;
    uint32_t nextSend_ = 0;
    uint32_t nextTimer_ = 0;
};

}  // namespace RUX2

#endif
