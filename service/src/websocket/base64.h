#pragma once
// Base64 encoding (RFC 4648, standard alphabet, "=" padding).
#include <cstddef>
#include <cstdint>

// Encodes `length` bytes into `out`. Answers the encoded size (4 characters per
// started group of 3 bytes); writes nothing when `capacity` is smaller than that,
// and never writes a terminating NUL.
size_t base64(char *out, size_t capacity, const void *data, size_t length);
