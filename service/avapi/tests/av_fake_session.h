#ifndef AV_FAKE_SESSION_H
#define AV_FAKE_SESSION_H

// An in-process stand-in for kestrix sessions: sessions come in pairs (2k is
// the client end, 2k + 1 the device end); a write on one end is delivered on
// a thread of its own to the other end's channel callback, under the session
// lock, as kestrix's receive thread does. A filter sees every datagram and
// may drop, inspect or duplicate it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "av_session_port.h"

namespace avfake {

constexpr int kSessions = 32;

// Answers true to drop the datagram. from: writing session id.
using Filter = std::function<bool(int from, uint8_t channel, std::vector<uint8_t> &dgram)>;

struct Report {
    int sid;
    int code;
    std::string function;
};

void install(int mode = 2, int remote_protocol = 9, uint32_t peer_version = 0x02010003u);
void uninstall();  // waits until the delivery thread has stopped

void set_filter(Filter f);
// Uniform random loss in both directions, seeded for repeatability.
void set_loss(double probability, uint32_t seed);
void set_remote_protocol(int version);
// A datagram written on session 'from' outside any AV call (raw peer).
int inject(int from, uint8_t channel, const std::vector<uint8_t> &dgram);
// The peer of sid closes (-22) or the session times out (-23): the session
// now answers that code, and its channels' receive callbacks hear it.
void end_session(int sid, int code);
// ZOLT_Session_Close on sid: close callbacks with reason 2.
void close_session(int sid);
// Waits until every queued datagram has been delivered.
void drain();
// Datagrams written and not yet delivered.
size_t queued();
std::vector<Report> reports();
bool channel_on(int sid, uint8_t channel);
uint64_t delivered();

}  // namespace avfake

#endif
