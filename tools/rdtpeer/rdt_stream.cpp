/*
 * Makes and checks a byte stream that can be rebuilt from a seed. Any byte of the pattern comes
 * from its 8-byte word alone, so each offset can be computed on its own. Source writes the pattern
 * at its running byte count, and Sink rebuilds the expected bytes at its own count, so the write
 * and read sizes need not match. Echo sends back what it reads.
 */
#include "rdt_stream.h"

#include <string.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "rdt_api.h"

namespace rdtpeer {

namespace {

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

}  // namespace

uint8_t PatternByte(uint64_t seed, uint64_t offset)
{
    // Example: offset 13 takes word 1 (13 / 8) and its byte 5, bits 40..47 of the mixed word.
    return static_cast<uint8_t>(Mix(seed ^ (offset / 8 * 0x2545F4914F6CDD1Dull)) >> (offset % 8 * 8));
}

void FillPattern(uint64_t seed, uint64_t offset, uint8_t *out, size_t n)
{
    size_t i = 0;
    while (i < n) {
        uint64_t at = offset + i;
        uint64_t word = Mix(seed ^ (at / 8 * 0x2545F4914F6CDD1Dull));
        // Only the first word may start part-way, at byte at % 8. Every later word starts at byte
        // 0.
        for (unsigned b = static_cast<unsigned>(at % 8); b < 8 && i < n; ++b, ++i)
            out[i] = static_cast<uint8_t>(word >> (b * 8));
    }
}

StreamResult Source(int rdtId, uint64_t seed, uint64_t total, size_t maxWrite, uint64_t sizeSeed,
                    const std::function<bool()> &more)
{
    StreamResult res;
    std::mt19937_64 rng(sizeSeed);
    std::vector<uint8_t> buf(maxWrite);
    while (res.bytes < total && (!more || more())) {
        // Example: with 10 bytes left, a draw of 300 writes 10.
        size_t n = 1 + rng() % maxWrite;
        if (n > total - res.bytes) n = static_cast<size_t>(total - res.bytes);
        if (seed) FillPattern(seed, res.bytes, buf.data(), n);
        int rc = RDT_Write(rdtId, reinterpret_cast<const char *>(buf.data()), static_cast<int>(n));
        // On a full buffer it waits 1 ms and draws a new size. Nothing is counted, so the next
        // fill starts again at the same offset.
        if (rc == RDT_ER_SEND_BUFFER_FULL) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (rc < 0) {
            res.endCode = rc;
            res.error = "write answered " + std::to_string(rc) + " after " + std::to_string(res.bytes) + " bytes";
            return res;
        }
        // A short write counts only rc, so the next write picks up the pattern at the first byte
        // not taken.
        res.bytes += static_cast<uint64_t>(rc);
    }
    return res;
}

StreamResult Sink(int rdtId, uint64_t seed, size_t maxRead, int timeoutMs, uint64_t sizeSeed, int idleTimeouts,
                  const std::function<void(uint64_t)> &progress)
{
    StreamResult res;
    std::mt19937_64 rng(sizeSeed);
    std::vector<uint8_t> buf(maxRead), expect(maxRead);
    int idle = 0;
    for (;;) {
        size_t want = 1 + rng() % maxRead;
        int rc = RDT_Read(rdtId, reinterpret_cast<char *>(buf.data()), static_cast<int>(want), timeoutMs);
        if (rc == RDT_ER_TIMEOUT) {
            // Any data resets idle, so only idleTimeouts time-outs in a row end the sink.
            if (++idle >= idleTimeouts) {
                res.endCode = rc;
                res.error = "no data for " + std::to_string(idle) + " reads";
                return res;
            }
            continue;
        }
        if (rc < 0) {
            res.endCode = rc;
            return res;
        }
        idle = 0;
        if (static_cast<size_t>(rc) > want) {
            res.intact = false;
            res.error = "read answered more than asked";
            return res;
        }
        if (seed) FillPattern(seed, res.bytes, expect.data(), static_cast<size_t>(rc));
        // The scan finds the first differing byte in this read, and memcmp has shown that one
        // exists. The bytes are counted before the sink returns.
        if (seed && memcmp(buf.data(), expect.data(), static_cast<size_t>(rc)) != 0) {
            int i = 0;
            while (buf[i] == expect[i]) ++i;
            res.intact = false;
            res.error = "byte " + std::to_string(res.bytes + static_cast<uint64_t>(i)) + " differs";
        }
        res.bytes += static_cast<uint64_t>(rc);
        if (!res.intact) return res;
        if (progress) progress(res.bytes);
    }
}

StreamResult Echo(int rdtId, size_t maxRead, int timeoutMs, int idleTimeouts)
{
    StreamResult res;
    std::vector<char> buf(maxRead);
    int idle = 0;
    for (;;) {
        int rc = RDT_Read(rdtId, buf.data(), static_cast<int>(maxRead), timeoutMs);
        // The time-out that reaches idleTimeouts falls through as an error, so it ends the echo
        // with the time-out code.
        if (rc == RDT_ER_TIMEOUT && ++idle < idleTimeouts) continue;
        if (rc < 0) {
            res.endCode = rc;
            return res;
        }
        idle = 0;
        // Keeps writing until the whole read has gone back. Any negative answer ends the echo.
        for (int off = 0; off < rc;) {
            int w = RDT_Write(rdtId, buf.data() + off, rc - off);
            if (w < 0) {
                res.endCode = w;
                res.error = "echo write answered " + std::to_string(w);
                return res;
            }
            off += w;
        }
        res.bytes += static_cast<uint64_t>(rc);
    }
}

}  // namespace rdtpeer
