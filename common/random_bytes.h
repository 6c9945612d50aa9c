#ifndef CMS_RANDOM_BYTES_H
#define CMS_RANDOM_BYTES_H

// Random bytes from the kernel for every value that protects something
// (nonces, session and transaction ids, keys): the one source of the tree.

#include <stddef.h>
#include <stdint.h>

namespace cms {

// Fills buf with length bytes from getrandom, or from /dev/urandom on a kernel
// without it. False when neither gave all the bytes (buf is then undefined).
bool SecureRandomBytes(void *buf, size_t length);

// 32 random bits; aborts when the kernel has none, since a guessable value
// would silently weaken whatever it protects.
uint32_t SecureRandom32();

}  // namespace cms

#endif
