/*
 * Runs the client side of a reliable-UDP session with no clock, socket or thread of its own: the
 * driver passes each received datagram to Input and calls Update with the current time, and Update
 * answers when it should next be called. Update walks the state machine, sending the request,
 * waiting for the answer, then heartbeats, resends and closes, while Input checks each datagram's
 * session id and state before it reaches input2, subPack or acknowledge. Every outgoing datagram
 * goes through emit or BuildSendTask into EngineHooks::Output, and each one takes a fresh ticket.
 * One send task and one receive container exist at a time, and end() releases both and reports the
 * end once per Start.
 */
#include "rudp_engine.h"

#include <stdlib.h>
#include <string.h>

namespace rudp {

namespace {

// All times are milliseconds on the driver's monotonic clock; each timer fires only once strictly
// more than its interval has passed.
const uint64_t kAnswerWaitMs = 3000;
const uint64_t kHeartbeatMs = 10000;
const uint64_t kSilenceMs = 30000;
const uint64_t kCloseWaitMs = 3000;
const uint64_t kCloseAckEveryMs = 500;
const uint32_t kPartialAckEvery = 20;

// Tickets compare in serial-number order, so the order survives the wrap.
bool serialAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Clamps to 0 when the clock reads earlier than since, so a backward step never fires a timer.
uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// A timer that fires once more than interval ms have passed since since.
uint64_t dueAfter(uint64_t since, uint64_t interval) { return since + interval + 1; }

}  // namespace

Engine::Engine(EngineHooks *hooks, const EngineConfig &config, uint32_t firstTicket, uint32_t firstPackId)
    : hooks_(hooks), config_(config), ticket_(firstTicket), packId_(firstPackId)
{
}

Engine::~Engine() = default;

template <typename Build>
bool Engine::emit(size_t bufferSize, Build build)
{
    // Head room outside 0..65536 is treated as none rather than trusted for the allocation size.
    int headRoom = hooks_->HeadRoom();
    if (headRoom < 0 || headRoom > 65536) headRoom = 0;
    // calloc keeps the reserved words zero, which CRudpPackBuilder does not write itself.
    uint8_t *buffer = static_cast<uint8_t *>(calloc(static_cast<size_t>(headRoom) + bufferSize, 1));
    if (buffer == nullptr) return false;
    CRudpPackBuilder b(buffer + headRoom, static_cast<int>(bufferSize));
    // A ticket is used up even when building or sending then fails.
    b.ticket = NextTicket();
    b.sessionId = sessionId_.load();
    b.nonce = nonce_;
    int length = build(b);
    // The buffer is freed right after Output returns, so Output must not keep either pointer.
    bool sent = length > 0 && hooks_->Output(buffer, buffer + headRoom, static_cast<uint32_t>(length));
    free(buffer);
    return sent;
}

void Engine::sendHeadOnly(_enCommand command)
{
    emit(kSmallBuffer, [command](CRudpPackBuilder &b) {
        switch (command) {
        case RUDP_HEARTBEAT: return b.CreateSessionHeartBeat();
        case RUDP_CLOSE: return b.CreateClose();
        default: return b.CreateCloseAck();
        }
    });
}

void Engine::sendError(uint32_t code)
{
    emit(kSmallBuffer, [code](CRudpPackBuilder &b) { return b.CreateError(code); });
}

void Engine::sendAcks(uint32_t packId, const std::vector<uint32_t> &indexes)
{
    // One datagram holds 503 indexes; longer lists go out in several.
    size_t at = 0;
    // do-while, so an empty list still sends one acknowledgement with no indexes. For 1200 indexes
    // it sends 503, 503 and 194.
    do {
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(indexes.size() - at, kMaxAckIndexes));
        const uint32_t *list = indexes.empty() ? nullptr : indexes.data() + at;
        emit(kBigBuffer, [&](CRudpPackBuilder &b) { return b.CreatePackAck(packId, n, list); });
        at += n;
    } while (at < indexes.size());
}

