// Keyed connect and listen: the challenge-and-answer exchange over a fresh
// session, and the enciphering and deciphering of a secure session's
// messages.

#include "zolt_keyed.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "byte_io.h"
#include "zolt_log_file.h"
#include "random_bytes.h"
#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_locks.h"
#include "zolt_packet_header.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_state.h"

namespace {

// The payload key bytes, by packet number modulo 10. None is 0 (no mask)
// or 4 (the exchange mark of byte 15).
const uint8_t kMaskTable[10] = {0x5A, 0xC3, 0x17, 0x8E, 0x61, 0xF2, 0x3D, 0xA9, 0x72, 0xB6};

const char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstu";
static_assert(sizeof kAlphabet - 1 == 57, "57 characters");

// Exchange status values.
enum { ST_DONE = 0, ST_ONE = 1, ST_TWO = 2, ST_WAITING = 3, ST_FAILED = -1 };

void setStatus(int st)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    {
        std::lock_guard<std::mutex> l(lib.gStatusLock);
        lib.gStatus = st;
    }
    lib.gStatusChanged.notify_all();
}

// One round of a waiting call: up to `ms`, less when the status comes to
// what `done` looks for.
void waitStatus(int ms, bool (*done)(int st))
{
    std::unique_lock<std::mutex> l(zolt_ClassicLib().gStatusLock);
    zolt_ClassicLib().gStatusChanged.wait_for(l, std::chrono::milliseconds(ms),
                                              [done] { return done(zolt_ClassicLib().gStatus.load()); });
}

// The mode words are read and written by the receive thread with the
// session lock held; the calls here take it too.
void setMyMode(int mode)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    zolt_ClassicLib().gMySecureMode = (uint16_t)mode;
}

void setUserKey(const char *key)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    memset(lib.gUserKey, 0, sizeof lib.gUserKey);
    if (key) memcpy(lib.gUserKey, key, strnlen(key, ZOLT_KEY_LEN));
}

int pacingMs(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || s->rtt_measured != 1) return 100;
    if (s->rtt_ms > 1000) return 500;
    return s->rtt_ms < 3 ? 10 : (int)s->rtt_ms + 10;
}

// Gives the session a copy of the user key when the caller gave one.
void storeSessionUserKey(int sid, const char *key)
{
    if (!key) return;
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    if (!s->user_key) s->user_key = static_cast<char *>(calloc(1, ZOLT_KEY_LEN + 1));
    if (s->user_key) memcpy(s->user_key, zolt_ClassicLib().gUserKey, ZOLT_KEY_LEN + 1);
}

// Sets the session key of a session from its 32 bytes (which may hold NULs).
void setSessionKey(ZoltSessionRecord *s, const uint8_t *key)
{
    if (!s->session_key) s->session_key = static_cast<char *>(calloc(1, sizeof(ZoltSessionKey)));
    if (!s->session_key) return;
    ZoltSessionKey *k = reinterpret_cast<ZoltSessionKey *>(s->session_key);
    memcpy(k->text, key, ZOLT_KEY_LEN);
    k->text[ZOLT_KEY_LEN] = '\0';
    AesCtxIni(&k->ctx, nullptr, key, ZOLT_KEY_LEN, 0);
}

const ZoltSessionKey *sessionKey(const ZoltSessionRecord &s)
{
    return reinterpret_cast<const ZoltSessionKey *>(s.session_key);
}

bool sessionAlive(int sid)
{
    ZoltSessionInfo info;
    return ZOLT_Session_Check(sid, &info) == 0;
}

void closeSession(int sid) { ZOLT_Session_Close(sid); }

void releaseSession(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (s && s->state != ZOLT_SESSION_FREE) _ReleaseSession(s);
}

void setSecure(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (s) s->secure = 1;
}

bool connectStopped(int sid)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    return s && (_IsStopSearchDevice(s) || s->stop_by_sid);
}

