// Client start with its login exchange, client stop and exit.

#include <cstdio>
#include <cstring>

#include "avapi.h"
#include "random_bytes.h"
#include "av_channel.h"

namespace {

// Login serial counter shared by every client start. Zero means it has not been seeded yet.
std::atomic<uint32_t> gnLoginSerialNoCount{0};

// Seeds the counter on first use with up to ten tries of secure random bytes, and falls back to 1
// if every try gives zero. The compare-exchange lets only one seed win when threads race; a losing
// thread's value is dropped. fetch_add then returns the current value and advances it, so
// successive logins get consecutive serials. If the counter wraps from 0xFFFFFFFF to 0, the next
// call seeds it again.
uint32_t next_login_serial()
{
    uint32_t cur = gnLoginSerialNoCount.load();
    if (cur == 0) {
        uint32_t v = 0;
        for (int i = 0; i < 10 && v == 0; ++i) {
            if (!cms::SecureRandomBytes(&v, sizeof v)) v = 0;
        }
        if (v == 0) v = 1;
        uint32_t expected = 0;
        gnLoginSerialNoCount.compare_exchange_strong(expected, v);
    }
    return gnLoginSerialNoCount.fetch_add(1);
}

// Only these codes go to the session's error report. Credential-too-long counts only for the
// client starts.
bool reported_code(int code, bool client)
{
    return code == AV_ER_CHANNEL_TAKEN || (client && code == AV_ER_CREDENTIAL_TOO_LONG) ||
           code == AV_ER_NOT_INITIALIZED || code == AV_ER_NO_FREE_CHANNEL || code == ZOLT_ER_CHANNEL_NOT_ON ||
           code == ZOLT_ER_NOT_INITIALIZED;
}

// Switches the channel off and frees the record after a failed start.
int fail_start(int av_index, uint32_t claim, int sid, uint8_t ch, int code)
{
    // The receive callback is cleared before the channel is switched off. The record is then freed
    // under the claim it was taken with.
    av_session().set_recv_cb(sid, ch, nullptr);
    av_session().channel_off(sid, ch);
    _unInitAVInfo(av_index, claim);
    return code;
}

// Answers the claimed av index, or a negative code. After the checks and the channel claim, it
// writes the login packet once per interval until answer_status leaves -1, an exit is asked, the
// session reports a code or the layer is deinitialised. Every failure after the claim goes through
// fail_start.
int client_start(int sid, const char *account, const char *password, unsigned timeout, unsigned *serv_type, uint8_t ch,
                 bool resend_wish, int *resend_out)
{
    if (sid < 0) return AV_ER_INVALID_ARG;
    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    AvSessionInfo info{};
    int rc = av_session().check(sid, &info);
    if (rc < 0) return rc;

    bool old_server;
    // Mode 1 sessions judge the peer by its version number. Other sessions judge it by the remote
    // protocol version; below 9 means the old, shorter credential field.
    if (info.mode == 1) {
        old_server = info.peer_version < 0x010D0500u;
    } else {
        old_server = av_session().remote_protocol_version(sid) < 9;
    }
    const uint32_t field = old_server ? kAvLoginFieldOld : kAvLoginFieldNew;
    // A null account or password is sent as an empty string.
    const char *acc = account ? account : "";
    const char *pwd = password ? password : "";
    // Each string must fit its field with its terminator. With a 32-byte field, 31 characters pass
    // and 32 are refused.
    if (std::strlen(acc) > field - 1 || std::strlen(pwd) > field - 1) return AV_ER_CREDENTIAL_TOO_LONG;

    if (!av_initialized()) return AV_ER_NOT_INITIALIZED;
    uint32_t claim = 0;
    int av_index = _claimAVChannel(sid, ch, 0, resend_wish, &claim);
    // A failed claim leaves nothing to undo, so its code is returned as it is.
    if (av_index < 0) return av_index;
    AvChannelInfo &r = g_stAVInfo[av_index];
    int interval = CalculateSendPacketInterval(sid);
    AvOpCodeSet own_ops;
    {
        AvChannelHold hold(r);
        r.account_len = r.password_len = field;
        // A positive computed interval replaces the record's resend interval. Otherwise the
        // record's stored interval paces the login loop.
        if (interval > 0)
            r.resend_interval = static_cast<uint16_t>(interval);
        else
            interval = r.resend_interval;
        own_ops = r.own_ops;
    }
    // Installed before the first login write.
    av_session().set_recv_cb(sid, ch, AvClientRecvZoltData);

    AvLogin login{};
    login.version = kAvVersion;
    login.serial = next_login_serial();
    login.field_len = field;
    std::strncpy(login.account, acc, sizeof login.account - 1);
    std::strncpy(login.password, pwd, sizeof login.password - 1);
    login.resend = resend_wish ? 1 : 0;
    login.ops = own_ops;
    uint8_t pkt[kAvHeaderSize + 2 * kAvLoginFieldNew + 24];
    int len = av_login_encode(pkt, sizeof pkt, login);
    // The password copy in the login struct is wiped as soon as it is encoded; the packet is wiped
    // after the loop.
    std::memset(login.password, 0, sizeof login.password);
    if (len < 0) return fail_start(av_index, claim, sid, ch, AV_ER_INVALID_ARG);

    // The 64-bit product keeps timeout * 1000 from overflowing. With 5 s and 100 ms, rounds = 51,
    // so up to 52 writes. A zero timeout still makes one write and one interval's wait.
    const uint64_t rounds = timeout == 0 ? 0 : uint64_t{timeout} * 1000 / static_cast<unsigned>(interval) + 1;
    // Stays AV_ER_TIMEOUT when the loop runs out with no answer.
    int code = AV_ER_TIMEOUT;
    for (uint64_t i = 0; i <= rounds; ++i) {
        int w = av_write(r, pkt, static_cast<size_t>(len));
        int c = av_note_session_code(r, w);
        if (c) {
            code = c;
            break;
        }
        // exchange consumes the exit request, so it cannot end a later start.
        if (r.client_exit.exchange(0)) {
            code = AV_ER_CLIENT_EXITED;
            break;
        }
        if (!av_initialized()) {
            code = AV_ER_NOT_INITIALIZED;
            break;
        }
        // Wait one interval, leaving as soon as the answer is in.
        av_arrival_control_until(r, av_now_ms() + static_cast<uint32_t>(interval), [&] {
            return r.answer_status.load() != -1 || r.client_exit.load() || av_flag_code(r) != 0 || !av_initialized();
        });
        if (r.answer_status.load() != -1) break;
    }
    std::memset(pkt, 0, sizeof pkt);
    // Status 3 is a refusal, and any other answered non-zero status is a failure. Status -1 (no
    // answer) keeps the loop's code: timeout, exit, session code or not initialised.
    const int status = r.answer_status.load();
    if (status == 3) return fail_start(av_index, claim, sid, ch, AV_ER_LOGIN_REFUSED);
    if (status != 0) {
        if (status != -1) code = AV_ER_LOGIN_FAILED;
        return fail_start(av_index, claim, sid, ch, code);
    }
    {
        AvChannelHold hold(r);
        // The record may have been released and claimed again during the wait. A changed claim or
        // sid ends the call without touching the record.
        if (r.claim.load() != claim || r.sid.load() != sid) return AV_ER_INVALID_SESSION;
        if (serv_type) *serv_type = r.service_type;
        if (resend_out) *resend_out = r.resend_on;
    }
    // The close callback is set only once the login has succeeded.
    av_session().set_close_cb(sid, ch, avZOLTSessionCloseCB);
    return av_index;
}

// Passes the code through unchanged. It is reported only for a valid sid, an allocated record
// table and a code that reported_code accepts.
int report(int sid, int code, const char *fn, bool client)
{
    if (sid >= 0 && g_stAVInfo && reported_code(code, client)) av_session().report_error(sid, code, fn);
    return code;
}

}  // namespace

