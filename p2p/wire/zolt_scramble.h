#ifndef ZOLT_SCRAMBLE_H
#define ZOLT_SCRAMBLE_H

// The datagram scrambler shared by every peer of the protocol.
//
// The first `count` bytes are transformed in independent 16-byte blocks
// starting at offset 0; a last short block (1..15 bytes) is XORed with the
// key text and, for lengths 2, 4 and 8, reordered by a self-inverse
// permutation. Bytes from `count` to `length` are copied unchanged. Because
// blocks are independent and aligned, a message can be unscrambled header
// first and payload second.
//
// Source and destination may be the same buffer.

#include <stddef.h>
#include <stdint.h>

// Scrambles the first `count` bytes (all of them when count > length).
void TransCodePartial(const uint8_t *src, uint8_t *dst, size_t length, size_t count);
// Exact inverse of TransCodePartial with the same length and count.
void ReverseTransCodePartial(const uint8_t *src, uint8_t *dst, size_t length, size_t count);

// Tests: run the portable form even where a faster one exists.
void zolt_ScrambleUseGeneric(bool on);

// A message scrambled for sending covers its first 64 bytes in partial mode.
enum { ZOLT_PARTIAL_SCRAMBLE_BYTES = 64 };

#endif