// What the own mode and the peer's make of a fresh session: 1 go on with
// the exchange; 0 a plain session (*result = sid); -1 refused: the session
// is dropped and *result is the code (peer without security, or peer
// requiring it).
int settleModes(int sid, int own, int peer, void (*drop)(int), int not_secure, int secure, int *result)
{
    if (peer != 0 && own != 0) return 1;
    *result = sid;
    if (peer == 0 && own == 1) *result = not_secure;
    if (peer == 1 && own == 0) *result = secure;
    if (*result == sid) return 0;
    drop(sid);
    return -1;
}

// The exchange is over: the key it held goes.
void endExchange()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    setStatus(ST_DONE);
    lib.gExchangeSid = -1;
    explicit_bzero(lib.gUserKey, sizeof lib.gUserKey);
}

}  // namespace

void randString(char out[ZOLT_KEY_LEN + 1])
{
    uint8_t raw[ZOLT_KEY_LEN];
    if (!cms::SecureRandomBytes(raw, sizeof raw)) abort();
    // 256 is not a multiple of 57: redraw the bytes of the incomplete last
    // block so that every character is equally likely.
    for (int i = 0; i < ZOLT_KEY_LEN; ++i) {
        uint8_t b = raw[i];
        while (b >= 57 * 4) {
            if (!cms::SecureRandomBytes(&b, 1)) abort();
        }
        out[i] = kAlphabet[b % 57];
    }
    out[ZOLT_KEY_LEN] = '\0';
}

void ZOLT_AES_ENC(int sid, uint8_t *data, const uint8_t *key, int length)
{
    ZoltAesCtx ctx;
    uint8_t iv[ZOLT_KEY_LEN + 1] = {};
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s && s->user_key) memcpy(iv, s->user_key, sizeof iv);
    }
    if (AesCtxIni(&ctx, iv, key, ZOLT_KEY_LEN, 0) != 0) {
        LogFile(0, "init error\n");
        return;
    }
    if (AesEncrypt(&ctx, data, data, length) < 0) LogFile(0, "error in encryption\n");
}

void ZOLT_AES_DEC(int sid, uint8_t *data, const uint8_t *key)
{
    ZoltAesCtx ctx;
    uint8_t iv[ZOLT_KEY_LEN + 1] = {};
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s && s->user_key) memcpy(iv, s->user_key, sizeof iv);
    }
    if (AesCtxIni(&ctx, iv, key, ZOLT_KEY_LEN, 0) != 0) {
        LogFile(0, "init error\n");
        return;
    }
    if (AesDecrypt(&ctx, data, data, 16) < 0) LogFile(0, "error in decryption\n");
}

void zolt_EncryptPacket(const ZoltAesCtx &key, uint8_t *header, int payload_length)
{
    if (payload_length > 0) {
        uint8_t k = kMaskTable[cms::load_le16(header + 6) % 10];
        header[15] = k;
        uint16_t n = cms::load_le16(header + 4);
        for (uint16_t i = 0; i < n; ++i) header[ZOLT_HEADER_SIZE + i] ^= k;
    }
    AesEncBlk(&key, header, header);
}

int zolt_DecipherWith(const ZoltAesCtx &key, uint8_t *msg, size_t n, bool stream)
{
    if (n < ZOLT_HEADER_SIZE) return 0;
    uint8_t h[ZOLT_HEADER_SIZE];
    AesDecBlk(&key, msg, h);
    if (!zolt_HeaderPlausible(h)) {
        // The send routine sets flag bit 1 of byte 3 after the header was
        // enciphered: the block may have gone out with that bit changed.
        if (!(msg[3] & ZOLT_FLAG_SENT)) return 0;
        uint8_t c[ZOLT_HEADER_SIZE];
        memcpy(c, msg, sizeof c);
        c[3] &= (uint8_t)~ZOLT_FLAG_SENT;
        AesDecBlk(&key, c, h);
        if (!zolt_HeaderPlausible(h)) return 0;
    }
    memcpy(msg, h, sizeof h);
    // A datagram whose size is not what its header says is left masked;
    // the length check drops and counts it.
    size_t len = cms::load_le16(h + 4);
    if (!stream && len == n - ZOLT_HEADER_SIZE)
        for (size_t i = 0; i < len; ++i) msg[ZOLT_HEADER_SIZE + i] ^= h[15];
    return 1;
}

