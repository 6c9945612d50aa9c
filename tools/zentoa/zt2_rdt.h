#ifndef ZT2_RDT_H
#define ZT2_RDT_H

// Both ways of one RDT channel of a session, for the client and device
// programs: a thread writes `bytes` of the pattern of `seedOut` while
// `bytes` of the pattern of `seedIn` are read and checked byte by byte. The
// two ends run it with their seeds swapped.

#include <stdint.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rdt_api.h"
#include "rdt_stream.h"

struct Zt2RdtResult {
    uint64_t sent = 0, got = 0;
    long long ms = 0;
    std::string error;  // empty when every byte went and came intact
};

// The channel both programs meet on (channel 0 keeps the session echo).
const unsigned char kZt2RdtChannel = 1;

inline Zt2RdtResult Zt2RdtExchange(int sid, uint64_t bytes, uint64_t seedOut, uint64_t seedIn, int limitMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now(), end = start + std::chrono::milliseconds(limitMs);
    Zt2RdtResult res;
    const int init = RDT_Initialize();
    if (init < 0 && init != RDT_ER_ALREADY_INITIALIZED) {
        res.error = "init " + std::to_string(init);
        return res;
    }
    const int id = RDT_Create(sid, limitMs, kZt2RdtChannel);
    if (id < 0) {
        res.error = "create " + std::to_string(id);
        return res;
    }
    rdtpeer::StreamResult wrote;
    std::thread writer([&] {
        wrote = rdtpeer::Source(id, seedOut, bytes, 65536, seedOut * 31 + 7, [&] { return Clock::now() < end; });
    });
    std::vector<uint8_t> buf(65536), expect(65536);
    while (res.got < bytes && res.error.empty()) {
        if (Clock::now() >= end) {
            res.error = "time limit";
            break;
        }
        const int r = RDT_Read(id, reinterpret_cast<char *>(buf.data()), (int)buf.size(), 200);
        if (r == RDT_ER_TIMEOUT) continue;
        if (r < 0 || (uint64_t)r > bytes - res.got) {
            res.error = "read " + std::to_string(r) + " at " + std::to_string(res.got);
            break;
        }
        rdtpeer::FillPattern(seedIn, res.got, expect.data(), (size_t)r);
        if (memcmp(buf.data(), expect.data(), (size_t)r) != 0) res.error = "content near " + std::to_string(res.got);
        res.got += (uint64_t)r;
    }
    writer.join();
    res.sent = wrote.bytes;
    if (res.error.empty() && wrote.bytes != bytes)
        res.error = wrote.error.empty() ? "write stopped at " + std::to_string(wrote.bytes) : wrote.error;
    // Destroy waits until what was written is acknowledged.
    const int d = RDT_Destroy(id);
    if (res.error.empty() && d < 0) res.error = "destroy " + std::to_string(d);
    res.ms = (long long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return res;
}

#endif
