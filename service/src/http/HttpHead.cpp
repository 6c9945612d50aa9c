#include "HttpHead.h"

#include <strings.h>

#include <cstring>

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// The name as written, without white space that may follow it (which is
// itself a fault for the fields we act on).
bool nameIs(const char *name, size_t len, const char *want, bool *trailingSpace)
{
    size_t n = len;
    while (n > 0 && isSpace(name[n - 1])) --n;
    if (n != strlen(want) || strncasecmp(name, want, n) != 0) return false;
    *trailingSpace = n != len;
    return true;
}

// A value of digits only, leading and trailing white space aside.
bool decimalValue(const char *v, size_t len, long long &out)
{
    size_t b = 0, e = len;
    while (b < e && isSpace(v[b])) ++b;
    while (e > b && isSpace(v[e - 1])) --e;
    if (b == e || e - b > (size_t)kMaxContentLengthDigits) return false;
    long long value = 0;
    for (size_t i = b; i < e; ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        value = value * 10 + (v[i] - '0');
    }
    out = value;
    return true;
}

std::string trimmed(const char *v, size_t len)
{
    size_t b = 0, e = len;
    while (b < e && isSpace(v[b])) ++b;
    while (e > b && isSpace(v[e - 1])) --e;
    return std::string(v + b, e - b);
}

}  // namespace

int parseHttpHead(const char *head, size_t length, HttpHeadFields &out)
{
    out = HttpHeadFields();
    bool bad = false;  // the other fields are still read
    const char *end = head + length;
    const char *line = static_cast<const char *>(memchr(head, '\n', length));
    if (!line) return 0;
    ++line;  // past the request line
    while (line < end) {
        const char *eol = static_cast<const char *>(memchr(line, '\n', (size_t)(end - line)));
        if (!eol) eol = end;
        size_t len = (size_t)(eol - line);
        if (len > 0 && line[len - 1] == '\r') --len;
        if (len == 0) break;  // the empty line
        const char *colon = static_cast<const char *>(memchr(line, ':', len));
        // A continuation line or a line without a name is no field of ours.
        if (colon && !isSpace(line[0])) {
            size_t nameLen = (size_t)(colon - line);
            const char *value = colon + 1;
            size_t valueLen = len - nameLen - 1;
            bool spaced = false;
            if (nameIs(line, nameLen, "Content-Length", &spaced)) {
                long long v = 0;
                if (spaced || !decimalValue(value, valueLen, v) || (out.contentLength >= 0 && out.contentLength != v))
                    bad = true;
                else
                    out.contentLength = v;
            } else if (nameIs(line, nameLen, "Origin", &spaced) && !spaced) {
                std::string o = trimmed(value, valueLen);
                if (out.hasOrigin && o != out.origin) out.originConflict = true;
                out.hasOrigin = true;
                out.origin = o;
            } else if (nameIs(line, nameLen, "Host", &spaced) && !spaced) {
                std::string h = trimmed(value, valueLen);
                if (out.hasHost && h != out.host) out.hostConflict = true;
                out.hasHost = true;
                out.host = h;
            }
        }
        line = eol + 1;
    }
    return bad ? -1 : 0;
}
