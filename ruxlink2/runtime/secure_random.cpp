/*
 * Returns a 32-bit value filled by cms::SecureRandomBytes, zero-initialized first.
 */
#include "secure_random.h"

#include "random_bytes.h"

namespace RUX2 {

uint32_t SecureRandom32()
{
    uint32_t v = 0;
    cms::SecureRandomBytes(&v, sizeof v);
    return v;
}

}  // namespace RUX2
