#ifndef CMS_BYTE_IO_H
#define CMS_BYTE_IO_H

// Byte order and bounds-checked cursors for every wire and file codec of the
// tree. Loads and stores go byte by byte, so they never depend on alignment or
// on the host's byte order.
//
// ByteReader and ByteWriter keep a sticky failure flag: once a read or write
// would cross the end, it does nothing, reads give 0, and ok() stays false.
// A codec checks ok() once at the end instead of after every field.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace cms {

inline uint16_t load_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t *p)
{
    return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}
inline uint16_t load_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t load_be32(const uint8_t *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline uint64_t load_be64(const uint8_t *p)
{
    return (static_cast<uint64_t>(load_be32(p)) << 32) | static_cast<uint64_t>(load_be32(p + 4));
}

inline void store_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void store_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline void store_be64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

class ByteReader {
public:
    ByteReader(const void *data, size_t size)
        : p_(static_cast<const uint8_t *>(data)), size_(data != nullptr ? size : 0)
    {
    }

    bool ok() const { return ok_; }
    size_t pos() const { return pos_; }
    size_t size() const { return size_; }
    size_t remaining() const { return size_ - pos_; }
    // The bytes at the cursor (valid for remaining() bytes).
    const uint8_t *cursor() const { return p_ + pos_; }

    // True when n more bytes are there; false (and failed for good) otherwise.
    bool need(size_t n)
    {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    bool skip(size_t n)
    {
        if (!need(n)) return false;
        pos_ += n;
        return true;
    }
    // Moves the cursor to an absolute offset within the data.
    bool seek(size_t off)
    {
        if (!ok_ || off > size_) {
            ok_ = false;
            return false;
        }
        pos_ = off;
        return true;
    }
    bool bytes(void *dst, size_t n)
    {
        if (!need(n)) return false;
        if (n != 0) memcpy(dst, p_ + pos_, n);
        pos_ += n;
        return true;
    }

    uint8_t u8() { return need(1) ? p_[pos_++] : 0; }
    uint16_t le16() { return take<uint16_t, 2>(load_le16); }
    uint32_t le32() { return take<uint32_t, 4>(load_le32); }
    uint64_t le64() { return take<uint64_t, 8>(load_le64); }
    uint16_t be16() { return take<uint16_t, 2>(load_be16); }
    uint32_t be32() { return take<uint32_t, 4>(load_be32); }
    uint64_t be64() { return take<uint64_t, 8>(load_be64); }

private:
    template <typename T, size_t N>
    T take(T (*load)(const uint8_t *))
    {
        if (!need(N)) return 0;
        T v = load(p_ + pos_);
        pos_ += N;
        return v;
    }

    const uint8_t *p_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteWriter {
public:
    ByteWriter(void *buf, size_t capacity) : p_(static_cast<uint8_t *>(buf)), cap_(buf != nullptr ? capacity : 0) {}

    bool ok() const { return ok_; }
    // Bytes written so far (the encoded length when ok()).
    size_t size() const { return pos_; }
    size_t remaining() const { return cap_ - pos_; }

    bool need(size_t n)
    {
        if (!ok_ || n > cap_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    bool bytes(const void *src, size_t n)
    {
        if (!need(n)) return false;
        if (n != 0) memcpy(p_ + pos_, src, n);
        pos_ += n;
        return true;
    }
    bool fill(uint8_t v, size_t n)
    {
        if (!need(n)) return false;
        memset(p_ + pos_, v, n);
        pos_ += n;
        return true;
    }
    bool u8(uint8_t v)
    {
        return put<uint8_t, 1>(v, [](uint8_t *p, uint8_t x) { p[0] = x; });
    }
    bool le16(uint16_t v) { return put<uint16_t, 2>(v, store_le16); }
    bool le32(uint32_t v) { return put<uint32_t, 4>(v, store_le32); }
    bool le64(uint64_t v) { return put<uint64_t, 8>(v, store_le64); }
    bool be16(uint16_t v) { return put<uint16_t, 2>(v, store_be16); }
    bool be32(uint32_t v) { return put<uint32_t, 4>(v, store_be32); }
    bool be64(uint64_t v) { return put<uint64_t, 8>(v, store_be64); }

private:
    template <typename T, size_t N>
    bool put(T v, void (*store)(uint8_t *, T))
    {
        if (!need(N)) return false;
        store(p_ + pos_, v);
        pos_ += N;
        return true;
    }

    uint8_t *p_;
    size_t cap_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace cms

#endif
