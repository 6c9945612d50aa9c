/*
 * Simulates the session layer for RDT's tests: pairs of sessions whose writes pass through one
 * netmover LinkModel per sending session and reach the peer (sid xor 1) on a delivery thread. The
 * Port tables route RDT's session calls to the singleton, while test calls script drops and holds,
 * force answers of 0, park writes at a gate, fail or close sessions and read what arrived. A
 * recursive session lock guards session and channel state and is held while callbacks run; mu_
 * guards links, inboxes, logs and scripts, and cv_ wakes the delivery thread and waiting tests.
 */
#include "fake_session.h"

#include <algorithm>
#include <chrono>

#include "rdt_packet.h"

namespace rdttest {

namespace {

uint64_t NowUs()
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Sessions pair as 0-1, 2-3 and so on: flipping the low bit gives the other end.
int Peer(int sid) { return sid ^ 1; }

}  // namespace

FakeSessions &FakeSessions::Get()
{
    static FakeSessions *f = new FakeSessions;
    return *f;
}

const rdt::SessionPort *FakeSessions::Port()
{
    // No wait for room: a write that answered 0 is tried again at once.
    static const rdt::SessionPort port = {PortWrite, PortCheck, PortVersion, PortOff, PortOn,        PortRecv, PortIdle,
                                          PortClose, PortLock,  PortUnlock,  PortTag, PortWriteMany, nullptr};
    return &port;
}

const rdt::SessionPort *FakeSessions::PortWaitingForRoom()
{
    // Copies Port once and adds only waitWritable; every other entry is shared.
    static const rdt::SessionPort port = [] {
        rdt::SessionPort p = *Port();
        p.waitWritable = PortWaitWritable;
        return p;
    }();
    return &port;
}

void FakeSessions::Start(int pairs, const netmover::LinkSpec &link, uint64_t seed)
{
    // Stops any earlier delivery thread first, so the tables are replaced with no thread reading
    // them.
    Stop();
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    std::lock_guard<std::mutex> lk(mu_);
    sessions_.assign(static_cast<size_t>(2 * pairs), Session());
    // Each session starts with only channel 0 on; status, version and tag are Session's defaults.
    for (auto &s : sessions_) s.ch[0].on = true;
    links_.clear();
    // One link per sending session, each seeded differently; e.g. seed 5 with two pairs gives
    // seeds 155, 156, 157 and 158.
    for (int i = 0; i < 2 * pairs; ++i) links_.emplace_back(link, seed * 31 + static_cast<uint64_t>(i));
    script_ = nullptr;
    held_.clear();
    log_.clear();
    waits_.clear();
    keepLog_ = false;
    stop_ = false;
    thread_ = std::thread([this] { deliverLoop(); });
}

void FakeSessions::Stop()
{
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
        // Opening every gate lets a parked write finish, including one made by an auto peer on the
        // delivery thread, so join can return.
        for (auto &s : sessions_) s.gateClosed = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// ---- the port ----

int FakeSessions::PortWrite(int sid, const void *data, uint32_t length, unsigned char channel)
{
    return Get().write(sid, static_cast<const uint8_t *>(data), length, channel);
}

int FakeSessions::PortWriteMany(int sid, const uint8_t *const *packets, const uint32_t *lengths, int count,
                                unsigned char channel)
{
    // Stops at the first 0 or error, answering how many went before it or, when none did, that
    // answer.
    for (int i = 0; i < count; ++i) {
        int rc = Get().write(sid, packets[i], lengths[i], channel);
        if (rc <= 0) return i > 0 ? i : rc;
    }
    return count;
}

int FakeSessions::PortCheck(int sid)
{
    FakeSessions &f = Get();
    std::lock_guard<std::recursive_mutex> sl(f.sessionLock_);
    return f.valid(sid) ? f.sessions_[sid].status : -14;
}

int FakeSessions::PortVersion(int sid)
{
    FakeSessions &f = Get();
    std::lock_guard<std::recursive_mutex> sl(f.sessionLock_);
    if (!f.valid(sid)) return -14;
    // A failed session answers its status in place of the version.
    return f.sessions_[sid].status < 0 ? f.sessions_[sid].status : f.sessions_[sid].version;
}

int FakeSessions::PortOff(int sid, unsigned char channel)
{
    FakeSessions &f = Get();
    std::lock_guard<std::recursive_mutex> sl(f.sessionLock_);
    if (!f.valid(sid)) return -14;
    if (channel >= 32) return -26;
    // Channel 0 is never switched off; other channels lose their callbacks and queued inbox
    // packets.
    if (channel == 0) return 0;
    Channel &c = f.sessions_[sid].ch[channel];
    c.on = false;
    c.recv = nullptr;
    c.idle = nullptr;
    // mu_ is taken inside the session lock, the same order Start uses.
    std::lock_guard<std::mutex> lk(f.mu_);
    c.inbox.clear();
    return 0;
}

int FakeSessions::PortOn(int sid, unsigned char channel)
{
    FakeSessions &f = Get();
    std::lock_guard<std::recursive_mutex> sl(f.sessionLock_);
    if (!f.valid(sid)) return -14;
    // A failed session refuses to switch a channel on and answers its status.
    if (f.sessions_[sid].status < 0) return f.sessions_[sid].status;
    if (channel >= 32) return -26;
    f.sessions_[sid].ch[channel].on = true;
    return 0;
}

template <class Fn>
int FakeSessions::SetCallback(int sid, unsigned char channel, Fn Channel::*field, Fn fn)
{
    FakeSessions &f = Get();
    std::lock_guard<std::recursive_mutex> sl(f.sessionLock_);
    // A bad channel also answers -14 here.
    if (!f.valid(sid) || channel >= 32) return -14;
    f.sessions_[sid].ch[channel].*field = fn;
    return 0;
}

int FakeSessions::PortRecv(int sid, unsigned char channel, rdt::SessionRecvFn fn)
{
    return SetCallback(sid, channel, &Channel::recv, fn);
}

int FakeSessions::PortIdle(int sid, unsigned char channel, rdt::SessionIdleFn fn)
{
    return SetCallback(sid, channel, &Channel::idle, fn);
}

int FakeSessions::PortClose(int sid, unsigned char channel, rdt::SessionCloseFn fn)
{
    return SetCallback(sid, channel, &Channel::close, fn);
}

void FakeSessions::PortLock() { Get().sessionLock_.lock(); }
void FakeSessions::PortUnlock() { Get().sessionLock_.unlock(); }

uint64_t FakeSessions::PortTag(int sid)
{
    FakeSessions &f = Get();
    std::lock_guard<std::recursive_mutex> sl(f.sessionLock_);
    return f.valid(sid) ? f.sessions_[sid].tag : 0;
}

int FakeSessions::PortWaitWritable(int sid, int timeoutUs)
{
    FakeSessions &f = Get();
    std::lock_guard<std::mutex> lk(f.mu_);
    // Records each wait for Waits and reports room at once.
    f.waits_.emplace_back(sid, timeoutUs);
    return 1;
}

std::vector<std::pair<int, int>> FakeSessions::Waits()
{
    std::lock_guard<std::mutex> lk(mu_);
    return waits_;
}

// ---- writes ----

int FakeSessions::write(int sid, const uint8_t *data, uint32_t length, uint8_t channel)
{
    {
        // The checks run under the session lock, which is released before the gate so a parked
        // write does not hold it.
        std::lock_guard<std::recursive_mutex> sl(sessionLock_);
        if (!valid(sid)) return -14;
        if (sessions_[sid].status < 0) return sessions_[sid].status;
        if (channel >= 32 || !sessions_[sid].ch[channel].on) return -26;
    }
    // Longer packets answer -46 and are not sent.
    if (length > 1388) return -46;
    std::unique_lock<std::mutex> lk(mu_);
    Session &s = sessions_[sid];
    // A parked write counts itself in atGate so WaitWriteAtGate sees it arrive; GateWrites or Stop
    // opens the gate.
    if (s.gateClosed) {
        ++s.atGate;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !s.gateClosed; });
        --s.atGate;
    }
    Wire w;
    w.from = sid;
    w.channel = channel;
    w.length = length;
    // The log keeps the first 28 bytes at most of every attempt, including those answered 0 below.
    if (keepLog_) {
        w.bytes.assign(data, data + std::min<uint32_t>(length, 28));
        log_.push_back(w);
    }
    // E.g. AnswerZero(s, 2): the next two writes answer 0 unsent and the third goes through.
    if (s.zeroLeft > 0) {
        --s.zeroLeft;
        return 0;
    }
    w.bytes.assign(data, data + length);
    Verdict v = script_ ? script_(w) : Verdict::Pass;
    // Dropped and held packets still answer their full length, so RDT sees a send; held ones wait
    // for ReleaseHeld.
    if (v == Verdict::Drop) return static_cast<int>(length);
    if (v == Verdict::Hold) {
        held_.push_back(std::move(w));
        return static_cast<int>(length);
    }
    push(sid, channel, data, length);
    return static_cast<int>(length);
}

