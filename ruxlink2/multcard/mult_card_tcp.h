#ifndef RUXLINK2_MULTCARD_MULT_CARD_TCP_H
#define RUXLINK2_MULTCARD_MULT_CARD_TCP_H

// A multi-card stream: one ordered message stream over several links, one
// per local network card. Messages are numbered (16 bits, wrapping), handed
// to whichever link takes them, retired in order once reported written, and
// put back in order at the receiver.
//
// Link messages (data buffers of the link streams, 16-bit fields big-endian):
//   control, 7 bytes: 0 primary id (types 3, 4) | 2 type (1 join request,
//                     2 join reply, 3 join the primary, 4 joined) |
//                     3 connecting side's id | 5 accepting side's id
//   data:             0 sequence | 2 type 5 | 3.. one message
//
// The logic here does not know the generation's stream types: links come
// from the engine (IMultCardHost) as IMultLink objects.

#include <stdint.h>

#include <list>
#include <map>

#include "engine/stream_id.h"
#include "linux/rux_lock.h"
#include "mult_buff_map.h"
#include "runtime/ref_pool.h"
#include "ruxlink2/ruxlink2.h"
#include "stream/stream_object.h"

namespace RUX2 {

class CMultCardTcp;
class CMultCardTcpMap;

// One link of a multi-card stream.
class IMultLink {
public:
    virtual ~IMultLink() {}
    virtual void SetOwner(CMultCardTcp *owner) = 0;
    // An engine of its own, bound to one card.
    virtual int BindAddListen(const char *ip, long port) = 0;
    virtual int Connect(const char *ip, long port) = 0;
    virtual int SynSendBuff(const unsigned char *data, int len) = 0;
    virtual int InternalSendBuff(const unsigned char *data, int len) = 0;
    virtual int IsConnected() = 0;
    virtual int IsSameTcp(uint16_t streamId) = 0;
    virtual void Close() = 0;
    virtual void CloseRuxBase() = 0;
    virtual void SetState(int s) = 0;
    virtual int GetState() = 0;
    // Takes an existing stream as its link (an accepted stream that joined).
    virtual void SetRuxTcp(IRuxTcp *) {}
};

// What a multi-card stream needs of its engine.
class IMultCardHost {
public:
    virtual IMultLink *NewLink() = 0;
    virtual void OnMultCardConnect(IMultCardTcp *mc, int code, int links) = 0;
    virtual void OnMultCardBroken(IMultCardTcp *mc) = 0;
    virtual void OnMultCardRead(IMultCardTcp *mc, unsigned char *data, int len) = 0;

protected:
    ~IMultCardHost() {}
};

enum MultCardMsg : uint8_t { kMcJoin = 1, kMcJoinReply = 2, kMcJoinPrimary = 3, kMcJoined = 4, kMcData = 5 };

const int kMcControlLen = 7;
const int kMcDataHead = 3;
const int kMcWindow = 4000;

class CMultCardTcp : public IMultCardTcp, public IWaitEvent, public CRef {
public:
    explicit CMultCardTcp(RuxLibrary *lib);
    ~CMultCardTcp() override;

    // IMultCardTcp
    int AddBinding(int unused, char *ip, unsigned short port) override;
    int Connect(char *ip, unsigned short port) override;
    void Close() override;
    void Destroy() override;
    int SendBuff(unsigned char *data, int len) override;
    long AddLife() override { return AddRef(); }
    int IsConnected() override { return cardState_.load() == 1 ? 1 : 0; }
    unsigned short GetMultCardID() override { return cardId_.load(); }
    unsigned short GetMultCardDesID() override { return desId_.load(); }
    void SetFloatSize(int bytes) override { floatSize_.store(static_cast<uint32_t>(bytes)); }
    int GetRemoteIPList(char *buf, int &len) override { return IpList(buf, len); }
    int GetLocalIPList(char *buf, int &len) override { return IpList(buf, len); }
    IWaitEvent *GetWaitEvent() override { return this; }

    // IWaitEvent
    int Wait(unsigned long ms) override { return sendEvent_.Wait(ms); }
    void SetEvent() override { sendEvent_.Set(); }

