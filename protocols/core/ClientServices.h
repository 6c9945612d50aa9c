#ifndef ZENTOA_CLIENT_SERVICES_H
#define ZENTOA_CLIENT_SERVICES_H

// What the client asks of the rest of the SDK: where a device is reachable,
// where its reports go, and how its threads start. The defaults call the
// address retrieval service, the statistics queue and InitThread; a test
// build replaces them to script lookups and refuse thread starts.

#include <pthread.h>
#include <sys/socket.h>

struct OvixStatisticsTask;

namespace zentoa {

struct ClientServices {
    int (*getOvixAddr)(const char *id, unsigned *ipv4, unsigned short *port);
    int (*getBubbleAddr)(const char *id, unsigned *ipv4, unsigned short *port);
    int (*getLocalTcpAddr)(const char *id, unsigned *ipv4, unsigned short *port);
    struct sockaddr *(*getTcptProxy)(const char *id);
    int (*getNatType)(const char *id, int *own, int *device);
    int (*statsInit)(OvixStatisticsTask *task, const char *id);
    int (*statsAdd)(OvixStatisticsTask *task, int kind, const char *text);
    // role names the thread: "connect", "hole", "local", "relay", "disconnect", "closedelay".
    int (*startThread)(const char *role, pthread_t *handle, void *(*entry)(void *), void *arg);
    // How long a connected relay waits for hole punching (3000 ms).
    unsigned relayHoldMs;
};

const ClientServices &DefaultClientServices();
const ClientServices &CurrentClientServices();
// Replaces the services of clients made afterwards (null restores the
// defaults). The table must outlive those clients.
void SetClientServices(const ClientServices *services);

}  // namespace zentoa

#endif
