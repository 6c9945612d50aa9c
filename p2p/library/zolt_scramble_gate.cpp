// The exported gates of the scrambler: the same transform behind the call
// guard, for callers outside the library.

#include "kestrix.h"
#include "zolt_scramble.h"

void Luffy(const uint8_t *src, uint8_t *dst, uint16_t length, uint16_t count, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD || !src || !dst) return;
    TransCodePartial(src, dst, length, count);
}

void Zoro(const uint8_t *src, uint8_t *dst, uint16_t length, uint16_t count, unsigned int guard)
{
    if (guard != ZOLT_CALL_GUARD || !src || !dst) return;
    ReverseTransCodePartial(src, dst, length, count);
}
