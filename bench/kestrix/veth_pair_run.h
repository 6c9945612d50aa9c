#ifndef BENCH_VETH_PAIR_RUN_H
#define BENCH_VETH_PAIR_RUN_H

// Shared helpers of the benchmarks that run their two ends as processes in two
// network namespaces joined by a veth pair: the program starts itself once
// per side ("device" in namespace 0, "client" in namespace 1) and gathers the
// lines both print. Both ends read CLOCK_MONOTONIC, which namespaces share,
// so a stamp carried in a payload gives one-way latency directly.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "subprocess.h"

namespace vethbench {

inline uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline void SleepUntilNs(uint64_t t)
{
    timespec ts;
    ts.tv_sec = time_t(t / 1000000000u);
    ts.tv_nsec = long(t % 1000000000u);
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// The q-quantile (0..1) of the samples, by nearest rank; 0 when empty.
inline double Quantile(std::vector<double> v, double q)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t k = size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(k, v.size() - 1)];
}

inline std::string SelfPath()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

// The number after the word `key` (a whole word, followed by a space) in
// text, or def.
inline double Field(const std::string &text, const std::string &key, double def = -1)
{
    for (size_t at = text.find(key + " "); at != std::string::npos; at = text.find(key + " ", at + 1))
        if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n') return atof(text.c_str() + at + key.size() + 1);
    return def;
}

struct PairOutput {
    bool ok = false;
    std::string device, client, why;
};

// Runs "<self> device <device_args>" in namespace 0 and, once the device
// printed READY, "<self> client <device address> <client_args>" in
// namespace 1; both bounded by timeout_ms.
inline PairOutput RunPair(const std::vector<std::string> &device_args, const std::vector<std::string> &client_args,
                          int timeout_ms)
{
    using cms::test::NetnsGroup;
    using cms::test::ReadFile;
    PairOutput r;
    NetnsGroup g(2);
    if (!g.ok()) {
        r.why = g.error();
        return r;
    }
    cms::test::TempDir dir;
    cms::test::SpawnOptions dev;
    dev.argv = {SelfPath(), "device"};
    dev.argv.insert(dev.argv.end(), device_args.begin(), device_args.end());
    dev.stdout_path = dir.File("device.txt");
    dev.stderr_path = dev.stdout_path;
    dev.workdir = dir.path();
    cms::test::Subprocess *d = g.Spawn(0, dev, &r.why);
    if (!d) return r;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(dev.stdout_path).find("READY") == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) {
            r.why = "device not ready: " + ReadFile(dev.stdout_path);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    cms::test::SpawnOptions cli;
    cli.argv = {SelfPath(), "client", g.Addr(0)};
    cli.argv.insert(cli.argv.end(), client_args.begin(), client_args.end());
    cli.stdout_path = dir.File("client.txt");
    cli.stderr_path = cli.stdout_path;
    cli.workdir = dir.path();
    cms::test::Subprocess *c = g.Spawn(1, cli, &r.why);
    if (!c) return r;
    bool client_done = c->Wait(timeout_ms);
    bool device_done = d->Wait(client_done ? 15000 : 1000);
    r.device = ReadFile(dev.stdout_path);
    r.client = ReadFile(cli.stdout_path);
    r.ok = client_done && device_done && c->ExitCode() == 0 && d->ExitCode() == 0;
    if (!client_done || !device_done)
        r.why = client_done ? "device did not finish" : "client did not finish";
    else if (!r.ok)
        r.why = "exit codes: client " + std::to_string(c->ExitCode()) + ", device " + std::to_string(d->ExitCode());
    return r;
}

// The program's part: "device" and "client" run one end in its namespace;
// without either the benchmark itself runs and starts both.
inline int RunPart(int argc, char **argv, int (*device)(), int (*client)(), int (*bench)())
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 2 && strcmp(argv[1], "device") == 0) return device();
    if (argc >= 2 && strcmp(argv[1], "client") == 0) return client();
    return bench();
}

// Root and namespaces, or a printed reason (the caller then exits 0).
inline bool CanRun(const char *name)
{
    std::string why;
    if (cms::test::NetnsAvailable(&why)) return true;
    printf("%s: skipped, network namespaces unavailable: %s\n", name, why.c_str());
    return false;
}

}  // namespace vethbench

#endif
