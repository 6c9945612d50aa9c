#ifndef RDT_ENGINE_H
#define RDT_ENGINE_H

// One RDT channel as a state machine without clock, socket, thread or lock:
// Input(packet, now) for each packet of the channel, Update(now) for the
// send rounds (answers the next deadline), and packets out through
// EngineOutput. The RDT calls drive it under their own lock and write what
// it outputs after releasing that lock; tests drive it over a simulated
// link.
//
// Send side: a write is cut into DATA packets of at most 1280 bytes (a
// remainder stays staged until the next round or a flush); every packet stays
// in the send list until acknowledged; a round resends what is due and sends
// what the cubic window admits; acknowledgements clock out new packets.
// Receive side: DATA is acknowledged cumulatively (ACK2) or selectively
// (SACK2), or per packet for old peers, and kept in sequence order for reads.

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <list>
#include <map>
#include <vector>

#include "rdt_congestion.h"
#include "rdt_packet.h"

namespace rdt {

const uint64_t kNever = UINT64_MAX;
// Packets beyond the next one to read that the receiver keeps; later ones
// are dropped unacknowledged, so the peer sends them again.
const uint64_t kRecvWindow = kWindowCap;
const uint32_t kWatchdogOpen = 120;
const uint32_t kWatchdogClosing = 5;

class EngineOutput {
public:
    // One packet for the session channel. `item` marks a DATA or FIN of the
    // send list, whose failed write ends the channel.
    virtual void Output(const uint8_t *packet, size_t size, bool item) = 0;

protected:
    ~EngineOutput() = default;
};

struct EngineConfig {
    bool debugNoTimeout = false;  // the "notimeout" marker: no watchdog count-down
    // Benchmark test build only: a resend restarts the cubic epoch at most
    // once per smoothed round trip.
    bool epochOncePerRtt = false;
};

struct EngineStats {
    uint64_t dataSent = 0;   // first sends
    uint64_t resent = 0;     // sends of an item sent before
    uint64_t epochs = 0;     // congestion epochs started by resends
    uint64_t malformed = 0;  // packets dropped by their fields
    uint64_t beyondWindow = 0;
    uint64_t duplicates = 0;  // DATA already held or read
    uint64_t ack2Out = 0;
    uint64_t sack2Out = 0;
};

// What the channel's calls and the session layer see of it.
struct ChannelState {
    bool established = false;
    bool allowWrite = false;
    bool closing = false;  // RDT_Destroy began
    bool stop = false;
    bool finished = false;
    bool closed = false;  // channel state 3: later packets are dropped
    bool peerAborted = false;
    bool localAbort = false;
    bool peerExit = false;
    bool finReceived = false;  // reads end with -10009 once drained
    bool sendFailed = false;
    bool roundsEnded = false;  // the send thread's loop is over
    bool heartbeatReceived = false;
    bool heartbeatAcked = false;
    bool remoteIndexKnown = false;
    uint8_t remoteIndex = 0;
    uint8_t peerVersion = 0;
    uint8_t finBits = 0;  // bit 0 FIN received, bit 1 own FIN acknowledged
    uint32_t watchdog = 0;
    int lastError = 0;
};

class Engine {
public:
    Engine(uint8_t specificId, EngineOutput *out, const EngineConfig &config = EngineConfig());
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    uint8_t specificId() const { return specificId_; }
    const ChannelState &state() const { return st_; }
    const EngineStats &stats() const { return stats_; }

    // A heartbeat with this index is taken for a leftover of the record's
    // previous channel on the same session and teaches nothing.
    void SetLeftoverIndex(uint8_t index);
    // Channels in use share the window floor.
    void SetChannelShare(uint32_t channels) { share_ = channels ? channels : 1; }
    uint32_t channelShare() const { return share_; }
    void SetMaxPendingAcks(int n) { maxPending_ = n; }

    // A packet matched to this channel (mark checked, head decoded).
    void Input(const Head &h, const uint8_t *packet, size_t size, uint64_t nowUs);
    // The session's receive socket went idle: pending acknowledgements out.
    void Idle();
    void SessionError(int code) { st_.lastError = code; }
    void WriteFailed(int code);

    // Runs a send round when one is due; the next deadline, kNever once the
    // rounds are over, or at once when they should end.
    uint64_t Update(uint64_t nowUs);
    // When the driver must look again (0: now).
    uint64_t NextDeadline() const;
    bool RoundsShouldEnd() const;