std::unique_ptr<CSendTask> Engine::BuildSendTask(const uint8_t *data, uint32_t length, int headRoom)
{
    if (headRoom < 0 || headRoom > 65536) headRoom = 0;
    // For example, 3000 bytes give 3 sub-packets of 1320, 1320 and 360 bytes. A length of 0 gives
    // 0 sub-packets and an empty task.
    uint32_t count = SubCountFor(length);
    std::unique_ptr<CSendTask> task(new CSendTask(count, NextPackId()));
    if (!task->valid()) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        // Every piece but the last is full; the last holds what the first count - 1 pieces leave.
        uint32_t piece = i + 1 < count ? kSubData : length - kSubData * (count - 1);
        uint8_t *buffer = static_cast<uint8_t *>(calloc(static_cast<size_t>(headRoom) + kBigBuffer, 1));
        if (buffer == nullptr) return nullptr;
        CRudpPackBuilder b(buffer + headRoom, static_cast<int>(kBigBuffer));
        // Tickets are fixed when the task is built, so a resent sub-packet goes out again with its
        // first ticket.
        b.ticket = NextTicket();
        b.sessionId = sessionId_.load();
        int n = b.CreateSubPack(task->PackId(), i, count, piece, data + static_cast<size_t>(kSubData) * i);
        // The task keeps both the allocation and the datagram start, so work() can resend the
        // stored bytes as they are.
        task->InsertSubPack(i, static_cast<uint32_t>(n), buffer, buffer + headRoom);
    }
    return task;
}

// Resets the per-session flags so one engine can start again after ending; the request itself goes
// out on the next Update.
void Engine::Start(uint64_t now, uint32_t nonce)
{
    nonce_ = nonce;
    result_ = 0;
    ended_ = false;
    closeStarted_ = false;
    handshakeStart_ = now;
    sessionId_.store(kNoSession);
    setState(kSendRequest);
}

void Engine::sendRequest(uint64_t now)
{
    // The whole handshake, every resend included, is bounded by sessionTimeoutS counted from
    // Start.
    if (elapsed(now, handshakeStart_) > static_cast<uint64_t>(config_.sessionTimeoutS) * 1000) {
        result_ = kTimedOut;
        setState(kHandshakeOver);
        return;
    }
    // The hook is asked before each request, resends included; a refusal ends the handshake the
    // same as a failed send.
    bool sent =
        hooks_->AllowNewSession(nonce_) && emit(kSmallBuffer, [](CRudpPackBuilder &b) { return b.CreateNewSession(); });
    if (!sent) {
        result_ = kRequestNotSent;
        setState(kHandshakeOver);
        return;
    }
    requestSentAt_ = now;
    setState(kWaitAnswer);
}

void Engine::BeginWork(uint64_t now)
{
    // Runs only after a successful handshake, and not after Close has turned that result into
    // kNotWorking.
    if (state() != kHandshakeOver || result_ != kOk) return;
    // The heartbeat, silence and partial-acknowledgement clocks all count from the start of work,
    // not from the handshake.
    lastHeartbeat_ = lastReceipt_ = lastPartialAck_ = now;
    container_.reset();
    currentPack_ = kNoSession;
    haveTicket_ = false;
    sinceAck_ = 0;
    setState(kWorking);
}

void Engine::Close(uint64_t now)
{
    (void)now;
    // Before work starts, closing only ends the handshake with kNotWorking; only a working session
    // sends a close, on the next Update.
    switch (state()) {
    case kSendRequest:
    case kWaitAnswer:
        result_ = kNotWorking;
        setState(kHandshakeOver);
        break;
    case kHandshakeOver:
        if (result_ == kOk) result_ = kNotWorking;
        break;
    case kWorking: setState(kClose); break;
    default:  // idle, or a close already under way or done
        break;
    }
}

void Engine::SocketFailed(uint64_t now)
{
    (void)now;
    State s = state();
    // States 4, 5, 6 and 8 all drop straight to kClosed with no close exchange; idle and
    // handshake-over are left alone.
    if (s == kSendRequest || s == kWaitAnswer) {
        result_ = kAnswerFailed;
        setState(kHandshakeOver);
    } else if (s >= kWorking && s != kClosed) {
        setState(kClosed);
    }
}

