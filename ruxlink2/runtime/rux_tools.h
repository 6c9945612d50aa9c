#ifndef RUXLINK2_RUNTIME_RUX_TOOLS_H
#define RUXLINK2_RUNTIME_RUX_TOOLS_H

// The library's tools object: address keys, speed texts, MD5 text and the
// string hash that names relay channels.

#include <stdint.h>

#include <string>

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class RuxLibrary;

// DEK hash: starts at the length; per byte h = (h << 5) ^ (h >> 27) ^ byte,
// with a logical shift.
uint32_t DEKHash(const std::string &s);

// A dotted address or a host name to its first IPv4 address (network order);
// false when it does not resolve.
bool ResolveIPv4(const char *host, uint32_t *addr);

class CRuxTools : public IRuxTools {
public:
    explicit CRuxTools(RuxLibrary *lib) : lib_(lib) {}
    virtual ~CRuxTools() {}
    unsigned long long Addr2Int64(sockaddr *addr, unsigned int x) override;
    void TraceAddr(sockaddr *addr) override;
    int GetSpeedStr(char *out, long long bytes) override;
    void Trace(const char *text) override;
    int GetMD5(unsigned char *data, int len, char *out) override;
    unsigned int GetHashLong(char *text) override;

private:
    RuxLibrary *lib_;
};

}  // namespace RUX2

#endif
