#pragma once
// SHA-1 digest (FIPS 180-4). Used only for the WebSocket accept key.
#include <cstddef>
#include <cstdint>

void sha1(uint8_t digest[20], const void *data, size_t length);