bool Engine::InstallSendTask(std::unique_ptr<CSendTask> task, uint64_t now)
{
    // A rejected second task or null task leaves any pending result untouched; the not-working
    // case below instead reports kNotWorking through TakeSendResult.
    if (task_ != nullptr || task == nullptr) return false;
    if (state() != kWorking) {
        sendResult_ = kNotWorking;
        sendDone_ = true;
        return false;
    }
    task_ = std::move(task);
    stallStart_ = now;
    stalls_ = 0;
    uint32_t count, acked;
    // A task already complete on arrival finishes at once with kOk.
    if (task_->CheckSendStatus(count, acked)) finishSend(kOk);
    return true;
}

int Engine::TakeSendResult()
{
    // Each result is handed out once; later calls answer kSendPending until another send finishes.
    if (!sendDone_) return kSendPending;
    sendDone_ = false;
    return sendResult_;
}

void Engine::finishSend(int result)
{
    task_.reset();
    sendResult_ = result;
    sendDone_ = true;
}

void Engine::end()
{
    // ended_ makes OnEnded fire once per Start however often kClosed is reached.
    if (ended_) return;
    ended_ = true;
    container_.reset();
    // A send still running when the session ends finishes with kNotWorking.
    if (task_ != nullptr) finishSend(kNotWorking);
    sessionId_.store(kNoSession);
    nonce_ = kNoSession;
    hooks_->OnEnded();
}

void Engine::work(uint64_t now)
{
    // The heartbeat is sent on a fixed schedule, not only when nothing else went out.
    if (elapsed(now, lastHeartbeat_) > kHeartbeatMs) {
        sendHeadOnly(RUDP_HEARTBEAT);
        lastHeartbeat_ = now;
    }
    // Silence counts only datagrams of this session received while working; more than 30 s of them
    // ends the session without a close exchange.
    if (elapsed(now, lastReceipt_) > kSilenceMs) {
        setState(kClosed);
        return;
    }
    if (task_ == nullptr) return;
    for (uint32_t i = 0; i < task_->SubCount(); ++i) {
        CSendTask::Entry &e = task_->At(i);
        // An entry is sent when it was never sent or its last send is older than
        // subPackSendTimeoutMs.
        if (e.acknowledged || (e.lastSent != 0 && elapsed(now, e.lastSent) <= config_.subPackSendTimeoutMs)) continue;
        if (e.lastSent != 0) ++stats_.resent;
        hooks_->Output(e.buffer, e.datagram, e.length);
        // 0 means never sent, so a send at time 0 is recorded as 1.
        e.lastSent = now > 0 ? now : 1;
    }
    // stallStart_ restarts when the task is installed and at each extension, so every stall is a
    // full sendTimeoutS apart.
    if (elapsed(now, stallStart_) > static_cast<uint64_t>(config_.sendTimeoutS) * 1000) {
        uint32_t count, acked;
        if (task_->CheckSendStatus(count, acked)) {
            finishSend(kOk);
            return;
        }
        SendStall stall = {count, acked, stalls_, 0};
        hooks_->OnSendStall(&stall);
        if (stall.keepWaiting != 0) {
            ++stalls_;
            stallStart_ = now;
        } else {
            finishSend(kTimedOut);
        }
    }
}

uint64_t Engine::workDeadline(uint64_t now) const
{
    // dueAfter adds 1 to match the strict comparisons: a heartbeat at 1000 is due at 11001, when
    // 10001 > 10000 holds.
    uint64_t next = std::min(dueAfter(lastHeartbeat_, kHeartbeatMs), dueAfter(lastReceipt_, kSilenceMs));
    if (task_ == nullptr) return next;
    next = std::min(next, dueAfter(stallStart_, static_cast<uint64_t>(config_.sendTimeoutS) * 1000));
    for (uint32_t i = 0; i < task_->SubCount(); ++i) {
        const CSendTask::Entry &e = const_cast<CSendTask &>(*task_).At(i);
        if (e.acknowledged) continue;
        // A sub-packet never sent means work() has something to do right now.
        if (e.lastSent == 0) return now;
        next = std::min(next, dueAfter(e.lastSent, config_.subPackSendTimeoutMs));
    }
    return next;
}

