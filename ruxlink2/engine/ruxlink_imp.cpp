#include "ruxlink_imp.h"

#include <string.h>

#include <algorithm>

#include "byte_io.h"
#include "linux/rux_clock.h"
#include "multcard/mult_rux_client.h"
#include "packet/rux2_packet.h"
#include "rendezvous/rendezvous_msg.h"
#include "runtime/secure_random.h"

namespace RUX2 {

CRuxlinkImp::CRuxlinkImp(RuxLibrary *lib)
    : lib_(lib), preCfg_(lib->Traits().cfgLayout), udp_(lib), ids_(lib), jobs_(lib->Traits().streamFifos), trans_(lib),
      relay_(&lib->Services()), rendezvous_(lib), p2p_(lib), multCards_(lib), fifoWork_(lib->Traits().streamFifos)
{
    for (int i = 0; i < std::max(1, lib->Traits().streamPools); ++i)
        streams_.emplace_back(new CTemplRefPool<CRuxTcp>([lib] { return new CRuxTcp(lib); }));
    udp_.SetSink(this);
    table_.SetSink(this);
    nextRandom_.store(SecureRandom32());
}

CRuxlinkImp::~CRuxlinkImp()
{
    Close();
    for (auto &p : streams_) p->Clear();
}

int CRuxlinkImp::StreamPoolOf(CRuxTcp *t)
{
    for (size_t i = 0; i < streams_.size(); ++i) {
        for (int k = 0; k < 8; ++k) {
            if (t->GetPool() == &streams_[i]->SubPool(k)) return static_cast<int>(i);
        }
    }
    return -1;
}

int CRuxlinkImp::Start(bool attach, const char *ip, unsigned short port, int fd)
{
    Close();
    int queues = blockSize_ + 2;
    jobs_.InitSize(queues);
    int ok = attach ? udp_.Attach(fd) : udp_.Create(ip, port);
    if (ok == 0) {
        Close();
        return 0;
    }
    trans_.SetUdp(&udp_);
    p2p_.SetUdp(&udp_, udp_.GetLocalAddr());
    udp_.SetUnkownPackSink(unknown_);
    closed_.store(0);
    lib_->TimerTick()->AddRux(this);
    trans_.Start();
    workers_.StartEx(this, 0, queues);
    return 1;
}

int CRuxlinkImp::Create(char *ip, unsigned short port) { return Start(false, ip, port, -1); }

int CRuxlinkImp::Attach(int fd) { return Start(true, nullptr, 0, fd); }

int CRuxlinkImp::AddBinding(char *ip, unsigned short port) { return udp_.AddBinding(ip, port); }

int CRuxlinkImp::Dettach()
{
    // The adopted socket stays open for the application; everything else closes.
    udp_.EnableClose(0);
    Close();
    udp_.EnableClose(1);
    return 0;
}

void CRuxlinkImp::Close()
{
    if (closed_.exchange(1) != 0) return;
    lib_->TimerTick()->RemoveRux(this);
    p2p_.Stop();
    trans_.Stop();
    table_.Close();
    jobs_.WakeAll();
    workers_.Wait();
    jobs_.HoldAllTurns();  // and no sender is still running its send in place
    // With the workers gone the streams are closed here, while their sockets
    // can still carry the broken notices.
    table_.CleanTcpBuffs();
    udp_.Close();
    table_.Clear();
    jobs_.Clear();
    for (auto &p : streams_) {
        p->CheckPool();
        p->Clear();
    }
    relay_.ClearAllNodes();
    filter_.Clear();
    rendezvous_.ClearJobs();
    jobs_.Clear();
    lib_->Log("Ruxlink Close Done\n");
}

void CRuxlinkImp::Destroy()
{
    SetSink(nullptr);
    Close();
    RuxLibrary *lib = lib_;
    delete this;
    lib->EngineDestroyed();
}

void CRuxlinkImp::LowCost()
{
    lowCost_ = 1;
    blockSize_ = 0;
    SetUdpSendThreadCount(2);
}

int CRuxlinkImp::__DSendRuxBuff(sockaddr *to, unsigned char *data, int len)
{
    return udp_.__DSendRuxBuff(nullptr, to, data, len);
}

void CRuxlinkImp::PostRunEvent(int type, CRuxTcp *tcp, CRuxBuff *b, int code) { jobs_.AddBuff(tcp, type, b, code); }

void CRuxlinkImp::PostEveryQueue(CRuxTcp *tcp, int first, int last)
{
    for (int type = first; type <= last; ++type) jobs_.AddBuff2(tcp, type);
}

void CRuxlinkImp::ForgetStream(uint16_t id, bool idHeld, const sockaddr_in &peer, uint16_t peerId, uint32_t random)
{
    if (idHeld) ids_.RemoveID(id);
    filter_.Remove(reinterpret_cast<const sockaddr *>(&peer), peerId, random);
}

CRuxTcp *CRuxlinkImp::NewStream(uint16_t id)
{
    CRuxTcp *t = streams_[poolNext_.fetch_add(1, std::memory_order_relaxed) % streams_.size()]->GetNewRef();
    t->SetEngine(this);
    t->InitPoint();
    t->SetStreamID(id);
    return t;
}

IRuxTcp *CRuxlinkImp::Connect(char *host, unsigned short port, int wait, long long userData, long long sendRate,
                              int lossTolerance, char *channel, IMultCardTcp *multCard, RuxConnectInfo *info)
{
    if (lib_->Traits().firstGenLog) {
        lib_->Log("Ruxlink new Connect to....\n");
    } else if (channel != nullptr && channel[0] != '\0') {
        lib_->Log("Ruxlink new Connect to .... %s - %d\n", channel, static_cast<int>(strlen(channel)));
    } else if (host != nullptr) {
        lib_->Log("Ruxlink new Connect to %s - %d....\n", host, port);
    } else {
        lib_->Log("Ruxlink new Connect to port %d....\n", port);
    }
    int id = ids_.GetNewStreamID();
    if (id < 0) {
        lib_->Log("no free stream id: connect refused\n");
        return nullptr;
    }
    CRuxTcp *t = NewStream(static_cast<uint16_t>(id));
    CRuxSocket &s = t->Socket();
    s.SetConnectTimeoutMs(connectTimeout_ * 1000);
    if (channel != nullptr && channel[0] != '\0') {
        // The stream talks through the channel's relay, its id in every tail.
        sockaddr_in relay = s.GetRelayAddr();
        trans_.GetChannelAddr(relay, channel);
        s.SetMAddr(relay);
        s.SetMSID(trans_.GetChannel(channel));
    }
    if (info != nullptr) t->SetLink(info->linkType, info->linkIndex);
    s.SetRandom(nextRandom_.fetch_add(1));
    if (multCard != nullptr) t->SetMultCard(static_cast<CMultCardTcp *>(multCard));
    s.Connect(host, port);
    if (userData != 0) t->SetUserData(userData);
    CStreamCfg &cfg = s.GetRuxCfg();
    if (sendRate != 0) cfg.Set(kCfgFixedRate, static_cast<int32_t>(sendRate));
    cfg.Set(kCfgLossTolerance, lossTolerance);
    if (lowCost_ != 0) {
        cfg.Set(kCfgMsgEnabled, 0);
        cfg.Set(kCfgWriteReport, 0);
    }
    table_.AddRuxTcp(t);
    // The first step is sent from the stream's worker, like all its later work.
    PostRunEvent(kJobConnect, t, nullptr, 0);
    t->Release();  // the table holds the stream; the caller gets no reference
    if (wait != 0 && closed_.load() == 0) t->WaitConnected(static_cast<unsigned long>(connectTimeout_) * 1000u);
    return t;
}

void CRuxlinkImp::_OnRead(CRuxBuff *b)
{
    const PacketLayout &L = b->Layout();
    uint16_t flags = b->GetFlags();
    int type = PacketType(flags, L);
    const bool serve = lib_->Limits().servePeers != 0;
    if ((flags & L.rendezvousBit) != 0) {
        OnP2pRead(b);
        return;
    }
    if (type == kTypeRelayRegister) {
        if (serve && (flags & L.tailBit) != 0) relay_.Register(b, lib_->Limits().maxRelayChannels);
        return;
    }
    if ((flags & L.tailBit) != 0 && (flags & L.toForwardBit) != 0) {
        if (serve) relay_.TransBuff(b, &udp_);
        return;
    }
    uint16_t id = b->GetDes();
    bool newEntry = false;
    uint16_t peerId = 0;
    uint32_t random = 0;
    const sockaddr *from = reinterpret_cast<const sockaddr *>(&b->FromAddr());
    if (type == kTypeConnect && id == 0 && b->GetIndex() == 1) {
        const unsigned char *p = b->GetHead();
        peerId = cms::load_be16(p + 26);
        random = cms::load_be32(p + 39);
        int found = filter_.Find(from, peerId, random);
        if (found >= 0) {
            id = static_cast<uint16_t>(found);
        } else {
            // Half-open streams are capped, so a flood of requests cannot
            // exhaust the ids or the memory the established streams need.
            if (halfOpen_.load() >= lib_->Limits().maxHalfOpen) {
                refused_.fetch_add(1);
                return;
            }
            int nid = ids_.GetNewStreamID();
            if (nid < 0) {
                refused_.fetch_add(1);
                return;
            }
            if (filter_.Add(from, peerId, random, nid) == 0) {
                ids_.RemoveID(static_cast<uint16_t>(nid));
                return;
            }
            newEntry = true;
            id = static_cast<uint16_t>(nid);
        }
        b->SetDes(id);
    }
    CRuxTcp *t = table_.GetRuxTcp(id);
    if (t == nullptr) {
        if (!newEntry) return;
        t = NewStream(id);
        t->Socket().SetRandom(random);
        t->SetDesStreamID(peerId);
        // Until the stream forgets it, the filter entry is its; the remote
        // address it is removed under is set by the first step.
        t->Socket().GetRemoteAddr() = b->FromAddr();
        if (lowCost_ != 0) {
            t->Socket().GetRuxCfg().Set(kCfgMsgEnabled, 0);
            t->Socket().GetRuxCfg().Set(kCfgWriteReport, 0);
        }
        halfOpen_.fetch_add(1);
        t->CountHalfOpen();
        table_.AddRuxTcp(t);
    }
    if (fifoWork_) {
        // The receive thread queues the packet on the stream; a job is posted
        // only when the stream's queue was empty.
        t->HandPacket(b, type == kTypeAck);
    } else if (t->HandIncoming(b)) {
        PostRunEvent(kJobInbox, t, nullptr, 0);
    }
    t->Release();
}

void CRuxlinkImp::OnP2pRead(CRuxBuff *b)
{
    if (b->GetLen() <= static_cast<int>(kRvCodeAt)) return;
    if (RvRoute(b->GetHead()) != kRouteToServer) {
        p2p_.OnRead(b);
    } else if (lib_->Limits().servePeers != 0) {
        rendezvous_.OnRead(b, &udp_);
    }
}

IMultCardTcp *CRuxlinkImp::CreateMultCard()
{
    CMultCardTcp *mc = multCards_.NewMultCardTcp(this);
    if (mc == nullptr) {
        lib_->Log("no free multi-card id\n");
        return nullptr;
    }
    lib_->Log("CreateMultCard %d\n", mc->GetMultCardID());
    return mc;
}

IMultLink *CRuxlinkImp::NewLink() { return new CMultRuxClient(lib_); }

void CRuxlinkImp::OnMultCardConnect(IMultCardTcp *mc, int code, int links)
{
    IRuxTcpSink *sink = Sink();
    if (sink != nullptr) sink->OnMultCardConnect(mc, code, links);
}

void CRuxlinkImp::OnMultCardBroken(IMultCardTcp *mc)
{
    IRuxTcpSink *sink = Sink();
    if (sink != nullptr) sink->OnMultCardBroken(mc);
}

void CRuxlinkImp::OnMultCardRead(IMultCardTcp *mc, unsigned char *data, int len)
{
    IRuxTcpSink *sink = Sink();
    if (sink != nullptr) sink->OnMultCardRead(mc, data, len);
}

void CRuxlinkImp::invoke(int n, CRuxTcp *t)
{
    if (fifoWork_) {
        if (n == 1) {
            if (t->Socket().IsConnected() != 0 && t->Socket().IsIdle() == 0) {
                t->RequestSend();
                PostRunEvent(1, t, nullptr, 0);
            }
        } else if (n == 2) {
            if (t->Socket().GetState() != RUX_BROKEN) {
                t->SetTimerPending();
                PostRunEvent(2, t, nullptr, 0);
            }
        } else if (n == 3) {
            if (t->Socket().IsConnected() != 0) PostRunEvent(7, t, nullptr, 0);
        }
        return;
    }
    if (n == 1) {
        if (t->Socket().IsConnected() != 0 && t->Socket().IsIdle() == 0) t->PostSend();
    } else if (n == 2) {
        if (t->Socket().GetState() != RUX_BROKEN) t->Post50Timer();
    }
}

void CRuxlinkImp::OnEventTimer(int)
{
    int tick = lib_->Cfg()->timerTick > 0 ? lib_->Cfg()->timerTick : 5;
    ++counter50_;
    ++counter300_;
    if (counter50_ * tick >= 50) {
        counter50_ = 0;
        table_.Loop(2);
    }
    if (fifoWork_) {
        if (counter300_ * tick >= 200) {
            PostRunEvent(8, nullptr, nullptr, 0);
            table_.Loop(3);
            counter300_ = 0;
        }
    } else if (counter300_ * tick >= 300) {
        counter300_ = 0;
        PostRunEvent(kJobUpkeep, nullptr, nullptr, 0);
    }
    table_.Loop(1);
}

void CRuxlinkImp::CheckPool()
{
    streams_[poolCheck_.fetch_add(1, std::memory_order_relaxed) % streams_.size()]->CheckPool();
    lib_->TrimPools();
    multCards_.CheckPool();
    jobs_.CheckPool();
}

void CRuxlinkImp::RunJob(CRefJob<CRuxTcp> *job) { RunJob(job->GetType(), job->GetTcp(), job->GetCode()); }

bool CRuxlinkImp::SendInPlace(CRuxTcp *t)
{
    if (closed_.load() != 0) return false;
    return jobs_.RunInPlace(t, [this, t] { RunJob(kJobSend, t, 0); });
}

void CRuxlinkImp::Upkeep()
{
    // Round-robin placement can hand two upkeep jobs to two workers: one runs.
    if (upkeepBusy_.exchange(true)) return;
    table_.DropTimeouts([this](int id, int des, int refs) {
        if (lib_->Traits().firstGenLog) {
            lib_->Log("drop stream %d - %d\n", id, des);
        } else {
            lib_->Log("drop stream %d - %d - %d\n", id, des, refs);
        }
    });
    rendezvous_.TryDoP2pWork();
    relay_.ClearTimeOutNode();
    CheckPool();
    upkeepBusy_.store(false);
}

void CRuxlinkImp::RunFifoJob(int type, CRuxTcp *t, int code)
{
    uint32_t now = GetTimer()->GetTickCount();
    CSendBatch batch;
    if (type == 8) {
        Upkeep();
    } else if (t != nullptr) {
        if (type >= 1 && type <= 5) {
            t->RunWork(type, now, code);
        } else if (type == 7) {
            t->CheckRuxTcpEvents();
        } else if (type == kJobConnect) {
            t->RunConnectJob(now);
        }
        t->Touch(GetTimer()->GetTickCount());
    }
}

void CRuxlinkImp::RunJob(int type, CRuxTcp *t, int code)
{
    if (fifoWork_) {
        RunFifoJob(type, t, code);
        return;
    }
    uint32_t now = GetTimer()->GetTickCount();
    CSendBatch batch;  // what the job sends leaves when it ends
    switch (type) {
    case kJobInbox:
        if (t != nullptr && t->RunInbox(now)) PostRunEvent(kJobInbox, t, nullptr, 0);  // more came: its turn again
        break;
    case kJobUpkeep: Upkeep(); break;
    case kJobSend:
        if (t != nullptr) t->RunSendJob(now);
        break;
    case kJobClose:
        if (t != nullptr) t->RunCloseJob(now);
        break;
    case kJobBroken:
        if (t != nullptr) {
            t->InternalClose();
            IRuxTcpSink *sink = Sink();
            if (sink != nullptr) sink->OnStreamBroken(t);
            RuxEventCallback cb = Callback();
            if (cb != nullptr) cb(5, code, reinterpret_cast<long>(t), nullptr, 0);
        }
        break;
    case kJobTimer:
        if (t != nullptr) t->RunTimerJob(now);
        break;
    case kJobConnect:
        if (t != nullptr) t->RunConnectJob(now);
        break;
    default: break;
    }
    if (t != nullptr) t->Touch(GetTimer()->GetTickCount());
}

void CRuxlinkImp::DoThreadWork0()
{
    int idx = jobs_.Decidethreadindex();
    CTemplArray<CRefJob<CRuxTcp>> *q = jobs_.Queue(idx);
    t_workerQueue = idx;
    CAwakeWait awake(kAwakeWait);  // RUX2's workers
    bool waited = false;
    // The first generation's: the last job came alone, and the next job is
    // waited for awake; it may be taken from another queue (`other`).
    bool alone = false;
    CTemplArray<CRefJob<CRuxTcp>> *other = nullptr;
    bool ranOut = false;  // its last wait ended by its time-out
    // A send job that follows its stream's last job sends with it: the
    // acknowledgement of a record and the answer its callback sent take one
    // system call. Any other job, or an empty queue, sends what is held (a
    // stream's inbox jobs in a row each send their acknowledgements).
    CSendBatch held;
    const CRuxTcp *holder = nullptr;
    while (q != nullptr && closed_.load() == 0) {
        // The queue's turn is held while a job runs: a sender running its
        // send job in place (SendInPlace) and this worker never overlap.
        if (!q->TryTurn()) {
            q->WaitTurn(1);
            continue;
        }
        // A job taken from another queue runs under this queue's turn, not
        // that one's: should it hold this worker in a callback, that queue's
        // own worker still runs the rest of its queue.
        CRefJob<CRuxTcp> *job = other != nullptr ? other->TakeIfFree() : q->GetBuff();
        const bool taken = other != nullptr;
        other = nullptr;
        if (job == nullptr) {
            q->EndTurn();
            held.Flush();
            if (taken) continue;  // its own worker took it
            waited = true;
            if (fifoWork_) {
                // A job queued for a sleeping worker runs here rather than
                // wait for its wake-up: one read often hands two jobs (an
                // acknowledgement and the record behind it), and the one this
                // worker did not take would.
                // Not after a wait that ran out, though: such a worker is
                // cold, and a job it found is due to a warmer one.
                if (!ranOut) other = jobs_.SleeperQueueWithJob(idx);
                if (other == nullptr) other = WaitForNextJob(q, idx, alone, ranOut);
                alone = false;
            } else if (t_packetsRun > kRoundTripPackets) {
                q->Wait(100);
            } else if (!awake.Wait(
                           [&] { return q->GetCount() != 0 || closed_.load(std::memory_order_relaxed) != 0; })) {
                q->Wait(100);
                awake.Woke();
            }
            continue;
        }
        // A stream of work is not waited for awake: only a job that came
        // alone, with nothing else queued, and ran no burst of received
        // packets (t_packetsRun) leads to it.
        alone = fifoWork_ && waited && jobs_.GetCount() == 0;
        waited = false;
        ranOut = false;
        if (job->GetTcp() != holder || job->GetType() != kJobSend) held.Flush();
        holder = job->GetTcp();
        t_packetsRun = 0;
        RunJob(job);
        job->Release();
        q->EndTurn();
        if (fifoWork_) q->MarkIdle();
        if (alone) held.Flush();
        if (t_packetsRun > kRoundTripPackets) alone = false;
    }
    IRuxTcpSink *sink = Sink();
    if (sink != nullptr) sink->OnInteranlThreadExit();
}

// The first generation's worker between jobs: after one that came alone it
// waits awake for the next, in any queue whose worker sleeps (returned, when
// not its own), then sleeps on its own queue.
CTemplArray<CRefJob<CRuxTcp>> *CRuxlinkImp::WaitForNextJob(CTemplArray<CRefJob<CRuxTcp>> *q, int idx, bool awake,
                                                           bool &ranOut)
{
    ranOut = false;
    if (awake) {
        CTemplArray<CRefJob<CRuxTcp>> *take =
            jobs_.WaitAwakeForAny(idx, kAwakeWait, [this] { return closed_.load(std::memory_order_relaxed) != 0; });
        if (take != nullptr) return take == q ? nullptr : take;
    }
    ranOut = q->Wait(30) == 0;
    return nullptr;
}

IRuxlink *CreateRuxlinkIn(RuxLibrary &lib)
{
    lib.EngineCreated();
    return new CRuxlinkImp(&lib);
}

}  // namespace RUX2
