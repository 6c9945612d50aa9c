#ifndef BENCH_RDT_INPROCESS_H
#define BENCH_RDT_INPROCESS_H

// RDT goodput of one channel over the in-process link (netmover's LinkModel,
// the same loss each way, 25 ms each way) on a virtual clock: two engines,
// the writer keeping the send list at the 1 MiB where RDT_Write blocks, the
// reader taking everything at once. The clock is virtual, so the host's load
// does not change the figures.

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "engine_sim.h"

namespace rdtbench {

struct InProcessRun {
    double mibps = 0;
    uint64_t resent = 0;
    uint64_t dataSent = 0;
    uint64_t epochs = 0;
    double meanWindow = 0;
};

inline InProcessRun MeasureInProcess(double loss, bool oncePerRtt, uint64_t seed, double seconds)
{
    netmover::LinkSpec link;
    link.delayMs = 25;
    link.loss = loss;
    link.queue = 100000;
    rdt::EngineConfig config;
    config.epochOncePerRtt = oncePerRtt;
    rdttest::EngineSim sim(link, seed, config);
    InProcessRun run;
    if (!sim.Handshake()) return run;
    rdt::Engine &a = *sim.a().engine;
    rdt::Engine &b = *sim.b().engine;
    std::vector<uint8_t> chunk(64 * 1024, 0x33), buf(256 * 1024);
    uint64_t read = 0, samples = 0;
    double windowSum = 0;
    uint64_t nextSample = sim.now();
    const uint64_t start = sim.now();
    const uint64_t span = static_cast<uint64_t>(seconds * 1e6);
    sim.RunUntil(
        [&] {
            while (a.sendListBytes() <= 1048576) a.Write(chunk.data(), chunk.size(), sim.now());
            size_t got;
            while ((got = b.Read(buf.data(), buf.size())) > 0) read += got;
            if (sim.now() >= nextSample) {
                windowSum += a.window();
                ++samples;
                nextSample = sim.now() + 10000;
            }
            return false;
        },
        span);
    run.mibps = read / (1024.0 * 1024.0) / ((sim.now() - start) / 1e6);
    run.resent = a.stats().resent;
    run.dataSent = a.stats().dataSent;
    run.epochs = a.stats().epochs;
    run.meanWindow = samples ? windowSum / samples : 0;
    return run;
}

// The run of median goodput over seeds 101, 202, ...
inline InProcessRun MedianInProcess(double loss, bool once, int seeds, double seconds)
{
    std::vector<InProcessRun> runs;
    for (int s = 1; s <= seeds; ++s)
        runs.push_back(MeasureInProcess(loss, once, static_cast<uint64_t>(s) * 101, seconds));
    std::sort(runs.begin(), runs.end(), [](const InProcessRun &x, const InProcessRun &y) { return x.mibps < y.mibps; });
    return runs[runs.size() / 2];
}

}  // namespace rdtbench

#endif
