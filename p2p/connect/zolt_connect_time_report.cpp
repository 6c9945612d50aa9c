// How long each connect step took, written to the library log. Only the
// build with file logging takes the stamps and writes the report.

#include <time.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_connect.h"

namespace {

// Records the first time only: a stamp whose sec is already nonzero is kept, so retried steps
// leave their first send or answer time. It uses the monotonic clock, so stamps are only
// comparable with each other, and a clock failure leaves the stamp unset. Builds without file
// logging never write it.
template <typename T>
void stampOnce(T *t)
{
#ifndef KESTRIX_NO_FILE_LOG
    if (!t || t->sec != 0) return;
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return;
    t->sec = (uint32_t)ts.tv_sec;
    t->usec = (uint32_t)(ts.tv_nsec / 1000);
#else
    (void)t;
#endif
}

}  // namespace

// Both stamp types share the template, which needs only sec and usec members.
void zolt_StampOnce(ZoltTimeStamp *t) { stampOnce(t); }
void zolt_StampOnce(p2pconn::Stamp *t) { stampOnce(t); }

// A stamp counts as set only when sec is at least 1 and usec is above 0; a null or unset stamp
// gives 0.
int CheckTimeIsValid(const ZoltTimeStamp *t) { return t && t->sec >= 1 && t->usec > 0 ? 1 : 0; }

// Returns microseconds from first to second, or 0 when either stamp is unset. For example,
// 10.900000 to 11.100000 gives 1000000 minus 800000, which is 200000.
int64_t DiffTimeResult(const ZoltTimeStamp *first, const ZoltTimeStamp *second)
{
    if (!CheckTimeIsValid(first) || !CheckTimeIsValid(second)) return 0;
    return ((int64_t)second->sec - first->sec) * 1000000 + ((int64_t)second->usec - first->usec);
}

// When both stamps are set, logs the span in whole milliseconds and returns 1; for example,
// 5.250000 to 6.100000 is 850000 microseconds, logged as 850 ms. Otherwise it logs the raw values
// and returns 0, showing a null stamp as 0.0.
int LogTimeReport(const char *label, const p2pconn::Stamp *a, const p2pconn::Stamp *b)
{
    static const p2pconn::Stamp zero{0, 0};
    if (!a) a = &zero;
    if (!b) b = &zero;
    if (a->sec > 0 && a->usec > 0 && b->sec > 0 && b->usec > 0) {
        uint32_t ms = (uint32_t)((((int64_t)b->sec - a->sec) * 1000000 + ((int64_t)b->usec - a->usec)) / 1000);
        LogFile(0, "%s time spent %u ms\n", label, ms);
        return 1;
    }
    LogFile(0, "%s t1 %u.%u t2 %u.%u\n", label, a->sec, a->usec, b->sec, b->usec);
    return 0;
}

// Writes three sections from one session's stamps (the UDP P2P path, the UDP relay path and the
// TCP relay path) and then the total. The two UDP sections share their query, hello and pre-check
// lines, so those appear twice. Each line goes through LogTimeReport, so unset stamps show raw
// values. Null times write nothing, and a null UID prints as empty.
void GenerateConnectTimeConsumptionReport(const char *uid, const ZoltConnectTimes *t)
{
#ifndef KESTRIX_NO_FILE_LOG
    if (!t) return;
    const char *mid = "middle time: ";
    LogFile(0, "Start UDP P2P UID(%s)========================\n", uid ? uid : "");
    LogTimeReport("UDP qurey server list: ", &t->udp_query_start, &t->udp_query_r);
    LogTimeReport(mid, &t->udp_query_r, &t->hello_start);
    LogTimeReport("UDP hello: ", &t->hello_start, &t->hello_r);
    LogTimeReport(mid, &t->hello_r, &t->precheck_start);
    LogTimeReport("UDP precheck: ", &t->precheck_start, &t->precheck_r);
    LogTimeReport(mid, &t->precheck_r, &t->p2p_request);
    LogTimeReport("P2P request~punch: ", &t->p2p_request, &t->punch);
    LogTimeReport("P2P Knock send~ Knock R recv: ", &t->knock_sent, &t->knock_r_recv);
    LogTimeReport("P2P request~ Knock R send: ", &t->p2p_request, &t->knock_r_sent);
    LogTimeReport("P2P Knock R send~Knock RR recv : ", &t->knock_r_sent, &t->knock_rr_recv);

    LogFile(0, "UDP RLY========================\n");
    LogTimeReport("UDP qurey server list: ", &t->udp_query_start, &t->udp_query_r);
    LogTimeReport(mid, &t->udp_query_r, &t->hello_start);
    LogTimeReport("UDP hello: ", &t->hello_start, &t->hello_r);
    LogTimeReport(mid, &t->hello_r, &t->precheck_start);
    LogTimeReport("UDP precheck: ", &t->precheck_start, &t->precheck_r);
    LogTimeReport(mid, &t->precheck_r, &t->udp_rly_request);
    LogTimeReport("UDP RLY request R1: ", &t->udp_rly_request, &t->udp_rly_r1);
    LogTimeReport("UDP RLY request R2: ", &t->udp_rly_request, &t->udp_rly_r2);
    LogTimeReport(mid, &t->udp_rly_r2, &t->udp_rly_session);
    LogTimeReport("UDP RLY session request: ", &t->udp_rly_session, &t->udp_rly_ok);

    LogFile(0, "TCP RLY========================\n");
    LogTimeReport("TCP connect to master: ", &t->tcp_master_start, &t->tcp_master_ok);
    LogTimeReport(mid, &t->tcp_master_ok, &t->tcp_query_start);
    LogTimeReport("TCP qurey server list: ", &t->tcp_query_start, &t->tcp_query_r);
    LogTimeReport(mid, &t->tcp_query_r, &t->tcp_server_start);
    LogTimeReport("TCP connect to server: ", &t->tcp_server_start, &t->tcp_server_ok);
    LogTimeReport(mid, &t->tcp_server_ok, &t->tcp_precheck_start);
    LogTimeReport("TCP precheck: ", &t->tcp_precheck_start, &t->tcp_precheck_r);
    LogTimeReport(mid, &t->tcp_precheck_r, &t->tcp_rly_request);
    LogTimeReport("TCP RLY request R1: ", &t->tcp_rly_request, &t->tcp_rly_r1);
    LogTimeReport("TCP RLY request R2: ", &t->tcp_rly_request, &t->tcp_rly_r2);
    LogTimeReport(mid, &t->tcp_rly_r2, &t->tcp_rly_session);
    LogTimeReport("TCP RLY session request: ", &t->tcp_rly_session, &t->tcp_rly_ok);

    LogTimeReport("Connect total: ", &t->connect_start, &t->connect_end);
    LogFile(0, "End UID(%s)========================\n", uid ? uid : "");
#else
    (void)uid;
    (void)t;
#endif
}
