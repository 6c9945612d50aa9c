#ifndef ZENTOA_VERIFY_INTERNAL_H
#define ZENTOA_VERIFY_INTERNAL_H

#include <stddef.h>

namespace zentoa {

// Tests only: sees each working buffer of VerifyDecode after it was wiped,
// just before it is freed.
extern void (*g_verifyReleaseHook)(const unsigned char *buf, size_t size);

}  // namespace zentoa

#endif
