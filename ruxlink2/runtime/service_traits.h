#ifndef RUXLINK2_RUNTIME_SERVICE_TRAITS_H
#define RUXLINK2_RUNTIME_SERVICE_TRAITS_H

// The services around the stream (relay, hole punching, media push) run the
// same logic in both transport generations; what differs is gathered here and
// handed to them through their library.

#include <stdint.h>

namespace RUX2 {

struct ServiceTraits {
    // relay channels and forwarding
    uint32_t (*channelId)(const char *name);  // DEK hash with the generation's right shift
    int relayRegistrations;                   // registrations per opened channel
    int relayIntervalMs;                      // between two registration passes
    int relayEntryLife;                       // upkeep passes a forwarding entry lives unrefreshed
    bool thirdSenderTakesSideA;               // else a third sender replaces side B
    // hole punching
    unsigned long p2pTimeoutMs;  // channel time-out at construction
    int p2pPassMs;               // timer pass period
    int p2pKeepaliveEvery;       // keep-alive on every n-th pass once connected
    int p2pGuessLow;             // port offsets guessed, low..high
    int p2pGuessHigh;
    int p2pGuessRounds;
    // The first generation's client: a second stored introduction and a port
    // delta, guesses in pairs (port bytes moved as stored, then the port) with
    // short pauses, guessing only when the same-network byte is 0.
    bool p2pFirstGen;
    // media push
    int audioLimit;  // queued audio frames per source at construction
    // The first generation's send cycle: signed source ids, one pass per
    // family that empties each queue as far as the stream takes it, and a
    // blocked audio or video pass reported to the stream sink.
    bool mediaFirstGen;
};

}  // namespace RUX2

#endif
