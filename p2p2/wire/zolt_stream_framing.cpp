/*
 * Splits bytes read from a TCP stream into header-framed messages and tells the caller what to
 * keep and how much to read next. A pending skip count left by an oversized message is used up
 * first. Each complete message is then unscrambled in place and passed to fn, while a partial one
 * is kept for the next read. A bad magic drops the rest of the buffer, and an oversized length
 * starts a new skip.
 */
#include "zolt_stream_framing.h"

#include "zolt_message_codec.h"
#include "zolt_scramble.h"

ZoltStreamStep zolt_StreamStep(uint8_t *buf, int held, int capacity, ZoltStreamState &st, ZoltFrameFn fn, void *user)
{
    ZoltStreamStep out;
    int off = 0;
    // For example, with held 100 and skip 300, all 100 bytes are consumed and skip becomes 200.
    // The next read asks for the smaller of 200 and capacity, and nothing is kept.
    if (st.skip) {
        int n = held < (int)st.skip ? held : (int)st.skip;
        st.skip -= (uint32_t)n;
        off = n;
        if (st.skip) {
            out.next_read = st.skip < (uint32_t)capacity ? (int)st.skip : capacity;
            return out;
        }
    }
    for (;;) {
        const int avail = held - off;
        if (avail < ZOLT_HEADER_SIZE) {
            out.keep_from = off;
            out.keep_len = avail;
            out.next_read = ZOLT_HEADER_SIZE - avail;
            return out;
        }
        uint8_t head[ZOLT_HEADER_SIZE];
        // The header is read from a descrambled copy so buf stays untouched until the whole
        // message has arrived; zolt_ReceiveMessage then unscrambles it in place.
        ReverseTransCodePartial(buf + off, head, ZOLT_HEADER_SIZE, ZOLT_HEADER_SIZE);
        ZoltPacketHeader h;
        zolt_DecodeHeader(head, sizeof head, h);
        if (h.magic != ZOLT_MAGIC) {
            ++st.bad_magic;
            out.next_read = ZOLT_HEADER_SIZE;
            return out;
        }
        const int total = ZOLT_HEADER_SIZE + h.length;
        if (total > capacity) {
            ++st.oversized;
            // The avail bytes already held are dropped with the message; for example, total 2016
            // with 16 bytes held leaves skip 2000.
            st.skip = (uint32_t)(total - avail);
            out.next_read = st.skip < (uint32_t)capacity ? (int)st.skip : capacity;
            return out;
        }
        if (avail < total) {
            out.keep_from = off;
            out.keep_len = avail;
            out.next_read = total - avail;
            return out;
        }
        uint8_t *msg = buf + off;
        ZoltPacketHeader checked;
        zolt_ReceiveMessage(msg, (size_t)total, checked);
        if (fn) fn(msg, checked, user);
        off += total;
    }
}
