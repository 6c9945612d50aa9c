/*
 * Protocol engine of one channel, driven from outside and writing every packet through out_. Input
 * handles decoded peer packets: the heartbeat handshake, data, three kinds of acknowledgement and
 * the FIN, abort, quit and exit steps. Write, WriteUrgent and Flush cut bytes into packets that
 * join a sequence-ordered send list. Update runs timed rounds that resend due items within the
 * cubic window; acknowledgements remove items and clock out new ones. Received data waits in
 * ready_ (contiguous from nextRead_) or beyond_ (ahead of a gap) until Read. The API calls all of
 * these under the table mutex.
 */
#include "rdt_engine.h"

#include <string.h>

#include <algorithm>

namespace rdt {

Engine::Engine(uint8_t specificId, EngineOutput *out, const EngineConfig &config)
    : specificId_(specificId), out_(out), config_(config), cursor_(sendList_.end())
{
    stage_.reserve(kMaxPayload);
}

void Engine::SetLeftoverIndex(uint8_t index)
{
    leftoverValid_ = true;
    leftoverIndex_ = index;
}

// ---- output ----

void Engine::emit(const Head &h, const uint8_t *payload, size_t n, bool item)
{
    // The stack buffer holds one head plus kMaxPayload, so n must not exceed kMaxPayload.
    uint8_t buf[kHeadSize + kMaxPayload];
    EncodeHead(buf, sizeof buf, h);
    if (n) memcpy(buf + kHeadSize, payload, n);
    out_->Output(buf, kHeadSize + n, item);
}

void Engine::control(uint8_t type)
{
    Head h;
    h.type = type;
    h.index = st_.remoteIndex;
    emit(h, nullptr, 0, false);
}

// Answers that copy the head they answer.
void Engine::echo(const Head &in, uint8_t type, uint8_t index)
{
    Head h = in;
    h.type = type;
    h.version = kVersion;
    h.length = 0;
    h.index = index;
    emit(h, nullptr, 0, false);
}

void Engine::exitStep()
{
    // Once closed, Input ignores every later packet.
    st_.closed = true;
    st_.stop = true;
    control(kQuit);
}

// ---- input ----

void Engine::Input(const Head &h, const uint8_t *packet, size_t size, uint64_t nowUs)
{
    if (st_.closed) return;
    // A heartbeat from a version 4 or later peer fixes the peer's index. Once the index is known,
    // heartbeats with another index are dropped before the watchdog is reset. A heartbeat carrying
    // the previous channel's index on this slot is processed but not adopted.
    if (h.type == kHeartbeat && h.version >= 4) {
        if (st_.remoteIndexKnown) {
            if (h.index != st_.remoteIndex) return;
        } else if (!(leftoverValid_ && h.index == leftoverIndex_)) {
            st_.remoteIndex = h.index;
            st_.remoteIndexKnown = true;
        }
    }
    // After a finish or either abort, any packet just closes the channel.
    if (st_.finished || st_.peerAborted || st_.localAbort) {
        exitStep();
        return;
    }
    // Every accepted packet resets the watchdog, which is also what HandshakeDone tests when any
    // packet is enough.
    st_.watchdog = st_.closing ? kWatchdogClosing : kWatchdogOpen;

    switch (h.type) {
    case kHeartbeat:
        st_.peerVersion = h.version;
        st_.heartbeatReceived = true;
        echo(h, kHeartbeatAck, h.index);
        break;
    case kHeartbeatAck: st_.heartbeatAcked = true; break;
    case kData:
    case kDataUrgent: onData(h, packet, size); break;
    case kDataAck:
    case kUrgentAck:
    case kDataAck2: {
        uint64_t a;
        // The FIN sequence is never acknowledged as data.
        if (!SeqFromWire(h.seq, &a) || a == kFinSeq) {
            ++stats_.malformed;
            break;
        }
        if (h.type == kDataAck2)
            onAck2(a, nowUs);
        else
            onAck(h, a, nowUs);
        break;
    }
    case kDataSack2: onSack2(packet, size, nowUs); break;
    case kFin:
        // finBits bit 1 means the peer's FIN was received and bit 2 means our FIN was
        // acknowledged; only both together mark the channel finished. A FIN before establishment
        // is ignored.
        if (!st_.established) break;
        echo(h, kFinAck, st_.remoteIndex);
        st_.finReceived = true;
        st_.finBits |= 1;
        if (st_.finBits == 3) {
            removeFin();
            st_.finished = true;
        }
        st_.allowWrite = false;
        st_.stop = true;
        break;
    case kFinAck:
        removeFin();
        st_.finBits |= 2;
        if (st_.established) {
            if (st_.finBits == 3) st_.finished = true;
            st_.stop = true;
        }
        break;
    case kQuit:
        st_.stop = true;
        removeFin();
        break;
    case kAbort:
        echo(h, kAbortAck, st_.remoteIndex);
        st_.peerAborted = true;
        st_.stop = true;
        break;
    case kAbortAck: st_.finished = true; break;
    case kExit:
        st_.peerExit = true;
        st_.finished = true;
        break;
    default: break;
    }
    if (st_.stop || st_.finished) exitStep();
}

void Engine::Idle()
{
    // Sends the cumulative acknowledgement held back by the pending count, and a selective run
    // that has not been reported yet.
    if (pending_ > 0 && haveInOrder_) {
        sendAck2();
        pending_ = 0;
    }
    if (runActive_ && runCount_ > 0) sendSack2();
}

void Engine::WriteFailed(int code)
{
    st_.lastError = code;
    st_.sendFailed = true;
}

// ---- rounds ----

bool Engine::RoundsShouldEnd() const
{
    // Rounds end once an established channel takes no writes and its list, FIN included, is empty,
    // or on a send failure or stop.
    return (st_.established && !st_.allowWrite && sendList_.empty()) || st_.sendFailed || st_.stop;
}

uint64_t Engine::NextDeadline() const
{
    // 0 asks for a round at once, so Update can record the end.
    if (st_.roundsEnded) return kNever;
    if (RoundsShouldEnd()) return 0;
    return nextRoundUs_;
}

uint64_t Engine::Update(uint64_t nowUs)
{
    if (st_.roundsEnded) return kNever;
    if (RoundsShouldEnd()) {
        st_.roundsEnded = true;
        return kNever;
    }
    if (nowUs < nextRoundUs_) return nextRoundUs_;
    // Until established, every round sends a heartbeat with our own id.
    if (!st_.established) {
        Head h;
        h.type = kHeartbeat;
        h.index = specificId_;
        emit(h, nullptr, 0, false);
    }
    checkSendQueue(nowUs);
    roundEndUs_ = nowUs;
    // checkSendQueue sets the wait to the soonest resend, at most 1000 ms. Example: time-out 600
    // ms and an item sent 250 ms ago gives 350 ms; PauseUs(350) rests 120 ms.
    nextRoundUs_ = nowUs + PauseUs(nextWaitMs_);
    if (st_.stop) {
        st_.roundsEnded = true;
        return kNever;
    }
    return nextRoundUs_;
}

void Engine::lowerWait(uint32_t ms)
{
    // Only shortens the wait, moving the next round earlier relative to when the last round ended.
    if (ms >= nextWaitMs_) return;
    nextWaitMs_ = ms;
    nextRoundUs_ = std::min(nextRoundUs_, roundEndUs_ + PauseUs(ms));
}

void Engine::checkSendQueue(uint64_t nowUs)
{
    moveStaged(nowUs);
    nextWaitMs_ = 1000;
    if (sendList_.empty()) return;
    UpdateWindow(&cubic_, nowUs, listCount(), share_);
    uint32_t n = cubic_.window ? cubic_.window : 1;
    bool resent = false;
    uint32_t visited = 0;
    // Visits at most window items from the front, at least one. A FIN is skipped while other items
    // remain. Items reported missing (mark 1) and urgent items are sent each time they are
    // visited.
    for (ItemIt it = sendList_.begin(); it != sendList_.end() && visited < n; ++it, ++visited) {
        if (it->seq == kFinSeq && sendList_.size() >= 2) continue;
        bool due;
        if (!it->sent) {
            due = true;
        } else if (it->sentUs > nowUs) {
            it->sentUs = nowUs;  // the clock went back
            due = false;
        } else {
            due = nowUs - it->sentUs >= static_cast<uint64_t>(rtt_.rto);
        }
        if (it->mark == 1 || it->type == kDataUrgent) due = true;
        if (!due) {
            uint64_t at = it->sentUs + rtt_.rto;
            uint64_t ms = at > nowUs ? (at - nowUs + 999) / 1000 : 0;
            if (ms < nextWaitMs_) nextWaitMs_ = static_cast<uint32_t>(ms);
            continue;
        }
        if (it->sent) {
            resent = true;
            ++stats_.resent;
            // A resend starts a new epoch from the window at that item's send; with
            // epochOncePerRtt this happens at most once per smoothed round trip.
            bool restart =
                !config_.epochOncePerRtt || !rtt_.have || nowUs - lastEpochUs_ >= static_cast<uint64_t>(rtt_.srtt);
            if (restart) {
                StartEpoch(&cubic_, nowUs, it->windowAtSend, listCount(), share_);
                lastEpochUs_ = nowUs;
                ++stats_.epochs;
            }
        }
        send(it, nowUs);
    }
    // While closing, a peer that answers none of our resends ends the channel.
    if (resent && st_.closing && !config_.debugNoTimeout && st_.watchdog > 0 && --st_.watchdog == 0) exitStep();
}

// ---- send list ----

void Engine::send(ItemIt it, uint64_t nowUs)
{
    // windowAtSend later decides whether an acknowledgement of this item may clock out new ones.
    it->windowAtSend = cubic_.window;
    Head h;
    h.type = it->type;
    h.length = static_cast<uint16_t>(it->payload.size());
    h.seq = SeqToWire(it->seq);
    h.index = st_.remoteIndex;
    emit(h, it->payload.data(), it->payload.size(), true);
    if (!it->sent) {
        ++stats_.dataSent;
        cursor_ = it;
    }
    it->sent = true;
    it->sentUs = nowUs;
    // A missing-reported item is forced only once; mark 2 stops the next forced resend.
    if (it->mark == 1) it->mark = 2;
}

// The next item never sent, after the last first send; a FIN is never
// clocked out this way. Resends do not move the cursor, so an acknowledgement
// after a resend does not send again what is still in flight.
bool Engine::sendNextUnsent(uint64_t nowUs)
{
    ItemIt it = cursor_ == sendList_.end() ? sendList_.begin() : std::next(cursor_);
    while (it != sendList_.end() && it->sent) ++it;
    if (it == sendList_.end() || it->seq == kFinSeq) return false;
    send(it, nowUs);
    return true;
}

void Engine::remove(ItemIt it)
{
    sendListBytes_ -= static_cast<uint32_t>(it->payload.size());
    bytesAcked_ += it->payload.size();
    // With the cursor gone, the next sendNextUnsent scans from the front.
    if (cursor_ == it) cursor_ = sendList_.end();
    sendList_.erase(it);
}

void Engine::removeFin()
{
    if (!sendList_.empty() && sendList_.back().seq == kFinSeq) remove(std::prev(sendList_.end()));
}

void Engine::tailAdd(Item item, uint64_t nowUs)
{
    bool earlierSent = sendList_.empty() || sendList_.back().sent;
    sendListBytes_ += static_cast<uint32_t>(item.payload.size());
    sendList_.push_back(std::move(item));
    ItemIt it = std::prev(sendList_.end());
    // A new item leaves at once if it is urgent, or if it is not the FIN, everything before it has
    // been sent, and the list fits the window. Example: with window 1000, the 1000th item goes at
    // once; the 1001st waits for a round or an acknowledgement.
    if (it->type == kDataUrgent || (it->seq != kFinSeq && earlierSent && cubic_.window >= sendList_.size()))
        send(it, nowUs);
}

void Engine::moveStaged(uint64_t nowUs, bool urgent)
{
    if (stage_.empty()) return;
    Item item;
    // Urgent and normal packets share one sequence space, numbered when they leave the stage.
    item.seq = nextSendSeq_++;
    item.type = urgent ? kDataUrgent : kData;
    item.payload.assign(stage_.begin(), stage_.end());
    stage_.clear();
    tailAdd(std::move(item), nowUs);
}

void Engine::Write(const uint8_t *data, size_t n, uint64_t nowUs)
{
    // Only full packets leave the stage here. A remainder waits for Flush, the next write, an
    // urgent write, the FIN, or the next round, which moves it first.
    while (n > 0) {
        size_t take = std::min(n, kMaxPayload - stage_.size());
        stage_.insert(stage_.end(), data, data + take);
        data += take;
        n -= take;
        if (stage_.size() == kMaxPayload) moveStaged(nowUs);
    }
}

void Engine::Flush(uint64_t nowUs) { moveStaged(nowUs); }

void Engine::WriteUrgent(const uint8_t *data, size_t n, uint64_t nowUs)
{
    if (n == 0 || n > kMaxPayload) return;
    // Bytes already staged go out first, so urgent data keeps its place in the stream.
    moveStaged(nowUs);
    stage_.assign(data, data + n);
    moveStaged(nowUs, true);
}

void Engine::SetClosing()
{
    st_.closing = true;
    st_.watchdog = kWatchdogClosing;
}

void Engine::QueueFin(uint64_t nowUs)
{
    moveStaged(nowUs);
    // Refuses further writes; the FIN is queued after all data and only leaves when it is alone in
    // the list.
    st_.allowWrite = false;
    Item fin;
    fin.seq = kFinSeq;
    fin.type = kFin;
    tailAdd(std::move(fin), nowUs);
}

void Engine::Abort()
{
    // Drops all queued, staged and received data, so later reads find nothing.
    sendList_.clear();
    cursor_ = sendList_.end();
    sendListBytes_ = 0;
    stage_.clear();
    ready_.clear();
    beyond_.clear();
    frontOffset_ = 0;
    recvQueueBytes_ = 0;
    if (!st_.peerAborted) {
        control(kAbort);
        control(kQuit);
    }
    st_.stop = true;
    st_.finished = true;
    st_.closed = true;
    st_.allowWrite = false;
    st_.localAbort = true;
}

// ---- handshake ----

bool Engine::HandshakeDone(bool anyPacketEnough) const
{
    // For older peers, any accepted packet is enough, seen as a nonzero watchdog. Otherwise both
    // directions of the heartbeat exchange are required.
    if (anyPacketEnough) return st_.watchdog != 0;
    return st_.heartbeatReceived && st_.heartbeatAcked;
}

void Engine::Establish(uint64_t nowUs)
{
    // The window and the last-loss value both start at kInitialWindow, and the growth epoch starts
    // at establishment.
    st_.allowWrite = true;
    st_.established = true;
    cubic_.window = kInitialWindow;
    cubic_.lastLoss = kInitialWindow;
    cubic_.epochUs = nowUs;
}

// ---- acknowledgements received ----

void Engine::sample(const Item &item, uint64_t nowUs)
{
    // Unsent items and a clock that went back give no sample; a resent item is timed from its last
    // send.
    if (!item.sent || nowUs < item.sentUs) return;
    RttSample(&rtt_, static_cast<int64_t>(nowUs - item.sentUs));
}

// Up to k + 1 new items for an acknowledged one, while the window has not
// shrunk below what it was when that one left.
void Engine::clockOut(ItemIt acked, uint32_t k, uint64_t nowUs)
{
    // The sample is taken before the item is removed. The window test compares against the
    // acknowledged item's windowAtSend.
    sample(*acked, nowUs);
    for (uint32_t i = 0; i <= k && cubic_.window >= acked->windowAtSend; ++i)
        if (!sendNextUnsent(nowUs)) break;
    remove(acked);
}

void Engine::onAck(const Head &h, uint64_t a, uint64_t nowUs)
{
    // Only the exact sequence is removed. For a version 5 or later peer, older items still listed
    // are marked missing, and the next round is pulled to within about 100 ms.
    bool markBelow = h.type == kDataAck && st_.peerVersion >= 5;
    for (ItemIt it = sendList_.begin(); it != sendList_.end();) {
        if (it->seq < a) {
            if (markBelow && it->mark == 0) {
                it->mark = 1;
                lowerWait(100);
            }
            ++it;
            continue;
        }
        if (it->seq == a) clockOut(it, 0, nowUs);
        break;
    }
}

void Engine::onAck2(uint64_t a, uint64_t nowUs)
{
    // Cumulative: everything below a is removed and counted, then a clocks out k+1 new sends.
    // Example: the list 5,6,7,8 with an acknowledgement of 7 removes 5 and 6, and 7 clocks out up
    // to 3 items.
    uint32_t k = 0;
    while (!sendList_.empty() && sendList_.front().seq < a) {
        remove(sendList_.begin());
        ++k;
    }
    if (!sendList_.empty() && sendList_.front().seq == a) clockOut(sendList_.begin(), k, nowUs);
}

void Engine::onSack2(const uint8_t *packet, size_t size, uint64_t nowUs)
{
    SackRun runs[kSackRunSlots];
    size_t n = DecodeSack2Runs(packet, size, runs);
    for (size_t r = 0; r < n; ++r) {
        uint64_t s, e;
        if (!SeqFromWire(runs[r].first, &s) || !SeqFromWire(runs[r].last, &e) || s > e || e == kFinSeq) {
            ++stats_.malformed;
            continue;
        }
        ItemIt it = sendList_.begin();
        // Items before the run are taken as lost and marked. Items from s up to e are removed, and
        // e itself clocks out.
        for (; it != sendList_.end() && it->seq < s; ++it) {
            if (it->mark == 0) {
                it->mark = 1;
                lowerWait(100);
            }
        }
        uint32_t k = 0;
        while (it != sendList_.end() && it->seq < e) {
            ItemIt gone = it++;
            remove(gone);
            ++k;
        }
        if (it != sendList_.end() && it->seq == e) clockOut(it, k, nowUs);
    }
}

// ---- DATA received ----

void Engine::onData(const Head &h, const uint8_t *packet, size_t size)
{
    uint64_t seq;
    if (h.length == 0 || h.length > kMaxPayload || h.length > size - kHeadSize || !SeqFromWire(h.seq, &seq) ||
        seq == kFinSeq) {
        ++stats_.malformed;
        return;
    }
    // Sequences at or past nextRead_ + kRecvWindow are dropped unacknowledged. Older ones are
    // acknowledged again and then dropped by store as duplicates.
    if (seq >= nextRead_ && seq - nextRead_ >= kRecvWindow) {
        ++stats_.beyondWindow;
        return;
    }
    // Urgent packets and peers up to version 4 get a per-packet echo; newer peers get the
    // cumulative and selective scheme.
    if (h.type == kDataUrgent)
        echo(h, kUrgentAck, st_.remoteIndex);
    else if (st_.peerVersion <= 4)
        echo(h, kDataAck, st_.remoteIndex);
    else
        acknowledge(seq);
    store(seq, packet + kHeadSize, h.length);
}

void Engine::sendAck2()
{
    Head h;
    h.type = kDataAck2;
    h.seq = SeqToWire(lastInOrder_);
    h.index = st_.remoteIndex;
    emit(h, nullptr, 0, false);
    ++stats_.ack2Out;
}

void Engine::sendSack2()
{
    Head h;
    h.seq = SeqToWire(runStart_);
    h.index = st_.remoteIndex;
    uint8_t buf[kHeadSize + kSackPayload];
    EncodeSack2(buf, sizeof buf, h, SackRun{SeqToWire(runStart_), SeqToWire(runEnd_)});
    out_->Output(buf, sizeof buf, false);
    // The run stays active; only its count is reset.
    runCount_ = 0;
    ++stats_.sack2Out;
}

// Cumulative and selective acknowledgement. The cumulative point starts at
// the first sequence of the channel, not at the first packet that happens to
// arrive: acknowledging from a later one would tell the peer to drop the
// earlier packets it still has to resend.
void Engine::acknowledge(uint64_t seq)
{
    // An in-order packet advances past every buffered later sequence. Example: expecting 11 with
    // 12 and 13 held, 11 moves the point to 13 and ends a run ending at 13. The cumulative
    // acknowledgement waits until pending_ passes maxPending_.
    if (seq == nextExpected_) {
        ++pending_;
        haveInOrder_ = true;
        lastInOrder_ = seq;
        nextExpected_ = seq + 1;
        while (beyond_.count(nextExpected_)) lastInOrder_ = nextExpected_++;
        if (runActive_) {
            if (lastInOrder_ < runEnd_) {
                if (lastInOrder_ > runStart_) runStart_ = lastInOrder_;
                sendSack2();
            } else {
                runActive_ = false;
                runCount_ = 0;
            }
        }
        if (pending_ > maxPending_) {
            sendAck2();
            pending_ = 0;
        }
    } else if (seq > nextExpected_) {
        // A gap first flushes the delayed cumulative acknowledgement. Consecutive sequences grow
        // the run; a jump reports the old run and starts a new one.
        if (pending_ > 0) {
            sendAck2();
            pending_ = 0;
        }
        if (runActive_ && seq == runEnd_ + 1) {
            runEnd_ = seq;
            if (++runCount_ > maxPending_) sendSack2();
        } else {
            if (runActive_ && runCount_ > 0) sendSack2();
            runActive_ = true;
            runStart_ = runEnd_ = seq;
            runCount_ = 1;
        }
    } else if (haveInOrder_) {
        // A sequence already passed is answered with the cumulative point at once, and counts as
        // one pending.
        sendAck2();
        pending_ = 1;
    }
}

void Engine::store(uint64_t seq, const uint8_t *payload, size_t n)
{
    // end is the next sequence ready_ can take. Lower sequences are duplicates; higher ones wait
    // in beyond_. The exact one pulls in any following beyond_ entries while they are consecutive.
    uint64_t end = nextRead_ + ready_.size();
    if (seq < end) {
        ++stats_.duplicates;
        return;
    }
    if (seq > end) {
        if (!beyond_.emplace(seq, std::vector<uint8_t>(payload, payload + n)).second) {
            ++stats_.duplicates;
            return;
        }
    } else {
        ready_.emplace_back(payload, payload + n);
        for (auto b = beyond_.begin(); b != beyond_.end() && b->first == nextRead_ + ready_.size();) {
            ready_.push_back(std::move(b->second));
            b = beyond_.erase(b);
        }
    }
    recvQueueBytes_ += static_cast<uint32_t>(n);
    bytesReceived_ += n;
}

size_t Engine::Read(uint8_t *buf, size_t size)
{
    size_t got = 0;
    // A packet read in part stays at the front with frontOffset_. nextRead_, and with it the
    // receive window, advances only when a packet is used up.
    while (got < size && !ready_.empty()) {
        std::vector<uint8_t> &front = ready_.front();
        size_t take = std::min(size - got, front.size() - frontOffset_);
        memcpy(buf + got, front.data() + frontOffset_, take);
        got += take;
        frontOffset_ += take;
        if (frontOffset_ == front.size()) {
            ready_.pop_front();
            frontOffset_ = 0;
            ++nextRead_;
        }
    }
    recvQueueBytes_ -= static_cast<uint32_t>(got);
    return got;
}

}  // namespace rdt