uint64_t Engine::Update(uint64_t now)
{
    // A few steps may follow each other at once (a resent request, a close).
    for (int step = 0; step < 4; ++step) {
        switch (state()) {
        case kSendRequest: sendRequest(now); continue;
        case kWaitAnswer:
            if (elapsed(now, requestSentAt_) > kAnswerWaitMs) {
                setState(kSendRequest);
                continue;
            }
            return dueAfter(requestSentAt_, kAnswerWaitMs);
        case kWorking:
            work(now);
            if (state() != kWorking) continue;
            return workDeadline(now);
        case kClose:
            if (!closeStarted_) {
                // firstClose_ is set once, so resending the close every 3 s never extends the
                // sessionTimeoutS bound.
                closeStarted_ = true;
                firstClose_ = now;
            }
            sendHeadOnly(RUDP_CLOSE);
            closeSentAt_ = now;
            setState(kCloseWait);
            continue;
        case kCloseWait:
            if (elapsed(now, firstClose_) > static_cast<uint64_t>(config_.sessionTimeoutS) * 1000) {
                setState(kClosed);
                continue;
            }
            if (elapsed(now, closeSentAt_) > kCloseWaitMs) {
                setState(kClose);
                continue;
            }
            return std::min(dueAfter(closeSentAt_, kCloseWaitMs),
                            dueAfter(firstClose_, static_cast<uint64_t>(config_.sessionTimeoutS) * 1000));
        case kPeerClosed:
            // Bounded like the close wait: a peer that never ends it does not hold the session.
            if (elapsed(now, peerCloseStart_) > static_cast<uint64_t>(config_.sessionTimeoutS) * 1000) {
                setState(kClosed);
                continue;
            }
            // closeAckDue_ forces an acknowledgement on the first Update after the peer's close,
            // whatever the 500 ms clock says.
            if (closeAckDue_ || elapsed(now, lastCloseAck_) > kCloseAckEveryMs) {
                sendHeadOnly(RUDP_CLOSE_ACK);
                lastCloseAck_ = now;
                closeAckDue_ = false;
            }
            return std::min(dueAfter(lastCloseAck_, kCloseAckEveryMs),
                            dueAfter(peerCloseStart_, static_cast<uint64_t>(config_.sessionTimeoutS) * 1000));
        // end() runs here, so any path to kClosed releases the session on the next Update.
        case kClosed: end(); return kNever;
        default:  // idle, handshake over: the driver acts
            return kNever;
        }
    }
    return now;
}

void Engine::Input(const uint8_t *data, size_t size, uint64_t now)
{
    Datagram d;
    if (Parse(data, size, &d) != 0) {
        ++stats_.malformed;
        return;
    }
    State s = state();
    // While waiting for the answer the session id is not checked, since the answer is what assigns
    // it.
    if (s == kWaitAnswer) {
        input2(d);
        return;
    }
    if (s != kWorking && s != kCloseWait && s != kClose && s != kPeerClosed) return;
    if (d.sessionId != sessionId_.load()) {
        ++stats_.foreign;
        return;
    }
    if (s == kWorking) {
        inputWorking(d, data, size, now);
        return;
    }
    // In the closing states only an ending error or the close exchange counts; anything else is
    // answered with an ending error.
    bool endsIt = d.command == RUDP_ERROR && d.code == kErrorEndSession;
    if (s == kPeerClosed) {
        if (endsIt)
            setState(kClosed);
        else if (d.command == RUDP_CLOSE)
            sendHeadOnly(RUDP_CLOSE_ACK);
        else
            sendError(kErrorEndSession);
        return;
    }
    if (endsIt || d.command == RUDP_CLOSE_ACK)
        setState(kClosed);
    else
        sendError(kErrorEndSession);
}

void Engine::input2(const Datagram &d)
{
    // Commands other than an error or an answer are ignored, and the wait goes on.
    if (d.command == RUDP_ERROR) {
        result_ = kAnswerFailed;
        setState(kHandshakeOver);
    } else if (d.command == RUDP_NEW_SESSION_ANSWER) {
        // An answer with another nonce fails the handshake instead of being skipped.
        if (d.nonce == nonce_) {
            sessionId_.store(d.sessionId);
            result_ = kOk;
        } else {
            result_ = kAnswerFailed;
        }
        setState(kHandshakeOver);
    }
}

