// Attaches the library to its lower layers: the socket and task manager runs
// under gSessionLock and logs through the library's log; the socket layer
// dispatches under gSessionLock to the handlers registered here and calls
// back for what only the session table knows.

#include <string.h>

#include <mutex>

#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "pelk_taskmng.h"
#include "zolt_connect.h"
#include "zolt_handlers.h"
#include "zolt_layers.h"
#include "zolt_locks.h"
#include "zolt_servers.h"
#include "zolt_session_io.h"
#include "zolt_sock.h"
#include "zolt_sockets.h"
#include "zolt_state.h"

namespace {

void logSink(int level, const char *fmt, va_list ap) { LogFileV(level, fmt, ap); }

// A broken pipe on send or "not connected" on receive: the socket opens anew.
void socketFailed(int fd, int)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (fd == lib.gP2PSocket.load())
        ReopenP2PSocket(lib.gLocalUdpPort.load());
    else if (fd == lib.gLanSocket.load())
        ReopenLANSocket();
}

// Forgets fd in the device's master connections; true when found.
bool forgetMaster(ZoltSessionRecord &s, int fd)
{
    for (int m = 0; m < ZOLT_TCP_MASTER_SOCKETS; ++m) {
        if (s.tcp_master_socket[m] != fd) continue;
        pelk_SockMng_Remove(fd, PELK_FD_CONNECT);
        s.tcp_master_socket[m] = -1;
        if (s.tcp_master_state[m] != 1) s.tcp_master_state[m] = 2;
        return true;
    }
    return false;
}

// A server connection is gone: the device's login or the connect that
// holds it forgets it.
void tcpClosed(int fd, bool registered)
{
    ZoltLockGuard g(zolt_ClassicLib().gSessionLock);
    int relay = fd;
    if (registered && fd >= 0 && zolt_ClassicLib().gRelayTcpSocket.compare_exchange_strong(relay, -1))
        zolt_ClassicLib().geTcpConnectedServerStatus = 2;
    if (forgetMaster(zolt_ClassicLib().gDeviceSessionInfo, fd)) return;
    for (int i = 0; zolt_ClassicLib().gSessionInfo && i < zolt_ClassicLib().gSessionNum; ++i) {
        if (!p2pconn::engine_holds(zolt_ClassicLib().gSessionInfo[i].connect, fd)) continue;
        pelk_SockMng_Remove(fd, PELK_FD_CONNECT);
        p2pconn::driver_record_input<ZoltSessionRecord>(
            zolt_ClassicConnect().driver, i, pelk_platform_NowMs(),
            [fd](p2pconn::Engine &e, uint32_t now, ZoltSessionRecord &) { p2pconn::engine_on_tcp_closed(e, now, fd); });
        return;
    }
}

bool streamMode() { return zolt_ClassicLib().gbFlagUseTcpSocket.load() != 0; }

void attach()
{
    pelk_platform_SetLogSink(logSink);
    pelk_SockTaskMng_UseLock(&zolt_ClassicLib().gSessionLock);
    ZoltSockHooks hooks;
    hooks.dispatch_lock = &zolt_ClassicLib().gSessionLock;
    hooks.recv_idle = _ZOLT_DoRecvIdle;
    hooks.socket_failed = socketFailed;
    hooks.tcp_closed = tcpClosed;
    hooks.decipher = zolt_SessionKeyDecipher;
    hooks.stream_mode = streamMode;
    hooks.batch_end = zolt_WakeOwedReaders;
    zolt_SockLayerInit(hooks);
    zolt_RegisterHandlers();
}

}  // namespace

void zolt_AttachLayers(void) { std::call_once(zolt_ClassicLib().gAttached, attach); }

void _ZOLT_DoRecvIdle(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    ZoltLockGuard g(lib.gSessionLock);
    for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) {
        ZoltSessionRecord *s = zolt_SessionAt(i);
        for (int c = 0; c < ZOLT_CHANNELS; ++c) {
            if (!s->recv_idle_cb[c] || !s->recv_idle_armed[c]) continue;
            s->recv_idle_armed[c] = 0;
            s->recv_idle_cb[c](i, (unsigned char)c, nullptr, 0, 0);
            s = zolt_SessionAt(i);  // a callback may end the table
            if (!s) return;
        }
    }
}
