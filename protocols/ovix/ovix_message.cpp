/*
 * Decodes and builds the XML datagrams of the ovix protocol. OvixDecode checks the "<ovix" prefix,
 * parses the text with TinyXML and fills an OvixMessage from the first element of each known name,
 * with defaults where an element is absent. The encoders fill fixed templates with snprintf and
 * return the length, or -1 when the buffer is too small. OvixLogText renders any bytes as
 * printable text for logs.
 */
#include "ovix_message.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <tinyxml.h>

#include "XmlTraversal.h"

namespace zentoa {

namespace {

const char kPrefix[] = "<ovix";

// Text of the first element of that name under start (start included), or null.
const char *textOf(TiXmlElement *start, const char *name)
{
    // The search covers the whole subtree, so the first element of that name in pre-order wins
    // wherever it is nested. GetText gives null for an element with no text.
    CXmlTraversal t(start, name);
    TiXmlElement *e = t.FindNextElement();
    return e != nullptr ? e->GetText() : nullptr;
}

bool unsignedOf(const char *text, uint32_t *out)
{
    if (text == nullptr) return false;
    char *end = nullptr;
    // Only text without a leading number fails. Example: "42abc" gives 42 and true, while "abc"
    // gives false and leaves out unchanged.
    unsigned long v = strtoul(text, &end, 10);
    if (end == text) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// atoi gives 0 for non-numeric text; absent applies only when the element or its text is missing.
int intOf(const char *text, int absent) { return text != nullptr ? atoi(text) : absent; }

// Only a dotted quad gives an address; anything else gives 0.
uint32_t quadOf(const char *text)
{
    struct in_addr a;
    // The address is returned in network order, as inet_pton writes it.
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return 0;
    return a.s_addr;
}

uint16_t portOf(const char *text)
{
    if (text == nullptr) return 0;
    long v = atol(text);
    // 0 stands for both absent and out of range.
    return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// snprintf returns the length it needed, so a value at or above size means the text was cut and
// counts as a failure. Example: size 64 and a 70-character message give -1.
int finish(int n, size_t size) { return n < 0 || static_cast<size_t>(n) >= size ? -1 : n; }

const char kHead[] = "<ovix ver=\"1.0\"><head><cmd>%d</cmd><tick>%s</tick></head>";

}  // namespace

bool OvixLooksLike(const void *data, size_t size)
{
    // sizeof kPrefix - 1 leaves out the terminator, so the first five bytes must be "<ovix".
    return data != nullptr && size >= sizeof kPrefix - 1 && memcmp(data, kPrefix, sizeof kPrefix - 1) == 0;
}

int OvixDecode(const void *data, size_t size, OvixMessage &m)
{
    // The message is reset first, so every field not found keeps its default, even on failure.
    m = OvixMessage();
    if (!OvixLooksLike(data, size)) return -1;
    // The parser reads to a zero byte: give it one right after the datagram.
    std::string text(static_cast<const char *>(data), size);
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    TiXmlElement *root = doc.RootElement();
    if (doc.Error() || root == nullptr) return -1;

    CXmlTraversal heads(root, "head");
    // cmd is read only from within the first head element.
    if (TiXmlElement *head = heads.FindNextElement()) m.cmd = intOf(textOf(head, "cmd"), 0);
    m.hasTick = unsignedOf(textOf(root, "tick"), &m.tick);
    m.hasRandom = unsignedOf(textOf(root, "random"), &m.random);
    m.clientId = intOf(textOf(root, "clientid"), 123);
    m.dvrIPv4 = quadOf(textOf(root, "dvrip"));
    m.dvrPort = portOf(textOf(root, "dvrport"));
    m.transfer = intOf(textOf(root, "transfer"), 0);
    m.errCmd = intOf(textOf(root, "errcmd"), 0);
    m.errCode = intOf(textOf(root, "ecode"), 0);
    // hasTime tells an absent time apart from a time of 0.
    if (const char *t = textOf(root, "time")) {
        m.hasTime = true;
        m.time = atol(t);
    }
    m.ipIPv4 = quadOf(textOf(root, "ip"));
    CXmlTraversal infos(root, "errinfo");
    if (TiXmlElement *e = infos.FindNextElement()) {
        m.hasErrInfo = true;
        // snprintf cuts the text to fit errInfo. An empty element still sets hasErrInfo, with an
        // empty string.
        snprintf(m.errInfo, sizeof m.errInfo, "%s", e->GetText() != nullptr ? e->GetText() : "");
    }
    if (const char *turn = textOf(root, "turnserver")) {
        // Splits at the first colon. A host part of 32 bytes or more is skipped while the port is
        // still read, and text without a colon sets neither field.
        const char *colon = strchr(turn, ':');
        if (colon != nullptr) {
            char host[32];
            size_t n = static_cast<size_t>(colon - turn);
            if (n < sizeof host) {
                memcpy(host, turn, n);
                host[n] = '\0';
                m.turnIPv4 = quadOf(host);
            }
            m.turnPort = portOf(colon + 1);
        }
    }
    return 0;
}

int OvixEncodeHoleReq(char *buf, size_t size, const char *taskId, const char *deviceId)
{
    char head[128];
    // The task id serves as both the tick and the random value.
    snprintf(head, sizeof head, kHead, kOvixHoleReq, taskId);
    return finish(snprintf(buf, size, "%s<id>%s</id><random>%s</random></ovix>", head, deviceId, taskId), size);
}

int OvixEncodePunch(char *buf, size_t size, const char *taskId)
{
    char head[128];
    snprintf(head, sizeof head, kHead, kOvixPunch, taskId);
    return finish(snprintf(buf, size, "%s<random>%s</random></ovix>", head, taskId), size);
}

int OvixEncodeTurnReq(char *buf, size_t size, const char *taskId, const char *deviceId, const char *channel)
{
    char head[128];
    snprintf(head, sizeof head, kHead, kOvixTurnReq, taskId);
    return finish(snprintf(buf, size, "%s<id>%s</id><channelname>%s</channelname></ovix>", head, deviceId, channel),
                  size);
}

int OvixEncodeGwQuery(char *buf, size_t size, unsigned long tick, const char *deviceId)
{
    return finish(snprintf(buf, size,
                           "<ovix ver=\"1.0\"><head><cmd>80001</cmd><tick>%lu</tick></head><id>%s</id></ovix>", tick,
                           deviceId),
                  size);
}

int OvixEncodeWhoServes(char *buf, size_t size, unsigned long tick, const char *deviceId)
{
    return finish(snprintf(buf, size,
                           "<ovix ver=\"1.0\"><head><cmd>20003</cmd><tick>%lu</tick></head><id>%s</id></ovix>", tick,
                           deviceId),
                  size);
}

int OvixEncodeGwReport(char *buf, size_t size, unsigned long tick, const char *deviceId, const char *ipText)
{
    return finish(
        snprintf(buf, size,
                 "<ovix ver=\"1.0\"><head><cmd>80002</cmd><tick>%lu</tick></head><id>%s</id><ip>%s</ip></ovix>", tick,
                 deviceId, ipText),
        size);
}

int OvixEncodeReport(char *buf, size_t size, int kind, const char *tick, const char *deviceId, const char *session,
                     const char *result)
{
    char head[128];
    if (kind < 0 || kind > 2) return -1;
    // Kinds 0 to 2 select consecutive commands from kOvixStatsStart, and only kind 0 leaves out
    // the result element.
    snprintf(head, sizeof head, kHead, kOvixStatsStart + kind, tick);
    if (kind == 0)
        return finish(snprintf(buf, size, "%s<id>%s</id><session>%s</session></ovix>", head, deviceId, session), size);
    return finish(snprintf(buf, size, "%s<id>%s</id><session>%s</session><result>%s</result></ovix>", head, deviceId,
                           session, result),
                  size);
}

void OvixLogText(const void *data, size_t size, char *out, size_t outSize, size_t max)
{
    if (out == nullptr || outSize == 0) return;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    size_t o = 0;
    // Reads at most max input bytes. Printable ASCII other than backslash is copied as is; every
    // other byte, backslash included, becomes \xNN, e.g. 0x0a shows as \x0a.
    for (size_t i = 0; p != nullptr && i < size && i < max; ++i) {
        char piece[5];
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\')
            snprintf(piece, sizeof piece, "%c", p[i]);
        else
            snprintf(piece, sizeof piece, "\\x%02x", p[i]);
        size_t n = strlen(piece);
        // Stops before a piece that would leave no room for the terminator, so out is always
        // terminated and never ends in a partial escape.
        if (o + n >= outSize) break;
        memcpy(out + o, piece, n);
        o += n;
    }
    out[o] = '\0';
}

}  // namespace zentoa
