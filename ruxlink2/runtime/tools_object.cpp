/*
 * Implements the tools interface on top of the library: logging through its Log, IPv4 address
 * keys, byte-count text, and MD5 text through CMD5Checksum.
 */
#include "tools_object.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include "dek_hash.h"
#include "md5.h"
#include "rux_library.h"
#include "service_traits.h"

namespace RUX2 {

unsigned long long CRuxTools::Addr2Int64(sockaddr *addr, unsigned int x)
{
    // A key function in the library's traits replaces the default mix below.
    if (lib_->Traits().addrKey != nullptr) return lib_->Traits().addrKey(addr, x);
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
    uint16_t port;
    uint32_t ip;
    memcpy(&port, &in->sin_port, 2);
    memcpy(&ip, &in->sin_addr, 4);
    // x fills the high 32 bits and the port fills bits 16 to 31, then the address, taken as
    // stored, is XORed over the low 32 bits, so its upper half mixes with the port.
    return ((static_cast<unsigned long long>(x) << 32) | (static_cast<unsigned long long>(port) << 16)) ^
           static_cast<unsigned long long>(ip);
}

void CRuxTools::TraceAddr(sockaddr *addr)
{
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    lib_->Log("TraceAddr:%s-%d\n", text, ntohs(in->sin_port));
}

int CRuxTools::GetSpeedStr(char *out, long long n)
{
    // The GB case truncates to hundredths by integer division while the others round in printf, so
    // 1536 gives 1.50KB.
    if (n >= 1073741824LL) return sprintf(out, "%.2fGB", static_cast<double>(n * 100 / 1073741824LL) / 100.0);
    if (n >= 1048576LL) return sprintf(out, "%.2fMB", static_cast<double>(n) / 1048576.0);
    if (n >= 1024LL) return sprintf(out, "%.2fKB", static_cast<double>(n) / 1024.0);
    return sprintf(out, "%dB", static_cast<int>(n));
}

void CRuxTools::Trace(const char *text) { lib_->Log("%s", text); }

int CRuxTools::GetMD5(unsigned char *data, int len, char *out)
{
    std::string d = CMD5Checksum::GetMD5(data, len > 0 ? static_cast<unsigned int>(len) : 0u);
    // Copies 33 bytes, the 32 reported characters plus the terminating zero, so out needs room for
    // 33.
    memcpy(out, d.c_str(), 33);
    return 32;
}

unsigned int CRuxTools::GetHashLong(char *text)
{
    std::string d =
        CMD5Checksum::GetMD5(reinterpret_cast<const unsigned char *>(text), static_cast<unsigned int>(strlen(text)));
    return DEKHash(d);
}

}  // namespace RUX2
