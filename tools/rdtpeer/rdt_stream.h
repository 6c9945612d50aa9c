#ifndef RDTPEER_RDT_STREAM_H
#define RDTPEER_RDT_STREAM_H

// Both ends of a checked RDT byte stream over the RDT calls: a source writes
// a seeded byte pattern in random write sizes, a sink reads in random sizes
// and checks every byte, an echo sends back what it reads. The same pieces
// serve the in-process fixture and a peer process over a real session.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace rdtpeer {

// Byte `offset` of the pattern of `seed`.
uint8_t PatternByte(uint64_t seed, uint64_t offset);
void FillPattern(uint64_t seed, uint64_t offset, uint8_t *out, size_t n);

struct StreamResult {
    uint64_t bytes = 0;  // written or read
    int endCode = 0;     // the call's answer that ended the loop (0: all written)
    bool intact = true;  // every byte read matched the pattern
    std::string error;   // what went wrong, empty when nothing did
};

// Seed 0 (benchmarks): zero bytes written, nothing checked.

// Writes `total` bytes, each write 1..maxWrite bytes (sizes from sizeSeed);
// a full send buffer (-10017) is tried again after a short pause. When
// given, `more` is asked before each write and ends the loop (endCode 0)
// by answering false.
StreamResult Source(int rdtId, uint64_t seed, uint64_t total, size_t maxWrite, uint64_t sizeSeed,
                    const std::function<bool()> &more = {});

// Reads in sizes 1..maxRead until a read answers an error other than a
// time-out, or until `idleTimeouts` time-outs of timeoutMs in a row.
// `progress`, when given, hears the running byte count after each read.
StreamResult Sink(int rdtId, uint64_t seed, size_t maxRead, int timeoutMs, uint64_t sizeSeed, int idleTimeouts,
                  const std::function<void(uint64_t)> &progress = {});

// Sends back everything it reads, until a read or a write fails.
StreamResult Echo(int rdtId, size_t maxRead, int timeoutMs, int idleTimeouts);

}  // namespace rdtpeer

#endif
