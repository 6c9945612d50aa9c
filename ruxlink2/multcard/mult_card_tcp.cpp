/*
 * Carries one ordered message stream over several links and keeps an engine's table of such
 * streams. Outgoing messages get a 16-bit number and a 3-byte header in sendMap_, are offered to
 * the first link that takes them, and leave the map in order once a link reports them written.
 * Incoming ones wait in recvMap_ until the next expected number arrives, then go to the host in
 * order. Links are counted down as they connect; the last one sends a join request on all of them,
 * and the join reply marks the stream connected. CMultCardTcpMap hands out ids and pooled streams
 * and holds one reference per entry until RemoveTcp or Clear.
 */
#include "mult_card_tcp.h"

#include <string.h>

#include "byte_io.h"
#include "runtime/rux_buff.h"
#include "runtime/rux_library.h"
#include "stream/seq16.h"

namespace RUX2 {

CMultCardTcp::CMultCardTcp(RuxLibrary *lib) : lib_(lib), lock_(1), sendMap_(lib), recvMap_(lib)
{
    Reset();
    lib_->Log("CMultCardTcp Construct ==>\n");
}

CMultCardTcp::~CMultCardTcp()
{
    Close();
    lib_->Log("~CMultCardTcp Construct <==**\n");
}

void CMultCardTcp::Reset()
{
    // The limit on unretired payload goes back to 4 MiB, and each counter is zeroed under the lock
    // of the map it belongs to.
    floatSize_.store(0x400000);
    sendMap_.Clear();
    recvMap_.Clear();
    {
        CSubLock g(sendMap_);
        nextSeq_ = sendBase_ = handoutSeq_ = lastAckedHandout_ = 0;
    }
    {
        CSubLock g(recvMap_);
        recvNext_ = 0;
    }
    {
        CSubLock g(lock_);
        pendingLinks_ = 0;
    }
    ownerMap_ = nullptr;
    sendEvent_.Reset();
    cardState_.store(0);
    bound_.store(0);
    cardId_.store(0);
    desId_.store(0);
}

int CMultCardTcp::IpList(char *buf, int &len)
{
    // Nothing fills the address lists: the text stays empty.
    if (buf != nullptr && len > 0) memset(buf, 0, static_cast<size_t>(len));
    return 0;
}

int CMultCardTcp::AddBinding(int, char *ip, unsigned short port)
{
    // The link runs an engine of its own bound to ip and port; a link that cannot bind is deleted
    // and nothing is recorded.
    if (host_ == nullptr) return 0;
    IMultLink *link = host_->NewLink();
    if (link == nullptr) return 0;
    link->SetOwner(this);
    if (link->BindAddListen(ip, port) == 0) {
        delete link;
        return 0;
    }
    // bound_ tells Destroy that boundLinks_ holds links it must delete itself.
    bound_.store(1);
    {
        CSubLock g(lock_);
        boundLinks_.push_back(link);
    }
    AddMultRuxClient(link);
    return 1;
}

int CMultCardTcp::Connect(char *ip, unsigned short port)
{
    CSubLock g(lock_);
    // Every link connects to the same remote address, and the result is 1 whatever they do.
    for (IMultLink *l : links_) l->Connect(ip, port);
    return 1;
}

void CMultCardTcp::Close()
{
    CSubLock g(lock_);
    for (IMultLink *l : links_) l->Close();
}

void CMultCardTcp::Destroy()
{
    Close();
    std::list<IMultLink *> gone;
    if (bound_.load() != 0) {
        CSubLock g(lock_);
        // Bound links leave links_ first, so Remove can no longer find them.
        for (IMultLink *l : boundLinks_) links_.remove(l);
        gone.swap(boundLinks_);
    }
    // Outside the lock: closing an engine waits for its workers, which may be
    // reporting a link's connect to this stream.
    for (IMultLink *l : gone) {
        l->CloseRuxBase();
        delete l;
        Release();  // the reference the link held
    }
    // The id goes back with the stream, so an engine never runs out of them.
    if (ownerMap_ != nullptr) ownerMap_->RemoveTcp(this);
    Release();
}

void CMultCardTcp::AddMultRuxClient(IMultLink *link)
{
    CSubLock g(lock_);
    // Each link holds a reference to the stream until Remove or Destroy; pendingLinks_ counts
    // links whose connect is still awaited.
    AddRef();
    link->SetOwner(this);
    links_.push_back(link);
    ++pendingLinks_;
}

IMultLink *CMultCardTcp::GetRuxClient(uint16_t streamId)
{
    CSubLock g(lock_);
    for (IMultLink *l : links_) {
        if (l->IsSameTcp(streamId) != 0) return l;
    }
    return nullptr;
}

int CMultCardTcp::GetMultRuxClientCount()
{
    CSubLock g(lock_);
    return static_cast<int>(links_.size());
}

void CMultCardTcp::Remove(uint16_t streamId)
{
    bool broken = false;
    {
        CSubLock g(lock_);
        IMultLink *found = nullptr;
        for (IMultLink *l : links_) {
            if (l->IsSameTcp(streamId) != 0) {
                found = l;
                break;
            }
        }
        // An unknown stream id changes nothing and drops no reference.
        if (found == nullptr) return;
        found->Close();
        links_.remove(found);
        bool isBound = false;
        for (IMultLink *b : boundLinks_) isBound = isBound || b == found;
        // Bound links stay alive here because Destroy deletes them from boundLinks_.
        if (!isBound) delete found;
        if (links_.empty()) {
            cardState_.store(0);
            broken = true;
        }
    }
    // The host hears of the break only after lock_ is let go; the Release drops the removed link's
    // reference.
    if (broken && host_ != nullptr) host_->OnMultCardBroken(this);
    Release();
}

void CMultCardTcp::OnMultCardClientConnect(IMultLink *)
{
    CSubLock g(lock_);
    // Only the last pending link to connect sends the request.
    if (--pendingLinks_ != 0) return;
    // Join request: type 1 at byte 2, this stream's id at byte 3, bytes 0-1 and 5-6 left zero.
    unsigned char m[kMcControlLen] = {0, 0, kMcJoin, 0, 0, 0, 0};
    cms::store_be16(m + 3, cardId_.load());
    for (IMultLink *l : links_) {
        if (l->InternalSendBuff(m, sizeof(m)) == 0) RuxReportLine("MultCardTcp", 484);
    }
}

int CMultCardTcp::OnJoinReply(uint16_t streamId, uint16_t remoteId, unsigned char *answer, int *links)
{
    CSubLock g(lock_);
    IMultLink *link = nullptr;
    for (IMultLink *l : links_) {
        if (l->IsSameTcp(streamId) != 0) link = l;
    }
    int type;
    // A later reply answers type 3 naming the primary's remote id desId_; the first one adopts
    // remoteId, answers type 4 and connects the stream. With cardId_ 7 and a first reply naming
    // 12, the answer reads 12, 4, 7, 12.
    if (cardState_.load() == 1) {
        lib_->Log("notify remote remove %d tcp\n", desId_.load());
        type = kMcJoinPrimary;
        cms::store_be16(answer, desId_.load());
        cms::store_be16(answer + 5, remoteId);
    } else {
        desId_.store(remoteId);
        type = kMcJoined;
        cms::store_be16(answer, remoteId);
        cms::store_be16(answer + 5, remoteId);
        cardState_.store(1);
        lib_->Log("multtcp %d-%d connected\n", cardId_.load(), remoteId);
    }
    answer[2] = static_cast<unsigned char>(type);
    cms::store_be16(answer + 3, cardId_.load());
    if (link != nullptr) {
        // State 1 lets SynSendBuff use this link for data.
        link->SetState(1);
    } else {
        RuxReportLine("RuxTcp", 1030);
    }
    *links = static_cast<int>(links_.size());
    return type;
}

void CMultCardTcp::AdoptStream(IRuxTcp *t)
{
    if (host_ == nullptr || t == nullptr) return;
    IMultLink *link = host_->NewLink();
    if (link == nullptr) return;
    link->SetRuxTcp(t);
    AddMultRuxClient(link);
    {
        CSubLock g(lock_);
        --pendingLinks_;  // connected already: no join request waits for it
    }
    link->SetState(1);
}

int CMultCardTcp::SendBuff(unsigned char *data, int len)
{
    if (len < 1 || data == nullptr) return 0;
    CSubLock g(sendMap_);
    // Refused while the held payload exceeds floatSize_ or the numbers in flight span more than
    // kMcWindow; the subtraction wraps, so nextSeq_ 3 after sendBase_ 65534 counts as 5.
    if (static_cast<uint32_t>(sendMap_.GetBuffSize()) > floatSize_.load()) return 0;
    if (static_cast<uint16_t>(nextSeq_ - sendBase_) > kMcWindow) return 0;
    CRuxBuff *b = lib_->GetEmptyRuxBuff(1);
    unsigned char *p = b->ChangePoint(len + kMcDataHead);
    uint16_t seq = nextSeq_++;
    cms::store_be16(p, seq);
    p[2] = kMcData;
    memcpy(p + kMcDataHead, data, static_cast<size_t>(len));
    // The map takes its own reference, so the local one is released once the message has been
    // offered.
    sendMap_.AddBuff(seq, b);
    OnStreamChancetoFillBuff();
    b->Release();
    return 1;
}

int CMultCardTcp::RandSendBuff(const unsigned char *data, int len)
{
    CSubLock g(lock_);
    for (IMultLink *l : links_) {
        // The first link in list order that accepts the message ends the search.
        if (l->SynSendBuff(data, len) != 0) return 1;
    }
    return 0;
}

void CMultCardTcp::OnStreamChancetoFillBuff()
{
    CSubLock g(sendMap_);
    int total = sendMap_.GetCount();
    int seen = 0;
    bool handed = false;
    bool waiting = false;
    uint16_t seq = sendBase_;
    // Scans at most kMcWindow numbers from sendBase_, skipping gaps, and stops once every entry
    // counted at the start has been seen.
    for (int step = 0; step < kMcWindow && seen < total; ++step, ++seq) {
        CRuxBuff *b = sendMap_.GetBuff(seq);
        if (b == nullptr) continue;
        ++seen;
        if (b->acked.load() == 0) {
            waiting = true;
            // Only a message never handed to a link is offered; handOut records the order of
            // hand-outs for OnStreamWriteBuff.
            if (b->sendState.load() == kSendNew) {
                b->sendState.store(kSendQueued);
                b->handOut = handoutSeq_++;
                if (RandSendBuff(b->GetBuff(), b->GetLen()) != 0) {
                    b->sendState.store(kSendSent);  // never handed out again
                    handed = true;
                } else {
                    // No link took it, so it stays new and is offered again on the next call.
                    b->sendState.store(kSendNew);
                }
            }
        }
        b->Release();
    }
    // With messages waiting and none handed out, the event is reset so Wait blocks until a link
    // reports a write.
    if (!handed && waiting) sendEvent_.Reset();
}

void CMultCardTcp::OnStreamWriteBuff(const unsigned char *msg, int len)
{
    if (len >= kMcDataHead) {
        uint16_t seq = cms::load_be16(msg);
        CSubLock g(sendMap_);
        CRuxBuff *b = sendMap_.GetBuff(seq);
        if (b != nullptr) {
            // A second report for the same number changes nothing.
            if (b->acked.load() == 0) {
                b->acked.store(1);
                if (IsLess(lastAckedHandout_, b->handOut) != 0) lastAckedHandout_ = b->handOut;
                // The acknowledgement may free the front of the window, so the leading
                // acknowledged run is retired at once.
                CheckSendBuffs();
            }
            b->Release();
        }
    }
    // Set after every report, even one too short to carry a number, so waiting senders look again.
    sendEvent_.Set();
}

void CMultCardTcp::CheckSendBuffs()
{
    CSubLock g(sendMap_);
    for (int step = 0; step < kMcWindow; ++step) {
        // Retires from sendBase_ while entries are acknowledged: with 7 and 8 acknowledged and 9
        // not, 7 and 8 leave and sendBase_ becomes 9; a gap also stops it.
        CRuxBuff *b = sendMap_.GetBuff(sendBase_);
        if (b == nullptr) return;
        bool acked = b->acked.load() != 0;
        b->Release();
        if (!acked) return;
        sendMap_.RemoveBuff(sendBase_);
        ++sendBase_;
    }
}

void CMultCardTcp::OnStreamReadBuff(CRuxBuff *b)
{
    // A data message has its 3-byte header; anything shorter is no message.
    if (b == nullptr || b->GetLen() < kMcDataHead) return;
    uint16_t seq = cms::load_le16(b->GetBuff());
    CSubLock g(recvMap_);
    // The difference is read as signed so it holds across the wrap: recvNext_ 65535 with seq 2
    // gives 3, with seq 65530 gives -5.
    int16_t ahead = static_cast<int16_t>(seq - recvNext_);
    // Only the window ahead is held; older ones were delivered already.
    if (ahead < 0 || ahead >= kMcWindow) return;
    if (recvMap_.AddBuff(seq, b) == 0) {
        lib_->Log("read dump buff2 %d\n", seq);
        return;
    }
    // Delivers the run of consecutive numbers from recvNext_, each without its 3-byte header,
    // stopping at the first gap.
    for (;;) {
        CRuxBuff *m = recvMap_.GetBuff(recvNext_);
        if (m == nullptr) break;
        if (host_ != nullptr) host_->OnMultCardRead(this, m->GetBuff() + kMcDataHead, m->GetLen() - kMcDataHead);
        m->Release();
        recvMap_.RemoveBuff(recvNext_);
        ++recvNext_;
    }
}

// ---------------------------------------------------------------- table

CMultCardTcpMap::CMultCardTcpMap(RuxLibrary *lib)
    : CLockBase(1), lib_(lib), pool_([lib] { return new CMultCardTcp(lib); }), ids_(lib)
{
}

CMultCardTcpMap::~CMultCardTcpMap()
{
    Clear();
    pool_.Clear();
}

CMultCardTcp *CMultCardTcpMap::NewMultCardTcp(IMultCardHost *host)
{
    int id = ids_.GetNewStreamID();
    if (id < 0) return nullptr;  // every id in use
    // The stream gets its host, table and id before it becomes visible in the table.
    CMultCardTcp *mc = pool_.GetNewRef();
    mc->SetHost(host, this);
    mc->SetStreamID(static_cast<uint16_t>(id));
    CSubLock g(*this);
    mc->AddRef();
    map_[static_cast<uint16_t>(id)] = mc;
    return mc;
}

CMultCardTcp *CMultCardTcpMap::GetTcp(uint16_t id)
{
    CSubLock g(*this);
    auto it = map_.find(id);
    if (it == map_.end()) return nullptr;
    it->second->AddRef();
    return it->second;
}

int CMultCardTcpMap::RemoveTcp(CMultCardTcp *mc)
{
    uint16_t id = mc->GetMultCardID();
    {
        CSubLock g(*this);
        auto it = map_.find(id);
        // Only an entry still holding this very object is removed; its id is then freed and the
        // table's reference dropped.
        if (it == map_.end() || it->second != mc) return 0;
        map_.erase(it);
        lib_->Log("remove mtcp %d-%d\n", id, mc->GetMultCardDesID());
    }
    ids_.RemoveID(id);
    mc->Release();
    return 1;
}

int CMultCardTcpMap::AddTcp(CMultCardTcp *mc)
{
    CSubLock g(*this);
    uint16_t id = mc->GetMultCardID();
    // An id already in the table is refused and the stream gets no reference.
    if (map_.count(id) != 0) {
        RuxReportLine("MultCardTcpMap", 31);
        return 0;
    }
    mc->AddRef();
    map_[id] = mc;
    lib_->Log("add mtcp %d-%d - %d\n", id, mc->GetMultCardDesID(), static_cast<int>(map_.size()));
    return 1;
}

int CMultCardTcpMap::GetCount()
{
    CSubLock g(*this);
    return static_cast<int>(map_.size());
}

void CMultCardTcpMap::Clear()
{
    std::map<uint16_t, CMultCardTcp *> out;
    {
        CSubLock g(*this);
        // Swapped out under the lock; ids are freed and references dropped after it is let go.
        out.swap(map_);
    }
    for (auto &e : out) {
        ids_.RemoveID(e.first);
        e.second->Release();
    }
}

}  // namespace RUX2
