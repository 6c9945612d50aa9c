/*
 * Writes and reads the reliable packet extension, whose size the caller picks with long_form.
 */
#include "zolt_reliable_msg.h"

#include <string.h>

#include "byte_io.h"

int zolt_EncodeReliableExt(uint8_t *buf, size_t size, const ZoltReliableExt &e, bool long_form)
{
    const size_t n = long_form ? ZOLT_RELIABLE_LONG_EXT : ZOLT_RELIABLE_SHORT_EXT;
    if (!buf || size < n) return -1;
    // Zeroing first makes bytes 8, 10 and 11 go out as zero.
    memset(buf, 0, n);
    cms::store_le32(buf, e.packet_id);
    cms::store_le32(buf + 4, e.random_id);
    buf[9] = e.kind;
    if (long_form) cms::store_le32(buf + 12, e.partial_mac);
    return (int)n;
}

int zolt_DecodeReliableExt(const uint8_t *payload, size_t length, bool long_form, ZoltReliableExt &e)
{
    const size_t n = long_form ? ZOLT_RELIABLE_LONG_EXT : ZOLT_RELIABLE_SHORT_EXT;
    if (!payload || length < n) return -1;
    // Reset so a short form reads partial_mac as 0; payload bytes past the extension are left for
    // the caller.
    e = ZoltReliableExt();
    e.packet_id = cms::load_le32(payload);
    e.random_id = cms::load_le32(payload + 4);
    e.kind = payload[9];
    if (long_form) e.partial_mac = cms::load_le32(payload + 12);
    return (int)n;
}
