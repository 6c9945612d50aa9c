/*
 * Parses the opening handshake into a handshake record, then answers it, and builds and parses
 * frames. The record's four strings are malloc'd copies: each refill frees the old value through
 * replace, and freeHandshake frees all four and resets the record. wsGetHandshakeAnswer reads only
 * the key and frameType that wsParseHandshake left in the record. On the frame side, wsMakeFrame
 * wraps wsMakeFrameHeader. A reader first calls wsPeekFrameLength to learn how many bytes one
 * frame takes, then passes them to wsParseInputFrame. The byte layout comes from the cms codec
 * functions in both directions.
 */
#include "WsProtocol.h"

#include "ws_frame_codec.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

const char WS_BAD_REQUEST_ANSWER[] = "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\n";
const char WS_NOT_FOUND_ANSWER[] = "HTTP/1.1 404 Not Found\r\n\r\n";
const char WS_FORBIDDEN_ANSWER[] = "HTTP/1.1 403 Forbidden\r\n\r\n";

namespace {

// Appended to the client's key before hashing, as the WebSocket accept computation requires.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The range checks come first so that memmem never gets a negative length or a range shorter than
// the needle; both cases answer null.
const uint8_t *find(const uint8_t *from, const uint8_t *end, const char *needle)
{
    size_t n = strlen(needle);
    if (from >= end || (size_t)(end - from) < n) return nullptr;
    return static_cast<const uint8_t *>(memmem(from, end - from, needle, n));
}

bool startsWith(const uint8_t *p, const uint8_t *end, const char *prefix)
{
    size_t n = strlen(prefix);
    return (size_t)(end - p) >= n && memcmp(p, prefix, n) == 0;
}

// Copies n bytes into a NUL-terminated heap string; answers null when malloc fails, and the caller
// stores that null like any other value.
char *dupText(const uint8_t *p, size_t n)
{
    char *s = static_cast<char *>(malloc(n + 1));
    if (s) {
        memcpy(s, p, n);
        s[n] = '\0';
    }
    return s;
}

void replace(char **slot, char *value)
{
    free(*slot);
    *slot = value;
}

// Each byte goes through unsigned char before tolower, because a negative char value would be
// outside tolower's allowed range.
std::string lowered(const uint8_t *p, size_t n)
{
    std::string s(reinterpret_cast<const char *>(p), n);
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

}  // namespace

void nullHandshake(struct handshake *hs)
{
    hs->host = nullptr;
    hs->origin = nullptr;
    hs->key = nullptr;
    hs->resource = nullptr;
    hs->frameType = WS_EMPTY_FRAME;
}

void freeHandshake(struct handshake *hs)
{
    free(hs->host);
    free(hs->origin);
    free(hs->key);
    free(hs->resource);
    nullHandshake(hs);
}

enum wsFrameType wsParseHandshake(const uint8_t *input, size_t inputLength, struct handshake *hs)
{
    const uint8_t *end = input + inputLength;
    // Nothing is parsed until the blank line that ends the headers has arrived.
    if (input == nullptr || find(input, end, "\r\n\r\n") == nullptr) return WS_INCOMPLETE_FRAME;

    auto fail = [hs]() {
        hs->frameType = WS_ERROR_FRAME;
        return WS_ERROR_FRAME;
    };

    // Values of an earlier refused attempt must not complete this one.
    replace(&hs->host, nullptr);
    replace(&hs->origin, nullptr);
    replace(&hs->key, nullptr);

    // Request line: "GET <resource> <version>"; only the resource matters.
    const uint8_t *lineEnd = find(input, end, "\r\n");
    if (!startsWith(input, end, "GET ")) return fail();
    const uint8_t *resStart = input + 4;
    const uint8_t *resEnd = static_cast<const uint8_t *>(memchr(resStart, ' ', lineEnd - resStart));
    if (resEnd == nullptr || resEnd == resStart) return fail();
    // The resource is the text between "GET " and the next space on the first line; an empty one
    // refuses the handshake.
    replace(&hs->resource, dupText(resStart, resEnd - resStart));

    bool connectionUpgrade = false;
    bool upgradeWebsocket = false;
    bool subProtocol = false;
    bool badVersion = false;
    bool tooLong = false;

    const uint8_t *line = lineEnd + 2;
    // Header lines are read one by one until the blank line. Names match only in exactly this
    // spelling and case, followed by one space, and unknown headers are skipped.
    while (line < end && line[0] != '\r' && !(end - line >= 2 && line[1] == '\n')) {
        const uint8_t *eol = find(line, end, "\r\n");
        if (eol == nullptr) break;
        auto value = [&](const char *name, const uint8_t **v, size_t *n) {
            if (!startsWith(line, eol, name)) return false;
            *v = line + strlen(name);
            *n = eol - *v;
            // The length limit covers only the recognised headers below, and an over-long value
            // refuses the whole handshake.
            if (*n > WS_MAX_HEADER_VALUE) tooLong = true;
            return true;
        };
        const uint8_t *v;
        size_t n;
        if (value("Host: ", &v, &n)) {
            // An empty Host, Origin or Key value is stored as null, so an empty Host or Key fails
            // the final check.
            replace(&hs->host, n ? dupText(v, n) : nullptr);
        } else if (value("Origin: ", &v, &n)) {
            replace(&hs->origin, n ? dupText(v, n) : nullptr);
        } else if (value("Sec-WebSocket-Protocol: ", &v, &n)) {
            subProtocol = true;
        } else if (value("Sec-WebSocket-Key: ", &v, &n)) {
            replace(&hs->key, n ? dupText(v, n) : nullptr);
        } else if (value("Sec-WebSocket-Version: ", &v, &n)) {
            // This check runs only when the version header is present, so a request without one is
            // not refused for its version.
            if (n < 2 || memcmp(v, "13", 2) != 0) badVersion = true;
        } else if (value("Connection: ", &v, &n)) {
            // For example, "keep-alive, Upgrade" counts, because the lowered text contains
            // "upgrade" anywhere. Upgrade, on the next branch, must instead begin with
            // "websocket".
            if (lowered(v, n).find("upgrade") != std::string::npos) connectionUpgrade = true;
        } else if (value("Upgrade: ", &v, &n)) {
            if (lowered(v, n).compare(0, 9, "websocket") == 0) upgradeWebsocket = true;
        }
        line = eol + 2;
    }