// ---- hooks of the session writes and the receive thread ----

void zolt_SecureEncipherPacket(int sid, uint8_t *header, uint8_t *, int length)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || !s->session_key) return;
    zolt_EncryptPacket(sessionKey(*s)->ctx, header, length);
}

void zolt_SecureEncipherHeader(int sid, uint8_t *header)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s || !s->session_key) return;
    AesEncBlk(&sessionKey(*s)->ctx, header, header);
}

void zolt_SessionKeyDecipher(uint8_t *msg, size_t n, const sockaddr_in *src, int stream)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!src || n < ZOLT_HEADER_SIZE || zolt_HeaderPlausible(msg)) return;
    // Sessions behind one relay share its address: each keyed session at
    // the sender's address tries its key until one makes sense of the header.
    ZoltLockGuard g(lib.gSessionLock);
    for (int i = 0; i < lib.gSessionNum && lib.gSessionInfo; ++i) {
        const ZoltSessionRecord &s = lib.gSessionInfo[i];
        if (s.state != ZOLT_SESSION_CONNECTED || !s.session_key || !zolt_SameAddr(s.addr, *src)) continue;
        if (zolt_DecipherWith(sessionKey(s)->ctx, msg, n, stream != 0)) return;
    }
}

// ---- the exchange ----

int _ZOLT_SendAesProtocolData(int sid, uint16_t code, const uint8_t *text)
{
    uint8_t msg[ZOLT_HEADER_SIZE + ZOLT_IDENTITY_EXT_SIZE + ZOLT_KEYED_PAYLOAD];
    ZoltSessionRecord copy;
    int n;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (!s || s->current_socket < 0 || s->path_kind == ZOLT_PATH_NONE) return ZOLT_ER_SEND_FAILED;
        copy.addr = s->addr;
        copy.current_socket = s->current_socket;
        copy.path_kind = s->path_kind;
        ZoltSessionWire w = zolt_SessionWire(*s);
        // Exchange messages are never enciphered; a session of the full
        // identity kind carries its identity in them as in its data.
        w.secure = false;
        uint8_t payload[ZOLT_KEYED_PAYLOAD] = {};
        if (text) memcpy(payload, text, ZOLT_KEY_LEN);
        cms::store_le16(payload + 34, code);
        n = zolt_EncodeDataMessage(msg, sizeof msg, w, 0, 0, payload, sizeof payload);
        if (n < 0) return -1;
        msg[15] = ZOLT_KEYED_MARK;
    }
    return zolt_SendOnCurrentPath(copy, msg, n);
}

void HandleAesProtocol(const ZoltMessage &m, int sid)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltDataView v;
    if (zolt_DecodeDataPayload(m.h, m.payload, v) != 0 || v.length < ZOLT_KEYED_PAYLOAD) {
        zolt_CountDrop();
        return;
    }
    // Only the session the exchange runs on moves it.
    if (sid != lib.gExchangeSid.load()) return;
    ZoltSessionRecord *s = zolt_SessionAt(sid);
    if (!s) return;
    const uint8_t *text = v.data;
    const uint16_t code = cms::load_le16(v.data + 34);
    const bool client = s->role == 0;
    const int st = lib.gStatus.load();
    bool ack = false;
    switch (code) {
    case MSG_CERTIFY_STRING:
        if (client && st == ST_WAITING) {
            memcpy(lib.gCertify, text, ZOLT_KEY_LEN);
            lib.gCertify[ZOLT_KEY_LEN] = '\0';
            setStatus(ST_TWO);
            LogFile(0, "[HandleAesProtocol] MSG_CERTIFY_STRING[%s]\n", lib.gCertify);
        }
        break;
    case MSG_CERTIFY_ANSWER:
        if (!client && st == ST_WAITING) {
            uint8_t mine[ZOLT_KEY_LEN];
            memcpy(mine, lib.gCertify, ZOLT_KEY_LEN);
            ZOLT_AES_ENC(sid, mine, lib.gUserKey, ZOLT_KEY_LEN);
            // All 32 bytes: the enciphered texts may hold NULs.
            setStatus(memcmp(mine, text, ZOLT_KEY_LEN) == 0 ? ST_TWO : ST_ONE);
        }
        break;
    case MSG_SESSION_KEY:
        if (!client) break;
        if (st == ST_TWO) {
            setSessionKey(s, text);
            setStatus(ST_ONE);
        }
        ack = true;
        break;
    case MSG_CERTIFY_FAILED:
        if (!client) break;
        setStatus(ST_FAILED);
        ack = true;
        break;
    case MSG_CERTIFY_ACK:
        if (!client && (st == ST_ONE || st == ST_TWO)) setStatus(ST_DONE);
        break;
    default: break;
    }
    // Two acknowledgements, sent back to back: the device repeats its message
    // until one arrives, so a pause here (with the session lock held) would
    // add nothing.
    if (ack)
        for (int i = 0; i < 2; ++i) _ZOLT_SendAesProtocolData(sid, MSG_CERTIFY_ACK, nullptr);
}

