/*
 * Plays the answering end of the reliable-UDP protocol in tests, keeping one Session per peer key.
 * Input strips the optional nrut head and relay head, parses the datagram, and either answers a
 * new-session request or routes the datagram to its session. Sub-packets are reassembled in a
 * CFrameContainer and acknowledged, acks advance the single Outgoing packet, and closes are
 * answered. Completed packets are queued, and startNext splits the front one into sub-packets,
 * which Update sends and resends along with heartbeats before returning its next deadline. ticket_
 * and nextPack_ are shared by every session, and Options::mode switches in the misbehaviours.
 */
#include "rudp_answerer.h"

#include <string.h>

#include <algorithm>

#include "byte_io.h"
#include "nrut_head.h"
#include "rudp_datagram.h"

namespace rudppeer {

namespace {

// Partial acknowledgements go out once this many sub-packets of the current pack have arrived
// since the last ack or since the pack was started.
const uint32_t kPartialEvery = 20;
const char kRelayMagic[4] = {'T', 'U', 'R', 'N'};

}  // namespace

bool ParseMode(const std::string &name, Mode *mode)
{
    static const std::pair<const char *, Mode> names[] = {
        {"echo", Mode::Echo},   {"silent", Mode::Silent},     {"wrongnonce", Mode::WrongNonce},
        {"error", Mode::Error}, {"noacks", Mode::NoAcks},     {"reversed", Mode::Reversed},
        {"stale", Mode::Stale}, {"otherack", Mode::OtherAck}, {"hugecount", Mode::HugeCount},
        {"short", Mode::Short}, {"overlong", Mode::Overlong}, {"peerclose", Mode::PeerClose},
        {"quiet", Mode::Quiet}, {"sink", Mode::Sink},
    };
    for (const auto &n : names) {
        if (name == n.first) {
            *mode = n.second;
            return true;
        }
    }
    return false;
}

Answerer::Answerer(const Options &options, Output output, uint64_t seed, Log log)
    : options_(options), output_(std::move(output)), log_(std::move(log)), rng_(seed),
      ticket_(static_cast<uint32_t>(rng_())), nextPack_(static_cast<uint32_t>(rng_()))
{
    if (options_.fixedFirstTicket) ticket_ = options_.firstTicket;
}

Answerer::~Answerer() = default;

void Answerer::log(const std::string &line)
{
    if (log_) log_(line);
}

void Answerer::send(Session &s, std::vector<uint8_t> datagram)
{
    // The relay head is relayHead zero bytes with the magic in its first four; a head shorter than
    // four, say 2, gets only the magic's first two bytes.
    if (options_.relayHead > 0) {
        std::vector<uint8_t> headed(options_.relayHead, 0);
        memcpy(headed.data(), kRelayMagic, std::min<size_t>(4, headed.size()));
        headed.insert(headed.end(), datagram.begin(), datagram.end());
        datagram.swap(headed);
    }
    output_(s.key, datagram.data(), datagram.size());
}

std::vector<uint8_t> Answerer::build(Session &s, uint32_t command, uint32_t word)
{
    // Heartbeats and commands numbered from RUDP_CLOSE up get a 32-byte datagram, the rest 36.
    std::vector<uint8_t> d(command == RUDP_HEARTBEAT || command >= RUDP_CLOSE ? 32 : 36, 0);
    CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
    b.ticket = ticket_++;
    b.sessionId = s.id;
    b.nonce = word;
    switch (command) {
    case RUDP_NEW_SESSION_ANSWER:
        b.CreateNewSession();  // the layout of a request, then made an answer
        // The request layout is then patched in place: the session id goes at byte 8 and the
        // answer command at byte 28.
        cms::store_le32(d.data() + 8, s.id);
        cms::store_le32(d.data() + 28, RUDP_NEW_SESSION_ANSWER);
        break;
    case RUDP_HEARTBEAT: b.CreateSessionHeartBeat(); break;
    case RUDP_ERROR: b.CreateError(word); break;
    case RUDP_CLOSE: b.CreateClose(); break;
    default: b.CreateCloseAck(); break;
    }
    return d;
}

std::vector<uint8_t> Answerer::subPack(Session &s, uint32_t packId, uint32_t index, uint32_t count, const uint8_t *data,
                                       uint32_t length, uint32_t ticket)
{
    std::vector<uint8_t> d(rudp::kSubHeadSize + length);
    CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
    b.ticket = ticket;
    b.sessionId = s.id;
    b.CreateSubPack(packId, index, count, length, data);
    return d;
}

void Answerer::ack(Session &s, uint32_t packId, const std::vector<uint32_t> &indexes)
{
    if (options_.mode == Mode::NoAcks) return;
    // OtherAck flips bits of the pack id, so the peer receives acks for an id other than the one
    // it sent.
    if (options_.mode == Mode::OtherAck) packId ^= 0x5A5A5A5Au;
    size_t at = 0;
    // The do-while sends at least one ack even for an empty index list, and splits longer lists
    // into chunks of kMaxAckIndexes; for example, 2.5 times that many indexes make three
    // datagrams.
    do {
        size_t n = std::min<size_t>(indexes.size() - at, rudp::kMaxAckIndexes);
        std::vector<uint8_t> d(rudp::kAckHeadSize + 4 * n, 0);
        CRudpPackBuilder b(d.data(), static_cast<int>(d.size()));
        b.ticket = ticket_++;
        b.sessionId = s.id;
        b.CreatePackAck(packId, static_cast<uint32_t>(n), indexes.empty() ? nullptr : indexes.data() + at);
        send(s, std::move(d));
        at += n;
    } while (at < indexes.size());
}

// startNext calls this just before each packet is split; injected is set after the switch, so only
// Stale repeats for every packet while the other modes fire once per session.
void Answerer::inject(Session &s)
{
    std::vector<uint8_t> junk(2500, 'J');
    switch (options_.mode) {
    case Mode::Stale:
        if (s.sentOne) {
            // A new pack id whose ticket is older than the last packet's.
            send(s,
                 subPack(s, nextPack_++, 0, 1, reinterpret_cast<const uint8_t *>("STALE"), 5, s.firstTicketOfLast - 1));
        }
        break;
    case Mode::HugeCount:
        if (!s.injected) send(s, subPack(s, nextPack_++, 0, 0x7FFFFFFFu, junk.data(), 100, ticket_++));
        break;
    case Mode::Overlong:
        if (!s.injected) send(s, subPack(s, nextPack_++, 0, 1, junk.data(), 2500, ticket_++));
        break;
    case Mode::Short:
        if (!s.injected) {
            std::vector<uint8_t> full = subPack(s, nextPack_++, 0, 1, junk.data(), 1320, ticket_++);
            for (size_t cut : {size_t(20), size_t(31), size_t(40), size_t(47), size_t(148)})
                send(s, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(cut)));
            std::vector<uint8_t> ackShort = build(s, RUDP_ERROR, 1);
            ackShort.resize(33);  // an error datagram without its code
            send(s, ackShort);
        }
        break;
    default: break;
    }
    s.injected = true;
}