    if (hs->host && hs->key && connectionUpgrade && upgradeWebsocket && !subProtocol && !badVersion && !tooLong) {
        hs->frameType = WS_OPENING_FRAME;
        return WS_OPENING_FRAME;
    }
    return fail();
}

void wsGetHandshakeAnswer(const struct handshake *hs, uint8_t *out, size_t *outLength)
{
    if (outLength == nullptr) return;
    size_t capacity = *outLength;
    *outLength = 0;
    if (hs == nullptr || out == nullptr || capacity == 0 || hs->frameType != WS_OPENING_FRAME || hs->key == nullptr)
        return;

    std::string keyed = std::string(hs->key) + kAcceptGuid;
    uint8_t digest[20];
    sha1(digest, keyed.data(), keyed.size());
    // Base64 of the 20-byte digest is 4 × 7 = 28 characters, so 29 bytes leave room for the NUL
    // that base64 never writes.
    char accept[29];
    size_t n = base64(accept, sizeof accept - 1, digest, sizeof digest);
    accept[n] = '\0';

    int len = snprintf(reinterpret_cast<char *>(out), capacity,
                       "HTTP/1.1 101 Switching Protocols\r\n%s%s\r\n%s%s\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                       "Upgrade: ", "websocket", "Connection: ", "Upgrade", accept);
    // A truncated snprintf gives len >= capacity, and the answer then reports 0 bytes instead of a
    // cut-off response.
    if (len > 0 && (size_t)len < capacity) *outLength = (size_t)len;
}

size_t wsMakeFrameHeader(uint8_t *header, uint64_t payloadLength, enum wsFrameType frameType)
{
    if ((unsigned)frameType >= 0x10 || payloadLength > 0xFFFFFFFFull) return 0;
    // 0x80 sets FIN. For example, a payload of 125 gives a 2-byte header, 126 gives 4 bytes and
    // 65536 gives 10 bytes.
    const int n = cms::WsEncodeHead(header, WS_MAX_OUT_HEADER, (uint8_t)(0x80 | frameType), payloadLength, nullptr);
    return n < 0 ? 0 : (size_t)n;
}

void wsMakeFrame(const uint8_t *data, size_t dataLength, uint8_t *out, size_t *outLength, enum wsFrameType frameType)
{
    if (outLength == nullptr) return;
    size_t capacity = *outLength;
    *outLength = 0;
    if (out == nullptr || capacity == 0 || (data == nullptr && dataLength != 0)) return;
    uint8_t header[WS_MAX_OUT_HEADER];
    size_t h = wsMakeFrameHeader(header, dataLength, frameType);
    // Checking capacity < h before subtracting keeps capacity - h from wrapping.
    if (h == 0 || capacity < h || capacity - h < dataLength) return;
    memcpy(out, header, h);
    if (dataLength) memcpy(out + h, data, dataLength);
    *outLength = h + dataLength;
}

enum wsFrameType wsParseInputFrame(uint8_t *input, size_t inputLength, uint8_t **data, size_t *dataLength)
{
    if (input == nullptr || inputLength < 2) return WS_INCOMPLETE_FRAME;
    // A fragment, a reserved bit or an unknown opcode, before the length.
    if ((input[0] & 0x70) != 0 || (input[0] & 0x80) == 0 || !cms::WsKnownOpcode(input[0] & 0x0F)) return WS_ERROR_FRAME;
    // With fewer than 10 bytes the answer is still incomplete, so the refusal comes only once the
    // whole extended header is present.
    if ((input[1] & 0x7F) == 127)  // 64-bit lengths are refused
        return inputLength < 10 ? WS_INCOMPLETE_FRAME : WS_ERROR_FRAME;
    cms::WsHead head;
    switch (cms::WsParseFrame(input, inputLength, head)) {
    case cms::WsParse::kFrame: break;
    case cms::WsParse::kError: return WS_ERROR_FRAME;
    default: return WS_INCOMPLETE_FRAME;
    }
    if (head.length != 0) {
        if (data) *data = input + head.size;
        if (dataLength) *dataLength = (size_t)head.length;
    }
    return (enum wsFrameType)head.opcode;
}

int wsPeekFrameLength(const uint8_t *data, size_t size, size_t capacity, size_t *frameLength)
{
    cms::WsHead head;
    if (!cms::WsDecodeHead(data, size, head)) return 0;
    // head.size is compared first so that capacity - head.size cannot underflow. For example, with
    // capacity 1024, a 4-byte header and a length of 1021: 1021 > 1020, so the answer is -1.
    if (head.size > capacity || head.length > (uint64_t)(capacity - head.size)) return -1;
    if (frameLength) *frameLength = head.size + (size_t)head.length;
    return 1;
}