int ZOLT_Connect_ByUID2(const char *uid, const char *key, int mode)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    auto fail = [](int code) { return LogError(1, "ZOLT_Connect_ByUID2", __LINE__, code); };
    if (mode < 0 || mode > 2) return fail(ZOLT_ER_INVALID_SECURITY_MODE);
    ZoltLockGuard keyed(zolt_ClassicLib().gKeyedConnectLock);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        zolt_ClassicLib().gDeviceSecureMode = 0;
        zolt_ClassicLib().gMySecureMode = (uint16_t)mode;
    }
    int sid = ZOLT_Connect_ByUID(uid);
    if (sid < 0) {
        setMyMode(0);
        return fail(sid);
    }
    int settled;
    int device;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        device = zolt_ClassicLib().gDeviceSecureMode;
    }
    switch (settleModes(sid, mode, device, closeSession, ZOLT_ER_DEVICE_NOT_SECURE, ZOLT_ER_DEVICE_SECURE, &settled)) {
    case 0: setMyMode(0); return sid;
    case -1: setMyMode(0); return fail(settled);
    }

    const int interval = pacingMs(sid);
    const int limit = 15000 / interval;
    setUserKey(key);
    storeSessionUserKey(sid, key);
    zolt_ClassicLib().gExchangeSid = sid;
    setStatus(ST_WAITING);
    int rounds = 0;
    auto outOfRounds = [&] { return ++rounds > limit || !sessionAlive(sid); };
    auto stopped = [&] {
        if (!connectStopped(sid)) return false;
        closeSession(sid);
        return true;
    };
    auto exhausted = [&] {
        if (mode == 1) closeSession(sid);
        endExchange();
        setMyMode(0);
        return fail(ZOLT_ER_DEVICE_NOT_SECURE);
    };
    while (zolt_ClassicLib().gStatus.load() != ST_TWO) {
        if (zolt_ClassicLib().gStatus.load() == ST_FAILED) break;
        if (outOfRounds()) return exhausted();
        if (stopped()) {
            endExchange();
            setMyMode(0);
            return fail(ZOLT_ER_CONNECT_STOPPED);
        }
        waitStatus(interval, [](int st) { return st == ST_TWO || st == ST_FAILED; });
    }
    uint8_t answer[ZOLT_KEY_LEN];
    memcpy(answer, zolt_ClassicLib().gCertify, ZOLT_KEY_LEN);
    ZOLT_AES_ENC(sid, answer, zolt_ClassicLib().gUserKey, ZOLT_KEY_LEN);
    while (zolt_ClassicLib().gStatus.load() != ST_FAILED) {
        if (zolt_ClassicLib().gStatus.load() != ST_TWO) {
            setSecure(sid);
            endExchange();
            setMyMode(0);
            return sid;
        }
        if (outOfRounds()) return exhausted();
        if (stopped()) {
            endExchange();
            setMyMode(0);
            return fail(ZOLT_ER_CONNECT_STOPPED);
        }
        _ZOLT_SendAesProtocolData(sid, MSG_CERTIFY_ANSWER, answer);
        waitStatus(interval, [](int st) { return st != ST_TWO; });
    }
    if (mode == 1) closeSession(sid);
    endExchange();
    setMyMode(0);
    return fail(ZOLT_ER_AES_CERTIFY_FAILED);
}

