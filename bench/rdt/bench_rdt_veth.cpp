// RDT goodput of one channel between two processes (the session peer, on a
// session made by the test hook) in two network namespaces, with its resends
// and the CPU time of both ends per GiB moved, next to references measured in
// the same run on the same links:
//
// - a clean veth pair: kestrix session writes of 1388 bytes between the same
//   two namespaces (bench_kestrix_session_veth's bulk exchange: at most 64
//   writes unacknowledged, best turn of the runs before and after RDT's) and
//   TCP (netref, CUBIC). The goal is at least half of the kestrix figure.
// - 1 % and 3 % loss each way with a 50 ms round trip through the packet
//   mover: TCP with CUBIC and with BBR, and RDT's own rules over the
//   in-process link (two engines over LinkModel with the same loss and
//   delay, virtual clock). The goal is at least 0.8 of the in-process figure.
//
// The RDT writer writes zeros in random sizes up to 64 KiB, the reader reads
// in random sizes up to 64 KiB without checking (the tests check the bytes).
//
//   bench_rdt_veth          (as root; BENCH_RDT_SECONDS sets the seconds per run, 30)

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_goals.h"
#include "mover_link.h"
#include "netns.h"
#include "output_words.h"
#include "rdt_inprocess.h"
#include "subprocess.h"
#include "wait.h"

using cms::test::NetnsGroup;
using cms::test::ReadFile;
using cms::test::SpawnOptions;
using cms::test::Subprocess;
using cms::test::TempDir;

