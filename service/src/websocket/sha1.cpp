/*
 * Adapts cms::Sha1, which takes the digest last, to this digest-first signature.
 */
#include "sha1.h"

#include "sha1_digest.h"

void sha1(uint8_t digest[20], const void *data, size_t length) { cms::Sha1(data, length, digest); }
