// RDT goodput of one channel over the in-process link (netmover's LinkModel:
// the same loss each way, 25 ms each way), on a virtual clock, 30 s per run:
// the rules as they stand, a test build whose resends restart the cubic
// epoch at most once per smoothed round trip, and the cap the window floor
// gives by arithmetic. The writer keeps the send list at the 1 MiB that
// RDT_Write blocks at; the reader takes everything at once.
//
//   bench_rdt_cap [seconds] [seeds]

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "engine_sim.h"

namespace {

struct Run {
    double mibps = 0;
    uint64_t resent = 0;
    uint64_t dataSent = 0;
    uint64_t epochs = 0;
    double meanWindow = 0;
};

Run Measure(double loss, bool oncePerRtt, uint64_t seed, double seconds)
{
    netmover::LinkSpec link;
    link.delayMs = 25;
    link.loss = loss;
    link.queue = 100000;
    rdt::EngineConfig config;
    config.epochOncePerRtt = oncePerRtt;
    rdttest::EngineSim sim(link, seed, config);
    Run run;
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

Run Median(double loss, bool once, int seeds, double seconds)
{
    std::vector<Run> runs;
    for (int s = 1; s <= seeds; ++s) runs.push_back(Measure(loss, once, static_cast<uint64_t>(s) * 101, seconds));
    std::sort(runs.begin(), runs.end(), [](const Run &x, const Run &y) { return x.mibps < y.mibps; });
    return runs[runs.size() / 2];
}

void Print(const char *name, const Run &r)
{
    printf("  %-34s %7.2f MiB/s  mean window %6.1f  resends %6.2f %%  epochs %llu\n", name, r.mibps, r.meanWindow,
           r.dataSent ? 100.0 * r.resent / r.dataSent : 0.0, static_cast<unsigned long long>(r.epochs));
}

}  // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 30;
    int seeds = argc > 2 ? atoi(argv[2]) : 3;
    const double rtt = 0.050;
    const double floorMiB = rdt::kWindowFloor * 1280.0 / rtt / (1024 * 1024);
    const double listMiB = 1048576.0 / rtt / (1024 * 1024);
    printf("RDT over the in-process link, 50 ms round trip, %.0f s virtual per run, median of %d seeds\n", seconds,
           seeds);
    printf("  arithmetic: floor %u packets x 1280 B / 50 ms = %.2f MiB/s; the 1 MiB send list / 50 ms = %.2f MiB/s\n",
           rdt::kWindowFloor, floorMiB, listMiB);
    Print("no loss, rules as they stand", Median(0, false, 1, seconds));
    for (double loss : {0.01, 0.03}) {
        printf("loss %.0f %% each way\n", loss * 100);
        Run rules = Median(loss, false, seeds, seconds);
        Run once = Median(loss, true, seeds, seconds);
        Print("rules as they stand", rules);
        Print("test build: epoch once per RTT", once);
        printf("  ratio rules / floor arithmetic %.2f; test build / rules %.2f\n", rules.mibps / floorMiB,
               rules.mibps > 0 ? once.mibps / rules.mibps : 0.0);
    }
    return 0;
}
