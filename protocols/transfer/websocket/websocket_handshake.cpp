// Server side of the opening handshake, and the SHA-1 and Base64 it needs.

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sha1_digest.h"
#include "base64_text.h"
#include "websocket.h"

namespace {

// Appended to the client's key before hashing, as RFC 6455 defines for Sec-WebSocket-Accept.
const char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A recognized header whose value is empty or longer than this fails the whole request.
const size_t kMaxValue = 255;

// A NUL-terminated heap copy of n bytes that the caller frees, or null when malloc fails.
char *copyText(const char *p, size_t n)
{
    char *s = static_cast<char *>(malloc(n + 1));
    if (s == nullptr) return nullptr;
    memcpy(s, p, n);
    s[n] = '\0';
    return s;
}

bool startsWith(const char *line, size_t len, const char *prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(line, prefix, n) == 0;
}

std::string lower(const char *p, size_t n)
{
    std::string s(p, n);
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

void sha1mix(uint32_t state[5], const unsigned char block[64]) { cms::Sha1Compress(state, block); }

void sha1(const unsigned char *data, size_t length, unsigned char digest[20]) { cms::Sha1(data, length, digest); }

// Returns the encoded length whether or not it wrote; out stays untouched when null or too small.
// Example: 20 bytes need 4 * ((20 + 2) / 3) = 28.
size_t _base64(const unsigned char *data, size_t length, char *out, size_t size)
{
    size_t needed = cms::Base64Size(length);
    if (out != nullptr && size >= needed) cms::Base64Encode(data, length, out);
    return needed;
}

size_t base64(const unsigned char *data, size_t length, char *out, size_t size)
{
    return _base64(data, length, out, size);
}

void nullHandshake(struct handshake *hs)
{
    if (hs == nullptr) return;
    hs->host = hs->origin = hs->key = hs->resource = nullptr;
    hs->frameType = WS_EMPTY_FRAME;
}

void freeHandshake(struct handshake *hs)
{
    if (hs == nullptr) return;
    free(hs->host);
    free(hs->origin);
    free(hs->key);
    free(hs->resource);
    nullHandshake(hs);
}

// Example: GET /chat HTTP/1.1 gives resource /chat, slash included; the request line must end in
// exactly HTTP/1.1.
wsFrameType wsParseHandshake(const unsigned char *text, size_t length, struct handshake *hs)
{
    if (text == nullptr || hs == nullptr) return WS_ERROR_FRAME;
    const char *begin = reinterpret_cast<const char *>(text);
    std::string all(begin, length);
    size_t headEnd = all.find("\r\n\r\n");
    // Nothing is parsed or freed until the blank line ending the head has arrived.
    if (headEnd == std::string::npos) return hs->frameType = WS_INCOMPLETE_FRAME;
    if (all.compare(0, 4, "GET ") != 0) return hs->frameType = WS_ERROR_FRAME;

    size_t lineEnd = all.find("\r\n");
    std::string first = all.substr(4, lineEnd - 4);
    size_t sp = first.find(' ');
    if (sp == std::string::npos || sp == 0 || first.compare(sp, std::string::npos, " HTTP/1.1") != 0)
        return hs->frameType = WS_ERROR_FRAME;
    // Old strings are released only once the request line has passed, so a refused line leaves hs
    // as it was.
    freeHandshake(hs);
    hs->resource = copyText(first.data(), sp);

    bool connection = false, upgrade = false, version = false, subprotocol = false, bad = hs->resource == nullptr;
    size_t pos = lineEnd + 2;
    // The blank line begins at headEnd + 2, so the loop stops there. Header names match
    // case-sensitively with one space after the colon, and unknown headers are skipped.
    while (pos < headEnd + 2 && !bad) {
        size_t eol = all.find("\r\n", pos);
        const char *line = all.data() + pos;
        size_t len = eol - pos;
        pos = eol + 2;
        if (len == 0) break;
        static const char *const names[] = {
            "Host: ",       "Origin: ", "Sec-WebSocket-Protocol: ", "Sec-WebSocket-Key: ", "Sec-WebSocket-Version: ",
            "Connection: ", "Upgrade: "};
        int which = -1;
        for (int i = 0; i < 7 && which < 0; ++i)
            if (startsWith(line, len, names[i])) which = i;
        if (which < 0) continue;
        size_t skip = strlen(names[which]);
        const char *value = line + skip;
        size_t vlen = len - skip;
        if (vlen == 0 || vlen > kMaxValue) {
            bad = true;
            break;
        }
        switch (which) {
        case 0:
            // A repeated header replaces the earlier copy and frees it.
            free(hs->host);
            hs->host = copyText(value, vlen);
            break;
        case 1:
            free(hs->origin);
            hs->origin = copyText(value, vlen);
            break;
        case 2: subprotocol = true; break;
        case 3:
            free(hs->key);
            hs->key = copyText(value, vlen);
            break;
        // Any value beginning with 13 is accepted.
        case 4: version = vlen >= 2 && memcmp(value, "13", 2) == 0; break;
        // Connection may list other tokens: keep-alive, Upgrade passes.
        case 5: connection = lower(value, vlen).find("upgrade") != std::string::npos; break;
        case 6: upgrade = lower(value, vlen).compare(0, 9, "websocket") == 0; break;
        }
    }
    // Any Sec-WebSocket-Protocol header refuses the request, since no subprotocol is offered.
    bool ok = !bad && hs->host != nullptr && hs->key != nullptr && connection && upgrade && version && !subprotocol;
    return hs->frameType = ok ? WS_OPENING_FRAME : WS_ERROR_FRAME;
}

int wsGetHandshakeAnswer(const struct handshake *hs, unsigned char *out, size_t *outLength)
{
    if (hs == nullptr || out == nullptr || outLength == nullptr || hs->frameType != WS_OPENING_FRAME ||
        hs->key == nullptr)
        return -1;
    std::string keyed = std::string(hs->key) + kGuid;
    unsigned char digest[20];
    sha1(reinterpret_cast<const unsigned char *>(keyed.data()), keyed.size(), digest);
    // The 28 encoded characters fit with the last byte left zero, because base64 is given a size
    // of 28.
    char accept[29] = {0};
    base64(digest, sizeof digest, accept, sizeof accept - 1);
    int n = snprintf(reinterpret_cast<char *>(out), *outLength,
                     "HTTP/1.1 101 Switching Protocols\r\n%s%s\r\n%s%s\r\nSec-WebSocket-Accept: %s\r\n\r\n",
                     "Upgrade: ", "websocket", "Connection: ", "Upgrade", accept);
    // A truncated answer returns -1 and leaves *outLength unchanged.
    if (n < 0 || static_cast<size_t>(n) >= *outLength) return -1;
    *outLength = static_cast<size_t>(n);
    return 0;
}