void Engine::inputWorking(const Datagram &d, const uint8_t *raw, size_t size, uint64_t now)
{
    (void)size;
    lastReceipt_ = now;
    switch (d.command) {
    case RUDP_SUB_PACK: subPack(d, raw, now); break;
    case RUDP_PACK_ACK: acknowledge(d); break;
    case RUDP_ERROR:
        if (d.code == kErrorEndSession) setState(kClosed);
        break;
    case RUDP_CLOSE:
        sendHeadOnly(RUDP_CLOSE_ACK);
        peerCloseStart_ = now;
        lastCloseAck_ = now;
        closeAckDue_ = true;
        setState(kPeerClosed);
        break;
    default:  // heartbeat and anything else only restart the receipt clock
        break;
    }
}

void Engine::subPack(const Datagram &d, const uint8_t *raw, uint64_t now)
{
    // With the default 8 MiB limit this is ceil(8388608 / 1320) = 6356 sub-packets.
    uint64_t maxSubs = (config_.maxPacketBytes + kSubData - 1) / kSubData;
    // The int32 casts refuse index and count values of 2^31 or more; Parse has already checked
    // that dataLength fits the datagram.
    if (static_cast<int32_t>(d.subIndex) < 0 || static_cast<int32_t>(d.subCount) < 0 || d.subCount == 0 ||
        d.subIndex >= d.subCount || d.subCount > maxSubs || d.dataLength > kMaxSubDataIn) {
        ++stats_.refused;
        return;
    }
    if (d.packId != currentPack_ || container_ == nullptr) {
        // A different pack id opens a new packet only if its ticket is later in serial order than
        // the last one accepted. For example, 2 is after 0xFFFFFFFE because 2 - 0xFFFFFFFE is 4.
        if (haveTicket_ && !serialAfter(d.ticket, lastTicket_)) {
            ++stats_.stale;  // a late sub-packet of an older packet
            return;
        }
        std::unique_ptr<CFrameContainer> fresh(new CFrameContainer(d.subCount));
        if (!fresh->valid()) {
            ++stats_.refused;
            return;
        }
        container_ = std::move(fresh);  // an unfinished packet is abandoned
        currentPack_ = d.packId;
    } else if (d.subCount != container_->SubCount()) {
        ++stats_.refused;
        return;
    }
    lastTicket_ = d.ticket;
    haveTicket_ = true;
    ++sinceAck_;
    size_t length = kSubHeadSize + d.dataLength;
    uint8_t *copy = static_cast<uint8_t *>(malloc(length));
    if (copy == nullptr) return;
    // The copy holds the whole sub-packet, head included, as the container receives it.
    memcpy(copy, raw, length);
    container_->InsertSubPack(d.subIndex, copy);

    std::vector<uint32_t> indexes;
    // IsChecked stops a completed packet from being delivered twice when duplicates of its
    // sub-packets arrive later.
    if (container_->CheckPack() && !container_->IsChecked()) {
        uint8_t *frame = container_->GetFrame();
        if (frame == nullptr) return;
        container_->PresentIndexes(&indexes);
        sendAcks(currentPack_, indexes);
        container_->Checked();
        // The frame is freed right after OnPacket returns, so the callback must copy what it
        // keeps.
        hooks_->OnPacket(frame, container_->GetFrameSize());
        free(frame);
    }
    // Partial acknowledgements go out when the clock went back, after a gap longer than
    // subPackTimeoutMs, or after 20 sub-packets, whichever comes first.
    if (now < lastPartialAck_ || elapsed(now, lastPartialAck_) > config_.subPackTimeoutMs ||
        sinceAck_ >= kPartialAckEvery) {
        if (container_ != nullptr) container_->PresentIndexes(&indexes);
        sendAcks(currentPack_, indexes);
        sinceAck_ = 0;
        lastPartialAck_ = now;
    }
}

void Engine::acknowledge(const Datagram &d)
{
    if (task_ == nullptr || task_->PackId() != d.packId) return;  // another packet's
    for (uint32_t i = 0; i < d.indexCount; ++i) {
        uint32_t index = d.IndexAt(i);
        // An out-of-range index stops reading the rest of that acknowledgement; the indexes before
        // it still count.
        if (index >= task_->SubCount()) break;
        task_->At(index).acknowledged = 1;
    }
    uint32_t count, acked;
    if (task_->CheckSendStatus(count, acked)) finishSend(kOk);
}

}  // namespace rudp