    // CRef
    void Reset() override;

    void SetHost(IMultCardHost *h, CMultCardTcpMap *map)
    {
        host_ = h;
        ownerMap_ = map;
    }
    void SetStreamID(uint16_t id) { cardId_.store(id); }
    void SetDesID(uint16_t id) { desId_.store(id); }
    void SetState(int s) { cardState_.store(static_cast<uint8_t>(s)); }
    int GetState() { return cardState_.load(); }
    CMultCardTcpMap *OwnerMap() const { return ownerMap_; }
    RuxLibrary *Library() const { return lib_; }

    void AddMultRuxClient(IMultLink *link);
    void Remove(uint16_t streamId);
    IMultLink *GetRuxClient(uint16_t streamId);
    int GetMultRuxClientCount();
    void OnMultCardClientConnect(IMultLink *link);
    void OnStreamChancetoFillBuff();
    void OnStreamNeedMoreData(IRuxTcp *, int) {}
    IMultCardHost *Host() const { return host_; }
    // Requesting side, a join reply (type 2) on link streamId naming the
    // answering side's stream remoteId: fills the 7-byte answer (type 4 the
    // first time, which connects this stream, else 3) and sets the link
    // usable; answers the type, links gets the number of links.
    int OnJoinReply(uint16_t streamId, uint16_t remoteId, unsigned char *answer, int *links);
    // Answering side: the accepted stream t becomes one of this stream's links.
    void AdoptStream(IRuxTcp *t);
    // A data message a link reports written (wire order, as it was sent).
    void OnStreamWriteBuff(const unsigned char *msg, int len);
    // A data message received, its sequence number already in host order.
    void OnStreamReadBuff(CRuxBuff *b);
    void CheckSendBuffs();
    int RandSendBuff(const unsigned char *data, int len);

    // for tests
    int SendCount() { return sendMap_.GetCount(); }
    int RecvCount() { return recvMap_.GetCount(); }
    uint16_t RecvNext() const { return recvNext_; }

private:
    int IpList(char *buf, int &len);

    RuxLibrary *lib_;
    CLockBase lock_;
    IMultCardHost *host_ = nullptr;
    CMultCardTcpMap *ownerMap_ = nullptr;
    std::atomic<uint16_t> cardId_{0};
    std::atomic<uint16_t> desId_{0};
    std::atomic<uint32_t> floatSize_{0x400000};
    uint16_t nextSeq_ = 0;           // sendMap_'s lock
    uint16_t sendBase_ = 0;          // sendMap_'s lock
    uint16_t recvNext_ = 0;          // recvMap_'s lock
    uint16_t handoutSeq_ = 0;        // sendMap_'s lock
    uint16_t lastAckedHandout_ = 0;  // sendMap_'s lock
    CMultCardBuffMap sendMap_;
    CMultCardBuffMap recvMap_;
    std::list<IMultLink *> links_;       // lock_
    std::list<IMultLink *> boundLinks_;  // lock_
    int pendingLinks_ = 0;               // lock_
    CLatchEvent sendEvent_;
    std::atomic<uint8_t> cardState_{0};
    std::atomic<uint8_t> bound_{0};
};

// An engine's table and pool of multi-card streams, with their ids.
class CMultCardTcpMap : public CLockBase {
public:
    explicit CMultCardTcpMap(RuxLibrary *lib);
    ~CMultCardTcpMap() override;

    // One reference for the caller, one for the table; null when no id is free.
    CMultCardTcp *NewMultCardTcp(IMultCardHost *host);
    CMultCardTcp *GetTcp(uint16_t id);
    int RemoveTcp(CMultCardTcp *mc);
    int AddTcp(CMultCardTcp *mc);
    int GetCount();
    void Clear();
    void CheckPool() { pool_.CheckPool(); }

private:
    RuxLibrary *lib_;
    std::map<uint16_t, CMultCardTcp *> map_;
    CTemplRefPool<CMultCardTcp> pool_;
    CStreamID ids_;
};

}  // namespace RUX2

#endif
