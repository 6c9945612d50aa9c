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

#include "rdt_inprocess.h"

namespace {

using Run = rdtbench::InProcessRun;
using rdtbench::MedianInProcess;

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
    Print("no loss, rules as they stand", MedianInProcess(0, false, 1, seconds));
    for (double loss : {0.01, 0.03}) {
        printf("loss %.0f %% each way\n", loss * 100);
        Run rules = MedianInProcess(loss, false, seeds, seconds);
        Run once = MedianInProcess(loss, true, seeds, seconds);
        Print("rules as they stand", rules);
        Print("test build: epoch once per RTT", once);
        printf("  ratio rules / floor arithmetic %.2f; test build / rules %.2f\n", rules.mibps / floorMiB,
               rules.mibps > 0 ? once.mibps / rules.mibps : 0.0);
    }
    return 0;
}