namespace {

const char *kPeerPort = "40411";
const char *kTcpPort = "40412";

std::string Load()
{
    std::string l = ReadFile("/proc/loadavg");
    return l.substr(0, l.find(' '));
}

std::vector<std::string> WordsOf(const std::string &text, const std::string &prefix)
{
    return cms::test::WordsOfLine(text, prefix);
}

double WordAt(const std::vector<std::string> &w, size_t i) { return i < w.size() ? atof(w[i].c_str()) : -1; }

// The value of key=value in text, or -1.
double KeyValue(const std::string &text, const std::string &key)
{
    size_t at = text.find(key + "=");
    return at == std::string::npos ? -1 : atof(text.c_str() + at + key.size() + 1);
}

// One end of a pair: a namespace group, its member and the address there.
struct End {
    NetnsGroup *group;
    int member;
    std::string addr;
};

// Runs the receiving end in `rx` and the sending end in `tx`, the sender
// started once the receiver printed `ready` (at once when null: the session
// peers meet each other first); answers both outputs.
bool RunPair(const End &rx, std::vector<std::string> rxArgv, const char *ready, const End &tx,
             std::vector<std::string> txArgv, int timeoutMs, std::string *rxOut, std::string *txOut)
{
    TempDir dir;
    SpawnOptions r;
    r.argv = std::move(rxArgv);
    r.stdout_path = r.stderr_path = dir.File("rx");
    r.workdir = dir.path();
    std::string err;
    Subprocess *rp = rx.group->Spawn(rx.member, r, &err);
    if (!rp) {
        *rxOut = err;
        return false;
    }
    if (ready && !cms::test::WaitFor([&] { return cms::test::Contains(ReadFile(r.stdout_path), ready); }, 30000, 20)) {
        *rxOut = ReadFile(r.stdout_path);
        return false;
    }
    SpawnOptions t;
    t.argv = std::move(txArgv);
    t.stdout_path = t.stderr_path = dir.File("tx");
    t.workdir = dir.path();
    Subprocess *tp = tx.group->Spawn(tx.member, t, &err);
    bool ok = tp && tp->Wait(timeoutMs);
    ok = rp->Wait(ok ? 30000 : 1000) && ok;
    *rxOut = ReadFile(r.stdout_path);
    *txOut = tp ? ReadFile(t.stdout_path) : err;
    return ok && tp->ExitCode() == 0 && rp->ExitCode() == 0;
}

struct RdtRun {
    bool ok = false;
    double mibps = 0, resendPct = 0, cpuPerGiB = 0, writerCpu = 0, readerCpu = 0;
    std::string load, why;
};

RdtRun RunRdt(const End &device, const End &client, int seconds)
{
    RdtRun run;
    std::string in, out;
    bool ok =
        RunPair(device, {ZT2_SESSION_PEER, "device", kPeerPort, client.addr, kPeerPort, "rdt-sink", "3", "0", "65536"},
                nullptr, client,
                {ZT2_SESSION_PEER, "client", kPeerPort, device.addr, kPeerPort, "rdt-source", "3", "0", "0", "65536",
                 std::to_string(seconds)},
                (seconds + 120) * 1000, &in, &out);
    run.load = Load();
    std::vector<std::string> r = WordsOf(in, "RDT_READ"), w = WordsOf(out, "RDT_WROTE");
    if (!ok || WordAt(r, 2) != -10009 || WordAt(r, 1) <= 0 || WordAt(r, 1) != WordAt(w, 1)) {
        run.why = "reader:\n" + in + "writer:\n" + out;
        return run;
    }
    double bytes = WordAt(r, 1), span = (WordAt(r, 6) - WordAt(r, 5)) / 1000.0;
    run.ok = span > 0;
    run.mibps = span > 0 ? bytes / 1048576.0 / span : 0;
    run.resendPct = WordAt(w, 5) > 0 ? 100.0 * WordAt(w, 4) / WordAt(w, 5) : 0;
    run.writerCpu = WordAt(w, 6);
    run.readerCpu = WordAt(r, 7);
    run.cpuPerGiB = (run.writerCpu + run.readerCpu) / (bytes / 1073741824.0);
    return run;
}

struct TcpRun {
    bool ok = false;
    double mibps = 0, cpuPerGiB = 0;
    std::string load;
};

TcpRun RunTcp(const End &rx, const End &tx, int seconds, const char *cc)
{
    TcpRun run;
    std::string in, out;
    std::vector<std::string> send = {NETREF_PATH, "tcp-send", rx.addr, kTcpPort, std::to_string(seconds)};
    if (cc) send.push_back(cc);
    bool ok = RunPair(rx, {NETREF_PATH, "tcp-recv", kTcpPort}, "READY", tx, send, (seconds + 60) * 1000, &in, &out);
    run.load = Load();
    double bytes = KeyValue(in, "bytes");
    run.ok = ok && bytes > 0;
    run.mibps = KeyValue(in, "rate");
    run.cpuPerGiB = run.ok ? (KeyValue(in, "cpu_s") + KeyValue(out, "cpu_s")) / (bytes / 1073741824.0) : 0;
    if (!run.ok) fprintf(stderr, "TCP %s failed:\n%s\n%s\n", cc ? cc : "", in.c_str(), out.c_str());
    return run;
}

// kestrix's bulk exchange between the same namespaces: every turn's MB/s of
// the session (receive callback) and of plain UDP.
void RunKestrix(NetnsGroup &g, std::vector<double> *session, std::vector<double> *udp, std::string *load)
{
    std::string in, out;
    bool ok = RunPair({&g, 0, g.Addr(0)}, {KX_SESSION_VETH_PATH, "device"}, "READY", {&g, 1, g.Addr(1)},
                      {KX_SESSION_VETH_PATH, "client", g.Addr(0), "bulk"}, 120000, &in, &out);
    *load = Load();
    if (!ok) fprintf(stderr, "kestrix exchange failed:\n%s\n%s\n", in.c_str(), out.c_str());
    for (const std::string &l : cms::test::Lines(in)) {
        std::vector<std::string> w = WordsOf(l, "RESULT");
        if (w.size() < 4 || w[2] != "mbps") continue;
        if (w[1] == "K") session->push_back(atof(w[3].c_str()));
        if (w[1] == "U") udp->push_back(atof(w[3].c_str()));
    }
}

std::string Turns(const std::vector<double> &v)
{
    std::string s;
    for (double x : v) {
        char b[32];
        snprintf(b, sizeof b, " %.0f", x);
        s += b;
    }
    return s;
}

void PrintRdt(const char *what, const RdtRun &r)
{
    if (!r.ok) {
        printf("  %-40s failed\n%s\n", what, r.why.c_str());
        return;
    }
    printf("  %-40s %8.2f MiB/s (%7.2f MB/s)  resends %5.2f %%  CPU %6.2f s/GiB (writer %.2f s, reader %.2f s)"
           "  load %s\n",
           what, r.mibps, r.mibps * 1.048576, r.resendPct, r.cpuPerGiB, r.writerCpu, r.readerCpu, r.load.c_str());
}

void PrintTcp(const char *what, const TcpRun &r)
{
    if (!r.ok) {
        printf("  %-40s failed\n", what);
        return;
    }
    printf("  %-40s %8.2f MiB/s (%7.2f MB/s)  CPU %6.2f s/GiB  load %s\n", what, r.mibps, r.mibps * 1.048576,
           r.cpuPerGiB, r.load.c_str());
}

int Clean(int seconds, bench::Goals &goals)
{
    NetnsGroup g(2);
    if (!g.ok()) {
        fprintf(stderr, "namespaces: %s\n", g.error().c_str());
        return 1;
    }
    End device{&g, 0, g.Addr(0)}, client{&g, 1, g.Addr(1)};
    std::vector<double> kx, udp;
    std::string kxLoad1, kxLoad2;
    RunKestrix(g, &kx, &udp, &kxLoad1);
    RdtRun rdt = RunRdt(device, client, seconds);
    RunKestrix(g, &kx, &udp, &kxLoad2);
    TcpRun tcp = RunTcp(device, client, std::min(seconds, 10), nullptr);
    double best = kx.empty() ? 0 : *std::max_element(kx.begin(), kx.end());
    printf("Clean veth pair, one RDT channel, %d s:\n", seconds);
    PrintRdt("RDT", rdt);
    printf("  %-40s %8.2f MB/s, best of turns%s (plain UDP, same exchange:%s)  load %s / %s\n",
           "kestrix session writes of 1388 bytes", best, Turns(kx).c_str(), Turns(udp).c_str(), kxLoad1.c_str(),
           kxLoad2.c_str());
    PrintTcp("TCP (CUBIC)", tcp);
    goals.Ratio("clean veth: RDT / kestrix session writes", rdt.ok ? rdt.mibps * 1.048576 : -1, best,
                bench::AtLeast(0.5), "MB/s");
    return 0;
}

int Lossy(double loss, int seconds, bench::Goals &goals)
{
    netmover::MoverLink link;
    std::string err;
    char spec[64];
    snprintf(spec, sizeof spec, "delay=25,loss=%.2f", loss);
    if (!link.Start(NETMOVER_PATH, spec, &err)) {
        fprintf(stderr, "mover: %s\n", err.c_str());
        return 1;
    }
    End a{&link.GroupA(), 0, link.AddrA()}, b{&link.GroupB(), 0, link.AddrB()};
    RdtRun rdt = RunRdt(a, b, seconds);
    TcpRun cubic = RunTcp(a, b, seconds, "cubic");
    TcpRun bbr = RunTcp(a, b, seconds, "bbr");
    rdtbench::InProcessRun same = rdtbench::MedianInProcess(loss, false, 3, seconds);
    printf("%.0f %% loss each way, 50 ms round trip through the packet mover (%s), %d s:\n", loss * 100, spec, seconds);
    PrintRdt("RDT", rdt);
    PrintTcp("TCP (CUBIC)", cubic);
    PrintTcp("TCP (BBR)", bbr);
    printf("  %-40s %8.2f MiB/s (median of 3 seeds; resends %.2f %%, mean window %.0f)\n",
           "RDT's rules over the in-process link", same.mibps,
           same.dataSent ? 100.0 * same.resent / same.dataSent : 0.0, same.meanWindow);
    printf("  ratio RDT / CUBIC %.2f; RDT / BBR %.2f\n", cubic.mibps > 0 ? rdt.mibps / cubic.mibps : 0,
           bbr.mibps > 0 ? rdt.mibps / bbr.mibps : 0);
    char what[64];
    snprintf(what, sizeof what, "%.0f %% loss: RDT / its rules in process", loss * 100);
    goals.Ratio(what, rdt.ok ? rdt.mibps : -1, same.mibps, bench::AtLeast(0.8), "MiB/s");
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string why;
    if (!cms::test::NetnsAvailable(&why)) {
        printf("bench_rdt_veth: skipped, network namespaces unavailable: %s\n", why.c_str());
        return 0;
    }
    const char *env = getenv("BENCH_RDT_SECONDS");
    int seconds = env ? atoi(env) : 30;
    if (seconds <= 0) seconds = 30;
    const std::string only = argc > 1 ? argv[1] : "";
    int status = 0;
    bench::Goals goals("bench_rdt_veth");
    if (only.empty() || only == "clean") status |= Clean(seconds, goals);
    if (only.empty() || only == "loss") {
        status |= Lossy(0.01, seconds, goals);
        status |= Lossy(0.03, seconds, goals);
    }
    const int missed = goals.Finish();
    return status != 0 ? status : missed;
}
