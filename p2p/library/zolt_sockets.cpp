// The library's own UDP sockets: the P2P socket (sessions, servers) and the
// LAN search socket, opened on first use and opened anew when they break.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "zolt_locks.h"
#include "zolt_network.h"
#include "zolt_punch.h"
#include "zolt_sock.h"
#include "zolt_sockets.h"
#include "zolt_state.h"
#include "zolt_try_port.h"

namespace {

// If reading the flags fails the socket is left as it is; a failure to set them is not reported.
void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

int ZOLT_OpenUDP_P2PSocket(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // An existing socket is kept; only when the stored number is negative is a new one set up.
    if (lib.gP2PSocket.load() < 0) {
        int fd = SetupSocket(lib.gLocalUdpPort.load(), ZOLT_SOCKET_P2P_KIND);
        if (fd >= 0) {
            sockaddr_in a;
            socklen_t len = sizeof a;
            // getsockname gives the port really bound: with gLocalUdpPort 0 the kernel chooses
            // one, and that port is what gets stored and announced through UpdateLocalPort.
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
                LogFile(0, "[ZOLT_OpenUDP_P2PSocket] setup P2PSocket failed. skt: %d, PELK_ERRNO = %d\n", fd, errno);
                // On this failure the new descriptor leaves the pool and is closed, so gP2PSocket
                // stays -1.
                zolt_PoolRemove(fd);
                close(fd);
                return ZOLT_ER_SOCKET_OPTION_FAILED;
            }
            lib.gP2PSocket = fd;
            lib.gLocalUdpPort = ntohs(a.sin_port);
            UpdateLocalPort();
            LogFile(0, "[ZOLT_OpenUDP_P2PSocket] setup P2PSocket success. skt: %d, port: %d\n", fd,
                    (int)lib.gLocalUdpPort.load());
        } else {
            // Any failure to set up the socket also clears the device-login flag.
            lib.gbDeviceLogin = 0;
            // SetupSocket reports -3 for a bind failure, -2 for an option failure and any other
            // negative value as a creation failure.
            if (fd == -3) {
                LogFile(0, "[ZOLT_Connect] Error: Socket bind Failed!\n");
                return ZOLT_ER_SOCKET_BIND_FAILED;
            }
            if (fd == -2) {
                LogFile(0, "[ZOLT_Connect] Error: Socket option setting Failed!\n");
                return ZOLT_ER_SOCKET_OPTION_FAILED;
            }
            LogFile(0, "[ZOLT_Connect] Error: Socket Creation Failed!\n");
            return ZOLT_ER_SOCKET_CREATE_FAILED;
        }
    }
    // Runs on every successful call, including when the socket already existed.
    setNonBlocking(lib.gP2PSocket.load());
    return 0;
}

int ZOLT_OpenUDP_LANSocket(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // An open LAN socket is kept as is; unlike the P2P socket it is not set non-blocking here.
    if (lib.gLanSocket.load() >= 0) return 0;
    int fd = SetupSocket(lib.gDeviceSearchPort.load(), ZOLT_SOCKET_LAN_KIND);
    if (fd == -3) {
        LogFile(0, "[ZOLT_OpenUDP_LANSocket] Error: Lan Search Socket bind Failed!\n");
        return ZOLT_LOG_ERR(ZOLT_ER_SOCKET_BIND_FAILED);
    }
    if (fd == -2) {
        LogFile(0, "[ZOLT_OpenUDP_LANSocket] Error: Lan Search Socket option setting Failed!\n");
        return ZOLT_LOG_ERR(ZOLT_ER_SOCKET_OPTION_FAILED);
    }
    if (fd < 0) {
        LogFile(0, "[ZOLT_OpenUDP_LANSocket] Error: Lan Search Socket Creaktion Failed!\n");
        return ZOLT_LOG_ERR(ZOLT_ER_SOCKET_CREATE_FAILED);
    }
    lib.gLanSocket = fd;
    return 0;
}

int ReopenP2PSocket(uint16_t port)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // The socket is taken out with exchange before it is closed, so other readers see -1 rather
    // than a closed number.
    int old = lib.gP2PSocket.exchange(-1);
    if (old >= 0) {
        zolt_PoolRemove(old);
        close(old);
    }
    // The port is stored first so the open binds to it; 0 lets the kernel choose.
    lib.gLocalUdpPort = port;
    zolt_TryPortCloseSockets();
    {
        // Every path through the old socket is gone with it.
        ZoltLockGuard g(lib.gSessionLock);
        // Every session's paths and current socket are cleared under gSessionLock so no session
        // keeps sending on the closed number.
        for (int i = 0; lib.gSessionInfo && i < lib.gSessionNum; ++i) {
            ZoltSessionRecord &s = lib.gSessionInfo[i];
            for (int p = 0; p < ZOLT_PATH_COUNT; ++p) s.path_socket[p] = -1;
            s.current_socket = -1;
            s.path_kind = ZOLT_PATH_NONE;
        }
    }
    return ZOLT_OpenUDP_P2PSocket();
}

int ReopenLANSocket(void)
{
    int old = zolt_ClassicLib().gLanSocket.exchange(-1);
    // Only a LAN socket that was open is reopened; with none open the call does nothing and
    // returns 0.
    if (old < 0) return 0;
    zolt_PoolRemove(old);
    close(old);
    return ZOLT_OpenUDP_LANSocket();
}

int zolt_MoveP2PSocket(void)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    // The new socket is fully set up and checked before the swap, so any failure leaves the old
    // socket in use.
    int fd = SetupSocket(0, ZOLT_SOCKET_P2P_KIND);
    if (fd < 0) return -1;
    sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        zolt_PoolRemove(fd);
        close(fd);
        return -1;
    }
    setNonBlocking(fd);
    // The swap is a single exchange, so readers see either the old or the new socket, and the old
    // one is closed only after that.
    int old = lib.gP2PSocket.exchange(fd);
    lib.gLocalUdpPort = ntohs(a.sin_port);
    if (old >= 0) {
        zolt_PoolRemove(old);
        close(old);
    }
    UpdateLocalPort();
    LogFile(0, "[ZOLT_OpenUDP_P2PSocket] setup P2PSocket success. skt: %d, port: %d\n", fd,
            (int)lib.gLocalUdpPort.load());
    return 0;
}

void ZOLT_ReInitSocket(uint16_t port)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    lib.gbTcpRelayMode = 0;
    // NAT type, port and temporary data and network reachability are forgotten because they
    // described the old socket; the reopen then binds to the given port.
    zolt_NatForget(p2pnat::FORGET_TYPE | p2pnat::FORGET_PORT | p2pnat::FORGET_TEMP);
    lib.gbNetworkReachable = 0;
    lib.gnDetectCount = 0;
    ReopenP2PSocket(port);
}
