/*
 * Builds and parses the texts of both searches, apart from sockets. fieldValue finds a key only
 * where a field starts. copyValue copies that field's value, up to a terminator, into a fixed,
 * zero-filled buffer. ParseDvrAnswer applies both to the upper-cased recorder text with "&" as the
 * separator. ParseIpcAnswer applies them to camera lines, with a newline as the separator and
 * "\r\n" as the terminator.
 */
#include "search_answers.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cross_util.h"

namespace zentoa {

const char kDvrSearchRequest[] = "SEARCHDEV";
const char kIpcSearchGroup[] = "239.255.255.250";

namespace {

// The value of the first field that starts with key: a field starts the text
// or follows one of the separators.
const char *fieldValue(const char *text, const char *key, const char *separators)
{
    size_t keyLength = strlen(key);
    // Each occurrence is tried in turn from p + 1. In "MODELID9&ID7" the "ID" after "L" is skipped
    // and the one after "&" matches, which gives "7".
    for (const char *p = strstr(text, key); p != nullptr; p = strstr(p + 1, key)) {
        if (p == text || strchr(separators, p[-1]) != nullptr) return p + keyLength;
    }
    return nullptr;
}

// Copies the value up to the terminator text (or the end), cut to size - 1.
void copyValue(char *out, size_t size, const char *value, const char *end)
{
    // The buffer is zero-filled first, so it is terminated even when there is no value; size must
    // be at least 1.
    memset(out, 0, size);
    if (value == nullptr) return;
    const char *stop = strstr(value, end);
    // With no terminator, the value runs to the end of the text.
    size_t n = stop != nullptr ? static_cast<size_t>(stop - value) : strlen(value);
    // A 40-character value copied into a 32-byte field keeps 31 characters.
    if (n > size - 1) n = size - 1;
    memcpy(out, value, n);
}

}  // namespace

bool ParseDvrAnswer(char *text, size_t length, const struct in_addr &from, DvrSearchInfo *out)
{
    (void)length;
    memset(out, 0, sizeof *out);
    // Keys are searched after upper-casing, so any letter case matches, and the values copied out
    // are upper case as well.
    strupr(text);
    const char *qvip = fieldValue(text, "QVIP", "&");
    // QVIP is required; missing optional fields stay empty or 0.
    if (qvip == nullptr) return false;
    copyValue(out->address, sizeof out->address, qvip, "&");
    copyValue(out->id, sizeof out->id, fieldValue(text, "ID", "&"), "&");
    copyValue(out->model, sizeof out->model, fieldValue(text, "MODEL", "&"), "&");
    // A port above 32767 does not fit int16_t: 40000 is stored as -25536 under two's-complement
    // conversion.
    if (const char *v = fieldValue(text, "PORT", "&")) out->port = static_cast<int16_t>(strtol(v, nullptr, 10));
    if (const char *v = fieldValue(text, "HTTP", "&")) out->httpPort = static_cast<int16_t>(strtol(v, nullptr, 10));
    if (const char *v = fieldValue(text, "CH", "&")) out->channelCount = static_cast<uint32_t>(strtoul(v, nullptr, 10));
    struct in_addr stated;
    // The stated address must parse and equal the sender's, so an answer whose QVIP names another
    // host is dropped.
    return inet_pton(AF_INET, out->address, &stated) == 1 && stated.s_addr == from.s_addr;
}

int BuildIpcSearchRequest(char *buf, size_t size, const char *clientId)
{
    int n = snprintf(buf, size,
                     "SEARCH * HDS/1.0\r\nCSeq:1\r\nClient-ID:%s\r\nAccept-Type:text/HDP\r\nContent-Length:0\r\n\r\n",
                     clientId);
    // snprintf gives the length it would have written, so n >= size means the request was cut, and
    // -1 is returned.
    return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

bool IsIpcAnswerFor(const char *text, const char *clientId)
{
    // An empty Client-ID never matches, since strstr finds an empty string in any text.
    return strstr(text, "HDS/1.0 200 OK") != nullptr && clientId[0] != '\0' && strstr(text, clientId) != nullptr;
}

void ParseIpcAnswer(const char *text, HiChipSearchItem *out)
{
    struct Key {
        const char *name;
        char *field;
        size_t size;
    } keys[] = {
        {"Device-Name=", out->deviceName, sizeof out->deviceName},
        {"Device-Model=", out->deviceModel, sizeof out->deviceModel},
        {"Ovix-ID=", out->ovixId, sizeof out->ovixId},
        {"Channel-Cnt=", out->channelCnt, sizeof out->channelCnt},
        {"IP=", out->ip, sizeof out->ip},
        {"MASK=", out->mask, sizeof out->mask},
        {"Gateway=", out->gateway, sizeof out->gateway},
        {"MAC=", out->mac, sizeof out->mac},
        {"Http-Port=", out->httpPort, sizeof out->httpPort},
        {"Device-ID=", out->deviceId, sizeof out->deviceId},
        {"nonce=", out->nonce, sizeof out->nonce},
    };
    for (const Key &k : keys) copyValue(k.field, k.size, fieldValue(text, k.name, "\n"), "\r\n");
}

}  // namespace zentoa