    // Both heartbeats went through (or, for an old session, any packet came).
    bool HandshakeDone(bool anyPacketEnough) const;
    void Establish(uint64_t nowUs);

    void Write(const uint8_t *data, size_t n, uint64_t nowUs);
    void Flush(uint64_t nowUs);
    void WriteUrgent(const uint8_t *data, size_t n, uint64_t nowUs);
    void SetClosing();
    // Stops writes and queues the FIN behind the data.
    void QueueFin(uint64_t nowUs);
    void Abort();
    void SendQuit() { control(kQuit); }
    void SendExit() { control(kExit); }
    void Stop() { st_.stop = true; }

    size_t Read(uint8_t *buf, size_t size);
    bool NothingToRead() const { return ready_.empty(); }

    uint32_t sendListBytes() const { return sendListBytes_; }
    uint32_t listCount() const { return static_cast<uint32_t>(sendList_.size()); }
    uint32_t recvQueueBytes() const { return recvQueueBytes_; }
    uint16_t window() const { return cubic_.window; }
    const Rtt &rtt() const { return rtt_; }
    uint32_t nextWaitMs() const { return nextWaitMs_; }

private:
    struct Item {
        uint64_t seq;  // linear; kFinSeq for the FIN
        uint8_t type;
        bool sent = false;
        uint8_t mark = 0;  // fast retransmit: 1 marked, 2 marked and resent
        uint16_t windowAtSend = 0;
        uint64_t sentUs = 0;
        std::vector<uint8_t> payload;
    };
    using ItemIt = std::list<Item>::iterator;

    void emit(const Head &h, const uint8_t *payload, size_t n, bool item);
    void control(uint8_t type);
    void echo(const Head &h, uint8_t type, uint8_t index);
    void exitStep();

    // Send side.
    void moveStaged(uint64_t nowUs, bool urgent = false);
    void tailAdd(Item item, uint64_t nowUs);
    void send(ItemIt it, uint64_t nowUs);
    bool sendNextUnsent(uint64_t nowUs);
    void remove(ItemIt it);
    void removeFin();
    void checkSendQueue(uint64_t nowUs);
    void lowerWait(uint32_t ms);
    void clockOut(ItemIt acked, uint32_t k, uint64_t nowUs);
    void onAck(const Head &h, uint64_t a, uint64_t nowUs);
    void onAck2(uint64_t a, uint64_t nowUs);
    void onSack2(const uint8_t *packet, size_t size, uint64_t nowUs);
    void sample(const Item &item, uint64_t nowUs);

    // Receive side.
    void onData(const Head &h, const uint8_t *packet, size_t size);
    void acknowledge(uint64_t seq);
    void sendAck2();
    void sendSack2();
    void store(uint64_t seq, const uint8_t *payload, size_t n);

    uint8_t specificId_;
    EngineOutput *out_;
    EngineConfig config_;
    ChannelState st_;
    EngineStats stats_;
    bool leftoverValid_ = false;
    uint8_t leftoverIndex_ = 0;
    uint32_t share_ = 1;
    int maxPending_ = 0;

    // Send side.
    std::list<Item> sendList_;
    ItemIt cursor_;  // last item sent for the first time; end() when none
    uint64_t nextSendSeq_ = 0;
    std::vector<uint8_t> stage_;
    uint32_t sendListBytes_ = 0;
    uint64_t bytesAcked_ = 0;
    Cubic cubic_;
    Rtt rtt_;
    uint64_t lastEpochUs_ = 0;
    uint32_t nextWaitMs_ = 1000;
    uint64_t roundEndUs_ = 0;
    uint64_t nextRoundUs_ = 0;

    // Receive side: packets in order from nextRead_, then those beyond a gap.
    uint64_t nextRead_ = 0;
    std::deque<std::vector<uint8_t>> ready_;
    size_t frontOffset_ = 0;
    std::map<uint64_t, std::vector<uint8_t>> beyond_;
    uint32_t recvQueueBytes_ = 0;
    uint64_t bytesReceived_ = 0;

    // Acknowledgement state.
    bool haveInOrder_ = false;
    uint64_t lastInOrder_ = 0;
    uint64_t nextExpected_ = 0;
    int pending_ = 0;
    bool runActive_ = false;
    int runCount_ = 0;
    uint64_t runStart_ = 0;
    uint64_t runEnd_ = 0;
};

}  // namespace rdt

#endif
