#ifndef CMS_FIELD_WALK_H
#define CMS_FIELD_WALK_H

// Fixed-offset payloads are described once, as a walk over their fields:
//   CMS_LAYOUT(Msg, m) { io.u32(0, m.channel); io.u8(4, m.flags); }
// The same walk stores a message (Put) or loads one (Get), so an encoder and
// its decoder cannot drift apart. A walk is declared beside its message type,
// where the helpers below find it by argument-dependent lookup.

#include "byte_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cms {
namespace walk {

struct Put {
    static constexpr bool kStores = true;
    template <class T>
    using Of = const T;
    uint8_t *p;
    Put at(size_t off) const { return Put{p + off}; }
    void u8(size_t off, uint8_t v) const { p[off] = v; }
    void u16(size_t off, uint16_t v) const { store_le16(p + off, v); }
    template <class T>
    void u32(size_t off, T v) const
    {
        store_le32(p + off, static_cast<uint32_t>(v));
    }
    void bytes(size_t off, const void *v, size_t n) const { memcpy(p + off, v, n); }
};

struct Get {
    static constexpr bool kStores = false;
    template <class T>
    using Of = T;
    const uint8_t *p;
    Get at(size_t off) const { return Get{p + off}; }
    void u8(size_t off, uint8_t &v) const { v = p[off]; }
    void u16(size_t off, uint16_t &v) const { v = load_le16(p + off); }
    template <class T>
    void u32(size_t off, T &v) const
    {
        v = static_cast<T>(load_le32(p + off));
    }
    void bytes(size_t off, void *v, size_t n) const { memcpy(v, p + off, n); }
};

// Declares the walk of Msg over `io`; for Put the message is const.
#define CMS_LAYOUT(Msg, m)                                                                                             \
    template <class IO>                                                                                                \
    void Walk(IO io, typename IO::template Of<Msg> &m)

// n bytes, zero where the walk writes nothing; the length or -1.
template <class M>
int EncodeFixed(uint8_t *buf, size_t size, const M &m, size_t n)
{
    if (!buf || size < n) return -1;
    memset(buf, 0, n);
    Walk(Put{buf}, m);
    return static_cast<int>(n);
}

// 0, or -1 when fewer than n bytes arrived.
template <class M>
int DecodeFixed(const uint8_t *data, size_t size, M &m, size_t n)
{
    if (!data || size < n) return -1;
    Walk(Get{data}, m);
    return 0;
}

// A head of `head` bytes followed by one `entry`-byte record per entry.
template <class M, class E>
int EncodeWithEntries(uint8_t *buf, size_t size, const M &m, size_t head, const std::vector<E> &entries, size_t entry)
{
    size_t need = head + entries.size() * entry;
    if (EncodeFixed(buf, size, m, need) < 0) return -1;
    uint8_t *p = buf + head;
    for (const E &e : entries) {
        Walk(Put{p}, e);
        p += entry;
    }
    return static_cast<int>(need);
}

// The entries that the stated count allows and that lie wholly inside the
// payload; the head must already have been checked to fit.
template <class E>
std::vector<E> DecodeEntries(const uint8_t *data, size_t size, size_t head, size_t entry, size_t stated)
{
    size_t n = std::min(stated, (size - head) / entry);
    std::vector<E> out(n);
    for (size_t i = 0; i < n; ++i) Walk(Get{data + head + i * entry}, out[i]);
    return out;
}

}  // namespace walk
}  // namespace cms

#endif