// Under mu_.
void FakeSessions::push(int from, uint8_t channel, const uint8_t *data, size_t n)
{
    // Prefixes the channel byte, since a link carries only bytes; deliverLoop strips it off again.
    std::vector<uint8_t> framed(n + 1);
    framed[0] = channel;
    std::copy(data, data + n, framed.begin() + 1);
    links_[from].Push(NowUs(), framed.data(), framed.size());
    cv_.notify_all();
}

void FakeSessions::Send(int sid, uint8_t channel, const std::vector<uint8_t> &packet)
{
    // The answer is dropped; lets a test inject packets as if RDT wrote them.
    write(sid, packet.data(), static_cast<uint32_t>(packet.size()), channel);
}

void FakeSessions::SetScript(std::function<Verdict(const Wire &)> script)
{
    std::lock_guard<std::mutex> lk(mu_);
    script_ = std::move(script);
}

void FakeSessions::ReleaseHeld()
{
    std::lock_guard<std::mutex> lk(mu_);
    // Held packets enter the links now, in the order held, stamped with the current time.
    for (auto &w : held_) push(w.from, w.channel, w.bytes.data(), w.bytes.size());
    held_.clear();
}

size_t FakeSessions::HeldCount()
{
    std::lock_guard<std::mutex> lk(mu_);
    return held_.size();
}

