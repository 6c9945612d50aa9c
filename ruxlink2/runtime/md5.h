#ifndef RUXLINK2_RUNTIME_MD5_H
#define RUXLINK2_RUNTIME_MD5_H

// MD5 (RFC 1321) over the tree's one digest, with the digest as 32
// lower-case hexadecimal digits.

#include <stdint.h>

#include <string>

class CMD5Checksum {
public:
    CMD5Checksum();
    static std::string GetMD5(const unsigned char *data, unsigned int len);
    void Update(const unsigned char *data, unsigned int len);
    std::string Final();

private:
    unsigned char buffer_[64];
    uint32_t count_[2];  // bit count, low word first
    uint32_t md5_[4];
};

#endif
