#ifndef RUXPEER_SHA256_H
#define RUXPEER_SHA256_H

// SHA-256 (FIPS 180-4) of a byte stream, for checking transfers end to end.

#include <stddef.h>
#include <stdint.h>

#include <string>

class Sha256 {
public:
    Sha256();
    void Update(const void *data, size_t n);
    std::string HexDigest();  // finishes; 64 lower-case digits

private:
    void Block(const uint8_t *p);
    uint32_t h_[8];
    uint8_t buf_[64];
    size_t used_ = 0;
    uint64_t bytes_ = 0;
};

#endif
