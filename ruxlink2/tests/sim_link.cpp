/*
 * Runs two stream endpoints over a deterministic virtual network in simulated milliseconds. SimNet
 * owns two SimEnds. It carries each datagram through loss, burst loss, duplication, rate-limited
 * queueing, jitter and reordering, then queues it by arrival time. RunUntil jumps the clock to the
 * next event, delivers due datagrams and calls each end's Update at its deadline. SimEnd adapts a
 * CRuxSocket to this net: it sends through Transmit, takes the first connect request as the engine
 * would, and records connects, breaks and events. Helpers build and check reproducible records and
 * measure pass visits and ack-now requests.
 */
#include "sim_link.h"

#include <arpa/inet.h>
#include <string.h>

#include "byte_io.h"
#include "engine_fixture.h"
#include "packet/rux2_packet.h"
#include "rux2_runtime.h"

namespace rux2test {

using namespace RUX2;

// Null means the runtime's own library; the choice applies to SimEnds built afterwards and to
// every buffer Deliver takes.
static RuxLibrary *g_testLibrary = nullptr;
RuxLibrary &TestLibrary() { return g_testLibrary != nullptr ? *g_testLibrary : Rux2Library(); }
void UseTestLibrary(RuxLibrary *lib) { g_testLibrary = lib; }

SimEnd::SimEnd(SimNet *net, int index, uint16_t id, const sockaddr_in &a)
    : sock(&TestLibrary()), addr(a), net_(net), index_(index), id_(id)
{
    // The socket sends and reports back through this end, and its clock starts at the net's
    // current tick.
    sock.SetOwner(this);
    sock.SetSender(this);
    sock.InitPoint(net->Now());
    sock.Reset(net->Now());
    sock.GetWnd().Reset();
}

SimEnd::~SimEnd()
{
    // Deferred buffers hold the extra reference taken in OnIOProcessBuff, so they are released
    // here.
    for (auto &d : deferred_) d.second->Release();
    sock.DropQueues();
}

bool SimEnd::OnIOProcessBuff(CRuxBuff *b, int kind)
{
    // Returning true keeps the buffer; the AddRef keeps it alive until CutDeferred or destruction.
    if (!deferReceived) return false;
    b->AddRef();
    deferred_.emplace_back(kind, b);
    return true;
}

void SimEnd::CutDeferred()
{
    // Swapping first lets OnReadPack defer again into a fresh list while the held one is replayed.
    std::vector<std::pair<int, CRuxBuff *>> held;
    held.swap(deferred_);
    for (auto &d : held) {
        sock.OnReadPack(d.first, d.second->GetDataPoint(), d.second->GetDataLen());
        d.second->Release();
    }
}

void SimEnd::OnConnected(const sockaddr_in &, int code) { connects.emplace_back(code, net_->Now()); }

void SimEnd::OnRemoteBroken(int code)
{
    brokens.emplace_back(code, net_->Now());
    sock.DropQueues();  // what the broken job's internal close does
}

void SimEnd::OnEventBuffs(CRuxBuff *r)
{
    std::string s(reinterpret_cast<const char *>(r->GetBuff()), static_cast<size_t>(r->GetLen()));
    // The event kind travels in the failures field, and any kind other than the three named counts
    // as a message written.
    switch (r->failures) {
    case kEvDataRead: data.push_back(std::move(s)); break;
    case kEvMsgRead: msgs.push_back(std::move(s)); break;
    case kEvDataWritten: ++dataWritten; break;
    default: ++msgsWritten; break;
    }
}

int SimEnd::__DSendRuxBuff(CSubUdp *, sockaddr *to, unsigned char *data, int len)
{
    net_->Transmit(index_, *reinterpret_cast<sockaddr_in *>(to), data, static_cast<size_t>(len));
    return 0;
}

int SimEnd::__DSendRuxBuff(CSubUdp *, CRuxBuff *b)
{
    const PacketLayout &L = b->Layout();
    uint16_t flags = b->GetFlags();
    int type = PacketType(flags, L);
    if ((flags & L.forwardedBit) == 0 && (type == kTypeNotify || type == kTypeData)) {
        // An own data or notify packet that is already acknowledged is skipped, though the call
        // still returns 0.
        if (b->acked.load() != 0) return 0;
        if (b->serialCounter != nullptr) {
            // Each send takes the next serial from the shared counter (a counter of 7 gives serial
            // 8) and stores it as the last one. Forwarded packets keep their own serial.
            uint16_t serial = static_cast<uint16_t>(b->serialCounter->fetch_add(1) + 1);
            b->SetSerial(serial);
            b->lastSerial.store(serial);
        }
    }
    // The wire copy carries the patched time code and is released after Transmit; the original is
    // then stamped as sent.
    CRuxBuff *w = b->PatchTimeCode();
    net_->Transmit(index_, b->ToAddr(), w->GetBuff(), static_cast<size_t>(w->GetLen()));
    w->Release();
    b->OnSent(net_->Now());
    return 0;
}

void SimEnd::Connect(const sockaddr_in &to)
{
    sock.SetTarget(to);
    // The seed differs per end by id, which keeps runs reproducible.
    sock.SetRandom(0x1234567u + id_);
    sock.TryConnect(net_->Now());
}

bool SimEnd::Full()
{
    // Unconnected counts as full. Otherwise there is room only while the unchecked bytes stay
    // below floatSize and the buffer window fits what is left. For example, with floatSize 100000
    // and 60000 unchecked, a window of 30000 is not full but 50000 is.
    if (sock.IsConnected() == 0) return true;
    int64_t u = sock.GetUnCheckSize(1);
    int64_t f = floatSize;
    if (u > f || f - u <= 0) return true;
    return sock.GetBuffWindow(1) > f - u;
}

int SimEnd::Send(int ch, const void *d, int len)
{
    // Only channel 1 is held back by Full, while every channel is refused before the connection is
    // up.
    if (ch == 1 && Full()) return 0;
    if (sock.IsConnected() == 0) return 0;
    // Each record gets a 4-byte big-endian length in front, and success needs all len+4 bytes
    // taken.
    std::vector<unsigned char> framed(static_cast<size_t>(len) + 4);
    cms::store_be32(framed.data(), static_cast<uint32_t>(len));
    if (len > 0) memcpy(framed.data() + 4, d, static_cast<size_t>(len));
    return sock.SendBuff(ch, framed.data(), len + 4) == len + 4 ? 1 : 0;
}

void SimEnd::Close()
{
    sock.Close(net_->Now());
    sock.DropQueues();
}

void SimEnd::Receive(CRuxBuff *b)
{
    // A connect addressed to 0 with index 1 is counted as a request even when this end refuses it.
    if (b->GetType() == kTypeConnect && b->GetDes() == 0 && b->GetIndex() == 1) {
        ++connectRequests;
        if (!acceptsConnects) return;
        if (!accepted_) {
            // What the engine does for a new request.
            accepted_ = true;
            // The peer's id and random seed come from fixed offsets in the first request's head.
            // Later requests are only readdressed to this end.
            desId_ = cms::load_be16(b->GetHead() + 26);
            sock.SetRandom(cms::load_be32(b->GetHead() + 39));
        }
        b->SetDes(id_);
    }
    // Anything not addressed to this end's id is ignored.
    if (b->GetDes() != id_) return;
    sock.Input(b, net_->Now());
}

SimNet::SimNet(uint64_t seed, uint32_t startTick) : now_(startTick), rng_(seed)
{
    // End 0 (A) connects and end 1 (B) accepts.
    ends_[0] = new SimEnd(this, 0, 0x0101, Addr("10.9.0.1", 4001));
    ends_[1] = new SimEnd(this, 1, 0x0202, Addr("10.9.0.2", 4002));
    ends_[1]->acceptsConnects = true;
}

SimNet::~SimNet()
{
    while (!queue_.empty()) queue_.pop();
    // Pending datagrams are discarded before the ends are deleted.
    delete ends_[0];
    delete ends_[1];
}

bool SimNet::Lose(int dir)
{
    const LinkConfig &c = link_[dir];
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // Burst loss is a two-state chain stepped once per datagram: a bad state is left with
    // burstLeave and entered with burstEnter, and burstLoss applies only while bad. Plain loss is
    // drawn on top.
    if (c.burstEnter > 0) {
        if (bad_[dir]) {
            if (u(rng_) < c.burstLeave) bad_[dir] = false;
        } else if (u(rng_) < c.burstEnter) {
            bad_[dir] = true;
        }
        if (bad_[dir] && u(rng_) < c.burstLoss) return true;
    }
    return c.loss > 0 && u(rng_) < c.loss;
}

void SimNet::Transmit(int fromEnd, const sockaddr_in &to, const unsigned char *wire, size_t n)
{
    // The direction is the sender's index, so 0 is A to B.
    int dir = fromEnd;
    ++sent[dir];
    // A dropped datagram still counts as sent. A blackhole or dropIf drop skips Lose, so it
    // consumes no random draws.
    if (blackhole_ || (dropIf && dropIf(dir, wire, n)) || Lose(dir)) {
        ++dropped[dir];
        return;
    }
    int target = -1;
    for (int i = 0; i < 2; ++i) {
        if (present_[i] && ends_[i]->addr.sin_addr.s_addr == to.sin_addr.s_addr &&
            ends_[i]->addr.sin_port == to.sin_port)
            target = i;
    }
    // Unmatched addresses are counted neither as dropped nor as delivered.
    if (target < 0) return;  // nobody listens there
    const LinkConfig &c = link_[dir];
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int copies = (c.dup > 0 && u(rng_) < c.dup) ? 2 : 1;
    if (copies == 2) ++duplicated[dir];
    uint32_t leave = now_;  // when the bottleneck has sent it
    if (c.rate > 0) {
        // An idle link restarts its busy time at now, and a backlog over queueMs drops the
        // datagram.
        if (static_cast<int32_t>(busyUntil_[dir] - now_) < 0) busyUntil_[dir] = now_;
        if (busyUntil_[dir] - now_ > c.queueMs) {
            ++dropped[dir];  // the queue is full
            return;
        }
        // Microseconds kept in the busy time would be lost to rounding: the
        // bottleneck counts in whole bytes per millisecond of credit.
        serialBytes_[dir] += static_cast<double>(n);
        // Fractional milliseconds are kept as leftover bytes. At a rate of 1000000 bytes/s, 1500
        // bytes give 1.5 ms, so 1 ms is charged and 500 bytes carry over to the next datagram.
        double ms = serialBytes_[dir] * 1000.0 / c.rate;
        uint32_t whole = static_cast<uint32_t>(ms);
        serialBytes_[dir] -= static_cast<double>(whole) * c.rate / 1000.0;
        busyUntil_[dir] += whole;
        leave = busyUntil_[dir];
    }
    for (int k = 0; k < copies; ++k) {
        Datagram d;
        // Copies share the bottleneck's leave time but draw their own jitter and reorder delay, so
        // a duplicate may arrive first.
        uint32_t delay = c.delayMs + (leave - now_);
        if (c.jitterMs > 0) delay += static_cast<uint32_t>(rng_() % (c.jitterMs + 1));
        if (c.reorder > 0 && u(rng_) < c.reorder) delay += c.reorderExtraMs;
        d.at = now_ + delay;
        d.order = order_++;
        d.to = target;
        d.from = ends_[fromEnd]->addr;
        d.bytes.assign(wire, wire + n);
        queue_.push(std::move(d));
    }
}

void SimNet::Deliver(Datagram &d)
{
    // An end removed after the send receives nothing.
    if (d.to < 0 || !present_[d.to]) return;
    if (onDeliver) onDeliver(d.to, d.bytes.data(), d.bytes.size());
    CRuxBuff *b = TestLibrary().GetEmptyRuxBuff(0);
    // Bytes the library will not attach as a packet are counted in notRux and never reach the end.
    int rc = b->Attach(d.bytes.data(), static_cast<int>(d.bytes.size()));
    if (rc == 1) {
        b->SetFromAddr(reinterpret_cast<const sockaddr *>(&d.from));
        ends_[d.to]->Receive(b);
    } else {
        ++notRux;
    }
    b->Release();
}

bool SimNet::RunUntil(const std::function<bool()> &done, uint32_t maxMs)
{
    // All times are compared by signed differences, so the tick counter may wrap.
    uint32_t end = now_ + maxMs;
    for (int i = 0; i < 2; ++i) {
        // An end that has never been updated is due at once.
        if (deadline_[i] == 0) deadline_[i] = now_;
    }
    while (!done()) {
        if (static_cast<int32_t>(now_ - end) >= 0) return done();
        // next becomes the earliest of: the end, the next arrival, each running end's deadline, a
        // pause start still ahead, and each paused end's resume time.
        uint32_t next = end;
        auto earlier = [&](uint32_t t) {
            if (static_cast<int32_t>(t - next) < 0) next = t;
        };
        if (!queue_.empty()) earlier(queue_.top().at);
        for (int i = 0; i < 2; ++i) {
            if (present_[i] && PausedUntil(i) == 0) earlier(deadline_[i]);
        }
        for (auto &pz : pauses_) {
            if (static_cast<int32_t>(pz.first - now_) > 0) earlier(pz.first);
        }
        for (int i = 0; i < 2; ++i) {
            uint32_t resume = PausedUntil(i);
            if (resume != 0) earlier(resume);
        }
        // The clock never moves backward.
        if (static_cast<int32_t>(next - now_) > 0) now_ = next;
        // Landing inside a whole-net pause skips to the pause's end, capped at end.
        for (auto &pz : pauses_) {
            int32_t into = static_cast<int32_t>(now_ - pz.first);
            if (into >= 0 && static_cast<uint32_t>(into) < pz.second) {
                now_ = pz.first + pz.second;
                if (static_cast<int32_t>(now_ - end) > 0) now_ = end;
            }
        }
        while (!queue_.empty() && static_cast<int32_t>(queue_.top().at - now_) <= 0) {
            Datagram d = queue_.top();
            queue_.pop();
            uint32_t resume = d.to >= 0 ? PausedUntil(d.to) : 0;
            if (resume != 0) {
                d.at = resume;  // read once the end runs again, in the order it came
                queue_.push(std::move(d));
                continue;
            }
            Deliver(d);
        }
        for (int i = 0; i < 2; ++i) {
            if (present_[i] && PausedUntil(i) == 0 && static_cast<int32_t>(deadline_[i] - now_) <= 0)
                deadline_[i] = ends_[i]->Update(now_);
        }
        if (onStep) onStep();
    }
    return true;
}

uint32_t SimNet::PausedUntil(int i) const
{
    // Answers the resume tick of the pause covering now, or 0 when the end is running.
    for (auto &pz : endPauses_[i]) {
        int32_t into = static_cast<int32_t>(now_ - pz.first);
        if (into >= 0 && static_cast<uint32_t>(into) < pz.second) return pz.first + pz.second;
    }
    return 0;
}

bool SimNet::Handshake(uint32_t maxMs)
{
    A().Connect(B().addr);
    // True once each side has recorded a connect, whatever its code.
    return RunUntil([this] { return !A().connects.empty() && !B().connects.empty(); }, maxMs);
}

std::string MakeRecord(uint32_t index, uint32_t len, uint64_t seed)
{
    std::string r(len, '\0');
    // Xorshift seeded from seed and index, so the same arguments give the same bytes. Records of
    // four bytes or more then start with the index in big-endian.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + index;
    for (uint32_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        r[i] = static_cast<char>(x);
    }
    if (len >= 4) {
        unsigned char *p = reinterpret_cast<unsigned char *>(&r[0]);
        cms::store_be32(p, index);
    }
    return r;
}

bool CheckRecord(const std::string &r, uint32_t index, uint64_t seed)
{
    // Compares against a record regenerated at the received length.
    return r == MakeRecord(index, static_cast<uint32_t>(r.size()), seed);
}

::testing::AssertionResult CleanTransferPassVisits(uint32_t seed, PassCount *out)
{
    // A clean link with 50 ms delay and A at a fixed rate of 4000000. Forty 50000-byte records are
    // queued before running, and visits are counted only from after the queueing.
    SimNet net(seed);
    LinkConfig lc;
    lc.delayMs = 50;
    net.SetLink(lc);
    if (!net.Handshake()) return ::testing::AssertionFailure() << "no handshake";
    net.A().sock.GetRuxCfg().Set(RUX2::kCfgFixedRate, 4000000);
    std::string rec = MakeRecord(2, 50000, seed);
    const int records = 40;
    for (int i = 0; i < records; ++i) {
        if (net.A().Send(1, rec.data(), static_cast<int>(rec.size())) != 1)
            return ::testing::AssertionFailure() << "record " << i << " refused";
    }
    RUX2::CChannel &ch = net.A().sock.SendChan(1);
    int64_t before = ch.PassVisits();
    if (!net.RunUntil([&] { return net.B().data.size() == static_cast<size_t>(records); }, 20000))
        return ::testing::AssertionFailure() << net.B().data.size() << " records arrived";
    for (const std::string &d : net.B().data) {
        if (d != rec) return ::testing::AssertionFailure() << "a record arrived changed";
    }
    out->visits = ch.PassVisits() - before;
    // transmissions is the socket's running total, not a difference from before.
    out->transmissions = net.A().sock.GetRuxInfo().transmissions;
    return ::testing::AssertionSuccess();
}

AskCount SteadyStartAsks(SimNet &net, uint32_t ms)
{
    RUX2::CRuxSocket &s = net.A().sock;
    s.GetRuxCfg().Set(RUX2::kCfgFixedRate, 8000000);
    // Forces whichever window generation is active into state 2.
    if (s.Gen1Window()) {
        s.GetWnd1().SetState(2);
    } else {
        s.GetWnd().SetState(2);
    }
    const RUX2::PacketLayout &L = TestLibrary().Layout();
    const uint32_t t0 = net.Now();
    AskCount c;
    net.dropIf = [&](int dir, const unsigned char *w, size_t n) {
        // Counts A-to-B channel-1 data packets from 25 ms on, and how many of them ask for an
        // immediate ack. Flags are read little-endian at offset 6, and nothing is dropped.
        if (dir != 0 || n < 10) return false;
        uint16_t flags = cms::load_le16(w + 6);
        if (RUX2::PacketType(flags, L) == RUX2::kTypeData && RUX2::PacketChannel(flags, L) == 1 &&
            net.Now() - t0 >= 25) {
            ++c.data;
            if ((flags & L.ackNowBit) != 0) ++c.asked;
        }
        return false;
    };
    std::string r(60000, 'p');
    net.onStep = [&] {
        // Tops up A with 60000-byte records after every step until Full or a refusal.
        while (!net.A().Full() && net.A().Send(1, r.data(), static_cast<int>(r.size())) == 1) {}
    };
    net.Run(ms);
    // Both hooks capture locals by reference, so they are cleared before returning.
    net.dropIf = nullptr;
    net.onStep = nullptr;
    return c;
}

}  // namespace rux2test
