#ifndef RUXLINK2_RUNTIME_TOOLS_OBJECT_H
#define RUXLINK2_RUNTIME_TOOLS_OBJECT_H

// The library's tools object (IRuxTools): address keys, speed texts, MD5 text
// and the hash of a name.

#include "ruxlink2/ruxlink2.h"

namespace RUX2 {

class RuxLibrary;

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
