/*
 * Draws a nonzero 16-bit identifier from the platform's secure generator.
 */
#include "zolt_random.h"

#include "pelk_platform.h"

uint16_t GenShortRandomID(void)
{
    uint16_t v = (uint16_t)(pelk_platform_SecureRandom32() % 65535u);
    return v == 0 ? 1 : v;
}
