/*
 * Holds the services the client code calls through, as a table chosen at run time. kDefaults wires
 * in the RetrieveAddrInfo and OvixStatistics functions and a thread starter. g_current points at
 * kDefaults until SetClientServices installs another table, and readers load that pointer
 * atomically.
 */
#include "ClientServices.h"

#include <atomic>

#include "OvixStatistics.h"
#include "RetrieveAddrInfo.h"
#include "cross_thread.h"

namespace zentoa {

namespace {

// The name argument is ignored.
int startThread(const char *, pthread_t *handle, void *(*entry)(void *), void *arg)
{
    return InitThread(handle, entry, arg);
}

const ClientServices kDefaults = {
    RetrieveAddrInfo::GetOvixAddr,
    RetrieveAddrInfo::GetBubbleAddr,
    RetrieveAddrInfo::GetLocalTcpAddr,
    RetrieveAddrInfo::GetTcptProxy,
    RetrieveAddrInfo::GetNatType,
    OvixStatistics::InitTask,
    OvixStatistics::AddTask,
    startThread,
    3000,
};

std::atomic<const ClientServices *> g_current{&kDefaults};

}  // namespace

const ClientServices &DefaultClientServices() { return kDefaults; }
const ClientServices &CurrentClientServices() { return *g_current.load(); }
// Only the pointer is stored, so the caller's table must outlive its use; null restores the
// defaults.
void SetClientServices(const ClientServices *services) { g_current.store(services ? services : &kDefaults); }

}  // namespace zentoa
