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

void setNonBlocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

int ZOLT_OpenUDP_P2PSocket(void)
{
    if (gP2PSocket.load() < 0) {
        int fd = SetupSocket(gLocalUdpPort.load(), ZOLT_SOCKET_P2P_KIND);
        if (fd >= 0) {
            sockaddr_in a;
            socklen_t len = sizeof a;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
                LogFile(0, "[ZOLT_OpenUDP_P2PSocket] setup P2PSocket failed. skt: %d, PELK_ERRNO = %d\n", fd, errno);
                zolt_PoolRemove(fd);
                close(fd);
                return ZOLT_ER_SOCKET_OPTION_FAILED;
            }
            gP2PSocket = fd;
            gLocalUdpPort = ntohs(a.sin_port);
            UpdateLocalPort();
            LogFile(0, "[ZOLT_OpenUDP_P2PSocket] setup P2PSocket success. skt: %d, port: %d\n", fd,
                    (int)gLocalUdpPort.load());
        } else {
            gbDeviceLogin = 0;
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
    setNonBlocking(gP2PSocket.load());
    return 0;
}

int ZOLT_OpenUDP_LANSocket(void)
{
    if (gLanSocket.load() >= 0) return 0;
    int fd = SetupSocket(gDeviceSearchPort.load(), ZOLT_SOCKET_LAN_KIND);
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
    gLanSocket = fd;
    return 0;
}

int ReopenP2PSocket(uint16_t port)
{
    int old = gP2PSocket.exchange(-1);
    if (old >= 0) {
        zolt_PoolRemove(old);
        close(old);
    }
    gLocalUdpPort = port;
    zolt_TryPortCloseSockets();
    {
        // Every path through the old socket is gone with it.
        ZoltLockGuard g(gSessionLock);
        for (int i = 0; gSessionInfo && i < gSessionNum; ++i) {
            ZoltSessionRecord &s = gSessionInfo[i];
            for (int p = 0; p < ZOLT_PATH_COUNT; ++p) s.path_socket[p] = -1;
            s.current_socket = -1;
            s.path_kind = ZOLT_PATH_NONE;
        }
    }
    return ZOLT_OpenUDP_P2PSocket();
}

int ReopenLANSocket(void)
{
    int old = gLanSocket.exchange(-1);
    if (old < 0) return 0;
    zolt_PoolRemove(old);
    close(old);
    return ZOLT_OpenUDP_LANSocket();
}

int zolt_MoveP2PSocket(void)
{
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
    int old = gP2PSocket.exchange(fd);
    gLocalUdpPort = ntohs(a.sin_port);
    if (old >= 0) {
        zolt_PoolRemove(old);
        close(old);
    }
    UpdateLocalPort();
    LogFile(0, "[ZOLT_OpenUDP_P2PSocket] setup P2PSocket success. skt: %d, port: %d\n", fd, (int)gLocalUdpPort.load());
    return 0;
}

void ZOLT_ReInitSocket(uint16_t port)
{
    gbTcpRelayMode = 0;
    zolt_NatForget(p2pnat::FORGET_TYPE | p2pnat::FORGET_PORT | p2pnat::FORGET_TEMP);
    gbNetworkReachable = 0;
    gnDetectCount = 0;
    ReopenP2PSocket(port);
}
