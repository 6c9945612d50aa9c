// The 230 extra sockets: the machinery holds each while it runs, and a
// session the one it reached its peer through (and, by rule, those that
// answered its client), so that the runner's end closes only the rest.

#include "tryport_engine_internal.h"

namespace p2ptryport {

namespace {

void closeSocket(TryPort &t, Socket &s)
{
    if (s.open) t.ops->close(t.ctx, s.sock);
    s = Socket{0, 0, 0, 0, ZoltRandomID{}, -1};
}

void unhold(TryPort &t, Socket &s)
{
    if (s.open && --s.uses <= 0) closeSocket(t, s);
}

// The session holds every socket that answered its client.
void holdAnswered(TryPort &t, int session, Held held, const ZoltRandomID &id)
{
    for (int i = 0; i < kSockets; ++i) {
        Socket &k = t.sockets[i];
        if (!k.open || i + 1 == held || k.held_by >= 0 || !k.answered || !sameId(t, k.answered_id, id)) continue;
        ++k.uses;
        k.held_by = session;
    }
}

}  // namespace

void makeSockets(TryPort &t)
{
    p2pengine::logf(t.ops->log, t.ctx, "ZOLT_OpenTryPortSocket\n");
    for (int i = 0; i < kSockets; ++i) {
        Socket &s = t.sockets[i];
        if (s.open) {
            ++s.uses;
            continue;
        }
        Sock sock = 0;
        const int r = t.ops->open(t.ctx, i, &sock);
        if (r == MADE) {
            s = Socket{sock, 1, 1, 0, ZoltRandomID{}, -1};
            continue;
        }
        if (r == NONE_NOW) return;
        p2pengine::logf(t.ops->log, t.ctx, "Error: open try port socket failed!\n");
        if (has(t, RULE_MAKE_STOPS_AT_FAILURE)) break;
    }
    t.made = 1;
}

void dropSockets(TryPort &t)
{
    if (!t.made) return;
    p2pengine::logf(t.ops->log, t.ctx, "ZOLT_ReleaseTryUselessPortSocket\n");
    for (Socket &s : t.sockets) unhold(t, s);
    t.made = 0;
}

void reached(TryPort &t, int session, Held &held, const ZoltRandomID &id, const Sock *sock)
{
    // The session's hold first: the node's end may close the unused
    // sockets. A later confirmation through another socket moves the
    // session's path there; it then holds that one too.
    for (int i = 0; sock && i < kSockets; ++i) {
        Socket &k = t.sockets[i];
        if (!k.open || k.sock != *sock) continue;
        if (held == 0) {
            ++k.uses;
            held = (Held)(i + 1);
        } else if (i + 1 != held && k.held_by < 0) {
            ++k.uses;
            k.held_by = session;
        }
        break;
    }
    if (has(t, RULE_KEEP_ANSWERING)) holdAnswered(t, session, held, id);
    release(t, id);
}

void answered(TryPort &t, Sock sock, const ZoltRandomID &id, int session, Held held)
{
    if (!has(t, RULE_KEEP_ANSWERING)) return;
    for (Socket &k : t.sockets)
        if (k.open && k.sock == sock) {
            k.answered = 1;
            k.answered_id = id;
            break;
        }
    // A session that reached its client through an extra socket holds it
    // at once; others take it when they do.
    if (session >= 0 && held != 0) holdAnswered(t, session, held, id);
}

void release_session(TryPort &t, int session, Held &held, const ZoltRandomID &id)
{
    release(t, id);
    if (held > 0 && held <= kSockets) unhold(t, t.sockets[held - 1]);
    held = 0;
    if (session < 0) return;
    for (Socket &k : t.sockets) {
        if (!k.open || k.held_by != session) continue;
        k.held_by = -1;
        unhold(t, k);
    }
}

void close_sockets(TryPort &t)
{
    for (Socket &s : t.sockets) closeSocket(t, s);
    t.made = 0;
}

int socket_count(const TryPort &t)
{
    int k = 0;
    for (const Socket &s : t.sockets) k += s.open;
    return k;
}

}  // namespace p2ptryport