void Answerer::startNext(Session &s, uint64_t now)
{
    // Only one packet is in flight per session, and nothing new starts once the session has ended
    // or is closing.
    if (s.out != nullptr || s.queue.empty() || s.ended || s.closing) return;
    std::vector<uint8_t> packet = std::move(s.queue.front());
    s.queue.pop_front();
    inject(s);
    std::unique_ptr<Outgoing> out(new Outgoing());
    out->packId = nextPack_++;
    uint32_t count = rudp::SubCountFor(packet.size());
    // Recorded before the sub-packets take their tickets, so Stale can later send a ticket just
    // below the first one of the previous packet.
    s.firstTicketOfLast = ticket_;
    // Tickets are fixed when the sub-packets are built, so every resend in Update repeats the same
    // ticket; all pieces but the last carry kSubData bytes and the last carries the remainder.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t piece =
            i + 1 < count ? rudp::kSubData : static_cast<uint32_t>(packet.size()) - rudp::kSubData * (count - 1);
        out->subs.push_back(subPack(s, out->packId, i, count, packet.data() + static_cast<size_t>(rudp::kSubData) * i,
                                    piece, ticket_++));
    }
    // sentAt 0 marks a sub-packet never sent, so the next Update sends all of them.
    out->acked.assign(count, false);
    out->sentAt.assign(count, 0);
    s.out = std::move(out);
    s.sentOne = true;
    (void)now;
}