int avClientStart(int nSID, const char *account, const char *password, unsigned int timeoutSec, unsigned int *servType,
                  unsigned char ch)
{
    AvApiEnter enter;
    int rc = client_start(nSID, account, password, timeoutSec, servType, ch, false, nullptr);
    return report(nSID, rc, "avClientStart", true);
}

int avClientStart2(int nSID, const char *account, const char *password, unsigned int timeoutSec, unsigned int *servType,
                   unsigned char ch, int *resend)
{
    AvApiEnter enter;
    // Cleared first, so it reads 0 on every failure path.
    if (resend) *resend = 0;
    int rc = client_start(nSID, account, password, timeoutSec, servType, ch, true, resend);
    return report(nSID, rc, "avClientStart2", true);
}

// The session calls of a stop first, then the record.
void av_stop_record(int avIndex, bool close_cb)
{
    // sid, channel and claim are read under the record's lock. The session calls run after the
    // lock is left. A negative sid means the record is not in use, and nothing is done.
    AvChannelInfo *r = av_record(avIndex);
    if (!r) return;
    int sid;
    uint8_t ch;
    uint32_t claim;
    {
        AvChannelHold hold(*r);
        sid = r->sid.load();
        if (sid < 0) return;
        ch = r->channel.load();
        claim = r->claim.load();
    }
    if (close_cb) av_session().set_close_cb(sid, ch, nullptr);
    av_session().set_recv_cb(sid, ch, nullptr);
    av_session().channel_off(sid, ch);
    _unInitAVInfo(avIndex, claim);
}

void avClientStop(int avIndex)
{
    AvApiEnter enter;
    av_stop_record(avIndex, true);
}

// Only sets the flag and wakes control waiters. client_start's wait sees it and consumes it. With
// no matching record nothing happens.
void avClientExit(int nSID, unsigned char ch)
{
    AvApiEnter enter;
    if (AvChannelInfo *r = av_find(nSID, ch)) {
        r->client_exit = 1;
        av_arrival_notify(*r, AV_ARRIVAL_CONTROL);
    }
}

// Shared with the server starts.
int av_report_start(int sid, int code, const char *fn) { return report(sid, code, fn, false); }