void FakeSessions::AnswerZero(int sid, int count)
{
    std::lock_guard<std::mutex> lk(mu_);
    sessions_[sid].zeroLeft = count;
}

void FakeSessions::GateWrites(int sid, bool closed)
{
    std::lock_guard<std::mutex> lk(mu_);
    sessions_[sid].gateClosed = closed;
    cv_.notify_all();
}

bool FakeSessions::WaitWriteAtGate(int sid, int ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return sessions_[sid].atGate > 0; });
}

// ---- delivery ----

void FakeSessions::deliverLoop()
{
    std::unique_lock<std::mutex> lk(mu_);
    while (!stop_) {
        uint64_t due = UINT64_MAX;
        for (auto &l : links_) due = std::min(due, l.NextDueUs());
        uint64_t now = NowUs();
        // Sleeps until the earliest due packet of any link, or until woken when none is queued;
        // push and Stop wake it through cv_.
        if (due > now) {
            if (due == UINT64_MAX)
                cv_.wait(lk);
            else
                cv_.wait_for(lk, std::chrono::microseconds(due - now));
            continue;
        }
        std::vector<std::pair<int, std::vector<uint8_t>>> batch;
        for (size_t i = 0; i < links_.size(); ++i) {
            std::vector<uint8_t> p;
            while (links_[i].PopDue(now, &p)) batch.emplace_back(Peer(static_cast<int>(i)), std::move(p));
        }
        // mu_ is dropped while delivering, since receive callbacks and auto-peer writes take it.
        lk.unlock();
        std::vector<std::pair<int, uint8_t>> touched;
        for (auto &b : batch) {
            uint8_t channel = b.second[0];
            deliver(b.first, channel, std::vector<uint8_t>(b.second.begin() + 1, b.second.end()));
            // One entry per packet, so a channel that got three packets in a batch gets three idle
            // calls.
            touched.emplace_back(b.first, channel);
        }
        // The socket went idle after these packets: the idle callbacks.
        {
            // Idle callbacks run under the session lock, after the whole batch was delivered.
            std::lock_guard<std::recursive_mutex> sl(sessionLock_);
            for (auto &t : touched) {
                Channel &c = sessions_[t.first].ch[t.second];
                if (c.idle) c.idle(t.first, t.second, nullptr, 0, 0);
            }
        }
        lk.lock();
    }
}

