#include "RetrieveAddrInfo.h"

namespace {

bool badArgs(const char *id, unsigned *ipv4, unsigned short *port)
{
    return id == nullptr || id[0] == '\0' || ipv4 == nullptr || port == nullptr;
}

}  // namespace

int RetrieveAddrInfo::GetOvixAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return badArgs(id, ipv4, port) ? -1 : -4;
}

int RetrieveAddrInfo::GetBubbleAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return badArgs(id, ipv4, port) ? -1 : -4;
}

int RetrieveAddrInfo::GetLocalTcpAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return badArgs(id, ipv4, port) ? -1 : -3;
}

int RetrieveAddrInfo::GetLocalRuxAddr(const char *id, unsigned *ipv4, unsigned short *port)
{
    return badArgs(id, ipv4, port) ? -1 : -3;
}

struct sockaddr *RetrieveAddrInfo::GetTcptProxy(const char *) { return nullptr; }

int RetrieveAddrInfo::GetNatType(const char *, int *, int *) { return 0; }
