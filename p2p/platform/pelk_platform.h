#ifndef PELK_PLATFORM_H
#define PELK_PLATFORM_H

// Thin platform layer of kestrix: sockets, interfaces, name resolution,
// threads, random numbers. Every other part reaches the OS through it.

#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "cms_export.h"

// Socket kinds.
enum { PELK_SOCK_UDP = 0, PELK_SOCK_TCP = 1 };

// Callback of a socket registered with the socket manager; also the
// connect-completion callback of pelk_Sock_Connect.
typedef int (*PelkSockCallback)(int fd, unsigned int kind, int status, void *arg);

CMS_EXPORT int pelk_Sock_Init(void);
CMS_EXPORT void pelk_Sock_DeInit(void);
CMS_EXPORT int pelk_Sock_Open(int kind, int unused1, int unused2, int blocking);
CMS_EXPORT int pelk_Sock_Close(int fd);
CMS_EXPORT int pelk_Sock_Shutdown(int fd, int how);
CMS_EXPORT int pelk_Sock_getsockname(int fd, struct sockaddr *addr, socklen_t *len);
CMS_EXPORT int pelk_Sock_SetOpt(int fd, int broadcast, int sndbuf, int rcvbuf);
CMS_EXPORT int pelk_Sock_Listen(int fd, int kind, int backlog);
CMS_EXPORT int pelk_Sock_Accept(int fd, int kind, struct sockaddr *addr, socklen_t *len);
CMS_EXPORT int pelk_Sock_Bind(int fd, int kind, uint16_t port);
CMS_EXPORT int pelk_Sock_IsSupportV6(void);

// Interface listing (IPv4 only, at most 4 addresses).
typedef struct PelkNetInterfaceInfo {
    uint8_t count;
    char mac_text[72];
    uint8_t mac[6];
    uint32_t addr[4];     // network byte order
    uint32_t netmask[4];  // network byte order
} PelkNetInterfaceInfo;

CMS_EXPORT int pelk_Net_GetInterfaceInfo(PelkNetInterfaceInfo *info);
CMS_EXPORT int pelk_Net_IsNetworkReachable(void);

typedef struct PelkDnsRequest {
    uint16_t count;
    char (*hosts)[128];
} PelkDnsRequest;

typedef struct PelkDnsAnswer {
    char host[128];
    int32_t result;
    uint16_t count;
    struct sockaddr_in addr[2];
} PelkDnsAnswer;

typedef void (*PelkDnsCallback)(PelkDnsAnswer answer);

// Dotted text of an IPv4 address, NUL-padded to 17 bytes (all zero for a
// null address). Not exported.
void pelk_Net_AddrText(const struct sockaddr_in *a, char out[17]);

// Resolves on a detached thread; answers the thread handle, 0 when out of memory.
CMS_EXPORT pthread_t pelk_Net_DnsResolve(const PelkDnsRequest *req, PelkDnsCallback cb);

// Threads: status 0 started, -1 not created (handle (pthread_t)-1), -2 not detached.
CMS_EXPORT pthread_t pelk_platform_CreateTask(int *status, void *(*start)(void *), void *arg, int detached);
CMS_EXPORT void pelk_platform_WaitForTaskExit(pthread_t thread);
CMS_EXPORT void pelk_platform_srand(void);
CMS_EXPORT int pelk_platform_rand(void);
CMS_EXPORT int pelk_platform_snprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
CMS_EXPORT int pelk_platform_CreateMemPool(void);
CMS_EXPORT int pelk_platform_rwlock_init(pthread_rwlock_t *lock);
CMS_EXPORT int pelk_platform_rwlock_destroy(pthread_rwlock_t *lock);

// Monotonic milliseconds truncated to 32 bits; 0xFFFFFFFF when the clock
// cannot be read. Time-outs and task periods run on it.
uint32_t pelk_platform_NowMs(void);

// 32 random bits from the kernel (getrandom). Anything that protects
// something (nonces, session ids, transaction ids) is drawn from here, never
// from pelk_platform_rand. Not exported.
uint32_t pelk_platform_SecureRandom32(void);

// Log lines of the shared layers go to the sink that their owner installs;
// without one they are dropped.
typedef void (*PelkLogSink)(int level, const char *fmt, va_list ap);
void pelk_platform_SetLogSink(PelkLogSink sink);
void pelk_platform_Log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void pelk_platform_LogV(int level, const char *fmt, va_list ap);

// Scoped holder of a pthread mutex.
class PelkLockGuard {
public:
    explicit PelkLockGuard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~PelkLockGuard() { pthread_mutex_unlock(&m_); }
    PelkLockGuard(const PelkLockGuard &) = delete;
    PelkLockGuard &operator=(const PelkLockGuard &) = delete;

private:
    pthread_mutex_t &m_;
};

#endif