void FakeSessions::deliver(int to, uint8_t channel, const std::vector<uint8_t> &bytes)
{
    // -1 means no auto peer answers on this channel.
    int autoIndex = -1;
    {
        std::lock_guard<std::recursive_mutex> sl(sessionLock_);
        Session &s = sessions_[to];
        Channel &c = s.ch[channel];
        // Packets for a switched-off channel are lost.
        if (!c.on) return;
        if (c.recv) {
            // A channel with a receive callback gets the packet with the session status and it
            // never reaches the inbox.
            c.recv(to, channel, bytes.data(), static_cast<int>(bytes.size()), s.status);
            return;
        }
        autoIndex = c.autoIndex;
    }
    {
        // Otherwise the packet waits in the inbox for TakeInbox or WaitInbox.
        std::lock_guard<std::mutex> lk(mu_);
        sessions_[to].ch[channel].inbox.push_back(bytes);
        cv_.notify_all();
    }
    rdt::Head h;
    // An auto peer answers heartbeats only: it echoes the header as a heartbeat ack with no body,
    // then sends its own heartbeat carrying its set index, both back to the sender.
    if (autoIndex < 0 || rdt::DecodeHead(bytes.data(), bytes.size(), &h) != 0 || h.type != rdt::kHeartbeat) return;
    uint8_t buf[rdt::kHeadSize];
    rdt::Head ack = h;
    ack.type = rdt::kHeartbeatAck;
    ack.length = 0;
    rdt::EncodeHead(buf, sizeof buf, ack);
    write(to, buf, sizeof buf, channel);
    rdt::Head hb;
    hb.type = rdt::kHeartbeat;
    hb.index = static_cast<uint8_t>(autoIndex);
    rdt::EncodeHead(buf, sizeof buf, hb);
    write(to, buf, sizeof buf, channel);
}

// ---- session events ----

void FakeSessions::FailSession(int sid, int code)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    // Reports the code on every channel with a receive callback, null data and length 0, as the
    // session layer does on leaving the connected state.
    sessions_[sid].status = code;
    for (uint8_t ch = 0; ch < 32; ++ch)
        if (sessions_[sid].ch[ch].recv) sessions_[sid].ch[ch].recv(sid, ch, nullptr, 0, code);
}

void FakeSessions::DeliverError(int sid, uint8_t channel, int code)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    // One channel only; the session's status is left as it was.
    if (sessions_[sid].ch[channel].recv) sessions_[sid].ch[channel].recv(sid, channel, nullptr, 0, code);
}

void FakeSessions::CloseSession(int sid)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    // Later writes, checks and switches on answer -14; each close callback is called with reason
    // 2.
    sessions_[sid].status = -14;
    for (uint8_t ch = 0; ch < 32; ++ch)
        if (sessions_[sid].ch[ch].close) sessions_[sid].ch[ch].close(sid, ch, 2);
}

void FakeSessions::NewSession(int sid)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    sessions_[sid].status = 0;
    // A new tag makes the reused id look like another session to RDT's leftover check.
    ++sessions_[sid].tag;
}

void FakeSessions::SetRemoteVersion(int sid, int version)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    sessions_[sid].version = version;
}

void FakeSessions::AutoPeer(int sid, uint8_t channel, uint8_t index)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    sessions_[sid].ch[channel].on = true;
    // The channel is on and answers heartbeats in deliver; Listen keeps it on but stops those
    // answers.
    sessions_[sid].ch[channel].autoIndex = index;
}

void FakeSessions::Listen(int sid, uint8_t channel)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    sessions_[sid].ch[channel].on = true;
    sessions_[sid].ch[channel].autoIndex = -1;
}

std::vector<std::vector<uint8_t>> FakeSessions::TakeInbox(int sid, uint8_t channel)
{
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::vector<uint8_t>> out;
    // Swap takes every queued packet and leaves the inbox empty under one lock.
    out.swap(sessions_[sid].ch[channel].inbox);
    return out;
}

bool FakeSessions::WaitInbox(int sid, uint8_t channel, const std::function<bool(const std::vector<uint8_t> &)> &want,
                             int ms)
{
    std::unique_lock<std::mutex> lk(mu_);
    // Checks again on every cv_ notification and leaves the packets in the inbox.
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (auto &p : sessions_[sid].ch[channel].inbox)
            if (want(p)) return true;
        return false;
    });
}

std::vector<Wire> FakeSessions::Log()
{
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
}

void FakeSessions::KeepLog(bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    keepLog_ = on;
}

void FakeSessions::ClearLog()
{
    std::lock_guard<std::mutex> lk(mu_);
    log_.clear();
}

void FakeSessions::CallRecv(int sid, uint8_t channel, const uint8_t *data, int length, int status)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    // Drives a receive callback directly, e.g. with crafted data or a status, bypassing the links.
    if (sessions_[sid].ch[channel].recv) sessions_[sid].ch[channel].recv(sid, channel, data, length, status);
}

bool FakeSessions::HasRecvCallback(int sid, uint8_t channel)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    return sessions_[sid].ch[channel].recv != nullptr;
}

bool FakeSessions::ChannelOn(int sid, uint8_t channel)
{
    std::lock_guard<std::recursive_mutex> sl(sessionLock_);
    return sessions_[sid].ch[channel].on;
}

}  // namespace rdttest
