#ifndef RDT_FAKE_SESSION_H
#define RDT_FAKE_SESSION_H

// The session layer RDT runs over in the fixture. Sessions come in pairs
// (ids 2k and 2k+1 are the two ends of one session); what one end writes on
// a channel reaches the other end's channel through a delivery thread, over
// netmover's LinkModel (one per direction) and a test script that may drop
// or hold packets. Callbacks are made with the session lock held, as the
// library's packet handler makes them.
//
// An end without RDT on a channel plays a scripted peer: what reaches it is
// kept in its inbox, and the test sends packets as that end with Send(). An
// auto peer answers heartbeats by itself, so a channel can be opened
// against it.

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "link_model.h"
#include "rdt_session_port.h"

namespace rdttest {

enum class Verdict { Pass, Drop, Hold };

struct Wire {
    int from = 0;
    uint8_t channel = 0;
    std::vector<uint8_t> bytes;  // in the log: the head and the first bytes after it
    size_t length = 0;
    uint8_t type() const { return bytes.size() > 4 ? bytes[4] : 0; }
    uint8_t index() const { return bytes.size() > 17 ? bytes[17] : 0; }
};

class FakeSessions {
public:
    static FakeSessions &Get();
    static const rdt::SessionPort *Port();
    // The same sessions with a wait for room that records its calls and
    // answers 1 at once.
    static const rdt::SessionPort *PortWaitingForRoom();

    // Fresh sessions (all connected) and links; starts the delivery thread.
    void Start(int pairs, const netmover::LinkSpec &link = netmover::LinkSpec(), uint64_t seed = 1);
    void Stop();

    // Decides for every packet written; null passes everything.
    void SetScript(std::function<Verdict(const Wire &)> script);
    // Held packets go out now, in the order they were written.
    void ReleaseHeld();
    size_t HeldCount();
    // The next `count` writes of sid answer 0 and send nothing.
    void AnswerZero(int sid, int count);
    // While closed, writes of sid wait at the gate.
    void GateWrites(int sid, bool closed);
    bool WaitWriteAtGate(int sid, int ms);

    // The alive task or the peer's close: state set, and every channel with a
    // receive callback gets (sid, ch, null, 0, code).
    void FailSession(int sid, int code);
    // The same error to one channel only.
    void DeliverError(int sid, uint8_t channel, int code);
    // This side closes the session: check answers -14, close callbacks (sid, ch, 2).
    void CloseSession(int sid);
    // A later session on the same id: its tag changes, it is connected again.
    void NewSession(int sid);
    void SetRemoteVersion(int sid, int version);

    void AutoPeer(int sid, uint8_t channel, uint8_t index);
    // The channel is on and keeps what reaches it, answering nothing.
    void Listen(int sid, uint8_t channel);
    // Writes a packet as sid would (through the script and the link).
    void Send(int sid, uint8_t channel, const std::vector<uint8_t> &packet);
    std::vector<std::vector<uint8_t>> TakeInbox(int sid, uint8_t channel);
    // Waits until the inbox of (sid, channel) holds a packet for which `want` holds.
    bool WaitInbox(int sid, uint8_t channel, const std::function<bool(const std::vector<uint8_t> &)> &want, int ms);

    // Every packet written (passed, dropped or held), in order, while the log
    // is kept; it keeps the first 28 bytes of each.
    void KeepLog(bool on);
    std::vector<Wire> Log();
    void ClearLog();
    // Calls the receive callback of (sid, channel) now, with the session lock held.
    void CallRecv(int sid, uint8_t channel, const uint8_t *data, int length, int status);
    bool HasRecvCallback(int sid, uint8_t channel);
    bool ChannelOn(int sid, uint8_t channel);
    // (sid, time-out) of every wait for room since Start.
    std::vector<std::pair<int, int>> Waits();

private:
    struct Channel {
        bool on = false;
        rdt::SessionRecvFn recv = nullptr;
        rdt::SessionIdleFn idle = nullptr;
        rdt::SessionCloseFn close = nullptr;
        int autoIndex = -1;
        std::vector<std::vector<uint8_t>> inbox;
    };
    struct Session {
        int status = 0;
        uint64_t tag = 1;
        int version = 0x11;
        Channel ch[32];
        int zeroLeft = 0;
        bool gateClosed = false;
        int atGate = 0;
    };

    static int PortWrite(int sid, const void *data, uint32_t length, unsigned char channel);
    // Writes one by one until one does not go: how many went, or the first
    // one's error.
    static int PortWriteMany(int sid, const uint8_t *const *packets, const uint32_t *lengths, int count,
                             unsigned char channel);
    static int PortCheck(int sid);
    static int PortVersion(int sid);
    static int PortOff(int sid, unsigned char channel);
    static int PortOn(int sid, unsigned char channel);
    template <class Fn>
    static int SetCallback(int sid, unsigned char channel, Fn Channel::*field, Fn fn);
    static int PortRecv(int sid, unsigned char channel, rdt::SessionRecvFn fn);
    static int PortIdle(int sid, unsigned char channel, rdt::SessionIdleFn fn);
    static int PortClose(int sid, unsigned char channel, rdt::SessionCloseFn fn);
    static void PortLock();
    static void PortUnlock();
    static uint64_t PortTag(int sid);
    static int PortWaitWritable(int sid, int timeoutUs);

    int write(int sid, const uint8_t *data, uint32_t length, uint8_t channel);
    void push(int from, uint8_t channel, const uint8_t *data, size_t n);
    void deliverLoop();
    void deliver(int to, uint8_t channel, const std::vector<uint8_t> &bytes);
    bool valid(int sid) const { return sid >= 0 && static_cast<size_t>(sid) < sessions_.size(); }

    std::recursive_mutex sessionLock_;  // the session lock: sessions_ and their channels
    std::vector<Session> sessions_;

    std::mutex mu_;  // links, script, held packets, log, gates, inboxes
    std::condition_variable cv_;
    std::vector<netmover::LinkModel> links_;  // by sending sid
    std::function<Verdict(const Wire &)> script_;
    std::vector<Wire> held_;
    std::vector<Wire> log_;
    std::vector<std::pair<int, int>> waits_;
    bool keepLog_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace rdttest

#endif