void Answerer::onSubPack(Session &s, uint32_t ticket, uint32_t packId, uint32_t index, uint32_t count,
                         const uint8_t *raw, uint32_t dataLength, uint64_t now)
{
    (void)ticket;
    // A sub count of zero or above 100000, or an index past the count, is dropped silently.
    if (count == 0 || index >= count || count > 100000) return;
    // A sub-packet of one of the last 16 completed packs means the peer is still resending, so
    // every index is acknowledged again.
    if (std::find(s.done.begin(), s.done.end(), packId) != s.done.end()) {
        std::vector<uint32_t> all(count);
        for (uint32_t i = 0; i < count; ++i) all[i] = i;
        ack(s, packId, all);  // our whole acknowledgement was lost
        return;
    }
    // A different pack id or sub count replaces the container, discarding any partly received
    // pack.
    if (packId != s.curPack || s.box == nullptr || s.box->SubCount() != count) {
        s.box.reset(new CFrameContainer(count));
        s.curPack = packId;
        s.sinceAck = 0;
    }
    // The container is given a heap copy of the whole sub-packet, head included, because raw
    // points into the caller's buffer.
    uint8_t *copy = static_cast<uint8_t *>(malloc(rudp::kSubHeadSize + dataLength));
    memcpy(copy, raw, rudp::kSubHeadSize + dataLength);
    s.box->InsertSubPack(index, copy);
    std::vector<uint32_t> present;
    if (s.box->CheckPack()) {
        s.box->PresentIndexes(&present);
        uint8_t *frame = s.box->GetFrame();
        uint32_t size = s.box->GetFrameSize();
        ++counters_.delivered;
        log("delivered len=" + std::to_string(size));
        // Error mode answers the first completed packet with two error datagrams instead of an
        // ack, and returns without recording the pack as done.
        if (options_.mode == Mode::Error && !s.errorSent) {
            s.errorSent = true;
            send(s, build(s, RUDP_ERROR, 2));  // not the ending code: ignored
            send(s, build(s, RUDP_ERROR, 1));
            free(frame);
            return;
        }
        ack(s, packId, present);
        s.done.push_back(packId);
        if (s.done.size() > 16) s.done.pop_front();
        s.box.reset();
        s.curPack = 0xFFFFFFFFu;
        // The frame is freed after this branch, so a deliver_ callback that keeps the data must
        // copy it; the echoing modes copy it into the queue.
        if (options_.mode == Mode::App) {
            if (deliver_) deliver_(s.key, frame, size);
        } else if (options_.mode == Mode::PeerClose) {
            s.closing = true;
            send(s, build(s, RUDP_CLOSE));
        } else if (options_.mode != Mode::NoAcks && options_.mode != Mode::Quiet && options_.mode != Mode::Sink) {
            s.queue.emplace_back(frame, frame + size);
            startNext(s, now);
        }
        free(frame);
        return;
    }
    if (++s.sinceAck >= kPartialEvery) {
        s.box->PresentIndexes(&present);
        ack(s, packId, present);
        s.sinceAck = 0;
    }
}