int ZOLT_Listen2(unsigned int timeout_ms, const char *key, int mode)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Connect] Error: Not Initialized!\n");
        return ZOLT_ER_NOT_INITIALIZED;
    }
    auto fail = [](int code) { return LogError(1, "ZOLT_Listen2", __LINE__, code); };
    if (mode < 0 || mode > 2) return fail(ZOLT_ER_INVALID_SECURITY_MODE);
    // The device's mode stays what its last listen said, also between two
    // listens: a client that connects meanwhile learns the device's real
    // mode instead of "none".
    setMyMode(mode);
    int sid = ZOLT_Listen(timeout_ms);
    if (sid < 0) return fail(sid);
    // The client's request: kept by a local session itself (its client may
    // have connected before this listen began, and another one since);
    // otherwise the last one a connect left (not cleared when the listen
    // starts, for the same reason).
    int request;
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        request = s && s->security_recorded ? s->peer_security_mode : zolt_ClassicLib().gbClientRequestSecureSession;
    }
    int settled;
    switch (
        settleModes(sid, mode, request, releaseSession, ZOLT_ER_CLIENT_NOT_SECURE, ZOLT_ER_CLIENT_SECURE, &settled)) {
    case 0: return sid;
    case -1: return fail(settled);
    }

    const int interval = pacingMs(sid);
    const int limit = 15000 / interval;
    randString(zolt_ClassicLib().gCertify);
    setUserKey(key);
    storeSessionUserKey(sid, key);
    zolt_ClassicLib().gExchangeSid = sid;
    setStatus(ST_WAITING);
    int rounds = 0;
    auto failed = [&] {
        if (mode == 1) closeSession(sid);
        endExchange();
        return ZOLT_ER_AES_CERTIFY_FAILED;
    };
    for (;;) {
        int st = zolt_ClassicLib().gStatus.load();
        if (st == ST_FAILED) {
            if (mode == 1) _ZOLT_SendAesProtocolData(sid, MSG_CERTIFY_FAILED, nullptr);
            return failed();
        }
        if (st != ST_WAITING) break;
        _ZOLT_SendAesProtocolData(sid, MSG_CERTIFY_STRING, reinterpret_cast<uint8_t *>(zolt_ClassicLib().gCertify));
        if (++rounds > limit || !sessionAlive(sid)) return failed();
        waitStatus(interval, [](int st) { return st != ST_WAITING; });
    }
    uint8_t session_key[ZOLT_KEY_LEN + 1];
    randString(reinterpret_cast<char *>(session_key));
    ZOLT_AES_ENC(sid, session_key, zolt_ClassicLib().gUserKey, ZOLT_KEY_LEN);
    {
        ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
        ZoltSessionRecord *s = zolt_SessionAt(sid);
        if (s) setSessionKey(s, session_key);
    }
    bool wrong = false;
    for (;;) {
        int st = zolt_ClassicLib().gStatus.load();
        if (st == ST_DONE) break;
        if (st == ST_ONE) {
            wrong = true;
            _ZOLT_SendAesProtocolData(sid, MSG_CERTIFY_FAILED, nullptr);
        } else if (st == ST_TWO) {
            _ZOLT_SendAesProtocolData(sid, MSG_SESSION_KEY, session_key);
        }
        if (++rounds > limit || !sessionAlive(sid)) return failed();
        waitStatus(interval, [](int st) { return st == ST_DONE; });
    }
    explicit_bzero(session_key, sizeof session_key);
    endExchange();
    if (wrong) {
        if (mode == 1) closeSession(sid);
        return ZOLT_ER_AES_CERTIFY_FAILED;
    }
    setSecure(sid);
    return sid;
}