void Answerer::Input(uint64_t from, const uint8_t *data, size_t length, uint64_t now)
{
    // With nrut on, every datagram must carry that head: a request gets a fresh token pair for its
    // sender, replacing any earlier one, and other traffic passes only with the sender's current
    // tokens.
    if (options_.nrut) {
        zentoa::NrutHead h;
        if (zentoa::NrutDecode(data, length, h) != 0) {
            ++counters_.unheaded;
            log("unheaded");
            return;
        }
        if (h.command == zentoa::kNrutRequest) {
            char id[16];
            zentoa::NrutRequestId(data, length, zentoa::NrutRelayKey(), id);
            ++counters_.relayRequests;
            log("nrutreq id=" + std::string(id) + " nonce=" + std::to_string(h.nonce));
            auto &tokens = nrutTokens_[from];
            tokens = {static_cast<uint32_t>(rng_()), static_cast<uint32_t>(rng_())};
            uint8_t answer[zentoa::kNrutHeadSize];
            zentoa::NrutEncodeAnswer(answer, tokens.first, tokens.second);
            output_(from, answer, sizeof answer);
            return;
        }
        auto it = nrutTokens_.find(from);
        if (h.command != zentoa::kNrutTraffic || it == nrutTokens_.end() ||
            it->second != std::make_pair(h.token1, h.token2)) {
            log("badtoken");
            return;
        }
        data += zentoa::kNrutHeadSize;
        length -= zentoa::kNrutHeadSize;
    }
    if (options_.relayHead > 0) {
        // Under a relay head, a bare request is answered with a 32-byte control datagram: the text
        // followed by zero bytes.
        if (length >= 8 && memcmp(data, "RELAYREQ", 8) == 0) {
            ++counters_.relayRequests;
            log("relayreq");
            static const char control[32] = "RELAYCTL";
            output_(from, reinterpret_cast<const uint8_t *>(control), sizeof control);
            return;
        }
        if (length < options_.relayHead || memcmp(data, kRelayMagic, 4) != 0) {
            ++counters_.unheaded;
            log("unheaded");
            return;
        }
        data += options_.relayHead;
        length -= options_.relayHead;
    }
    rudp::Datagram d;
    if (rudp::Parse(data, length, &d) != 0) {
        ++counters_.malformed;
        return;
    }
    if (d.command == RUDP_NEW_SESSION) {
        counters_.requests.push_back(now);
        counters_.nonces.push_back(d.nonce);
        log("request nonce=" + std::to_string(d.nonce));
        if (options_.mode == Mode::Silent) return;
        Session &s = sessions_[from];
        // A repeated request with the same nonce to a live session keeps its id and only resends
        // the answer; a new nonce, or an ended session, starts the session over.
        if (s.id == 0 || s.nonce != d.nonce || s.ended) {
            s = Session();
            s.key = from;
            // Drawn again until the id is neither 0, which marks no session here, nor
            // rudp::kNoSession.
            do {
                s.id = static_cast<uint32_t>(rng_());
            } while (s.id == 0 || s.id == rudp::kNoSession);
            s.nonce = d.nonce;
            s.lastHeartbeat = now;
        }
        send(s, build(s, RUDP_NEW_SESSION_ANSWER, options_.mode == Mode::WrongNonce ? d.nonce + 1 : d.nonce));
        log("answer id=" + std::to_string(s.id));
        return;
    }
    auto it = sessions_.find(from);
    // Datagrams from unknown peers, for another session id, or for an ended session are ignored
    // without counting.
    if (it == sessions_.end() || it->second.id != d.sessionId || it->second.ended) return;
    Session &s = it->second;
    bool quiet = options_.mode == Mode::Quiet;
    switch (d.command) {
    case RUDP_SUB_PACK:
        if (!quiet) onSubPack(s, d.ticket, d.packId, d.subIndex, d.subCount, data, d.dataLength, now);
        break;
    case RUDP_PACK_ACK:
        // Acks for any other pack id, and indexes past the count, change nothing; once every
        // sub-packet is acked, the next queued packet starts.
        if (s.out != nullptr && d.packId == s.out->packId) {
            for (uint32_t i = 0; i < d.indexCount; ++i) {
                uint32_t index = d.IndexAt(i);
                if (index < s.out->acked.size()) s.out->acked[index] = true;
            }
            if (std::all_of(s.out->acked.begin(), s.out->acked.end(), [](bool b) { return b; })) {
                s.out.reset();
                startNext(s, now);
            }
        }
        break;
    case RUDP_HEARTBEAT: ++counters_.heartbeats; break;
    case RUDP_CLOSE:
        ++counters_.closes;
        log("close");
        if (!quiet) send(s, build(s, RUDP_CLOSE_ACK));
        if (options_.mode == Mode::App) s.ended = true;
        break;
    case RUDP_CLOSE_ACK:
        ++counters_.closeAcks;
        log("closeack");
        // closeAcks counts across all sessions, so the third acknowledgement received anywhere
        // ends a closing session with error 1.
        if (s.closing && counters_.closeAcks >= 3) {
            send(s, build(s, RUDP_ERROR, 1));
            s.ended = true;
        }
        break;
    default: break;
    }
}

// The packet goes behind any echoes already queued, and startNext begins it only when no packet is
// in flight.
bool Answerer::Send(uint64_t to, const uint8_t *data, size_t length, uint64_t now)
{
    auto it = sessions_.find(to);
    if (it == sessions_.end() || it->second.ended) return false;
    it->second.queue.emplace_back(data, data + length);
    startNext(it->second, now);
    return true;
}

uint64_t Answerer::Update(uint64_t now)
{
    uint64_t next = UINT64_MAX;
    for (auto &entry : sessions_) {
        Session &s = entry.second;
        if (s.ended || options_.mode == Mode::Quiet) continue;
        if (now - s.lastHeartbeat >= options_.heartbeatMs) {
            send(s, build(s, RUDP_HEARTBEAT));
            s.lastHeartbeat = now;
        }
        // next becomes the earliest of every session's heartbeat and resend deadlines; for
        // example, a heartbeat due at 10000 and a sub sent at 9800 with resendMs 500 give 10000.
        next = std::min<uint64_t>(next, s.lastHeartbeat + options_.heartbeatMs);
        if (s.out == nullptr) continue;
        std::vector<uint32_t> order(s.out->subs.size());
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        if (options_.mode == Mode::Reversed) std::reverse(order.begin(), order.end());
        for (uint32_t i : order) {
            if (s.out->acked[i]) continue;
            // Unacked sub-packets sent less than resendMs ago wait; the rest are sent or resent.
            if (s.out->sentAt[i] != 0 && now - s.out->sentAt[i] < options_.resendMs) {
                next = std::min<uint64_t>(next, s.out->sentAt[i] + options_.resendMs);
                continue;
            }
            send(s, s.out->subs[i]);
            s.out->sentAt[i] = now > 0 ? now : 1;
            next = std::min<uint64_t>(next, s.out->sentAt[i] + options_.resendMs);
        }
    }
    return next;
}

}  // namespace rudppeer
