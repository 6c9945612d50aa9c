/*
 * Builds the request texts used to find a device's addresses and ports, and parses their answers
 * straight from the received bytes. Every builder formats with snprintf and passes the count
 * through finish, so a text that does not fit answers -1. Every parser copies the bytes into a
 * std::string and searches it for fixed markers; ports are read by decimalPort, which answers 0
 * for missing, zero or too large numbers. Bubble answers are upper-cased first, so both their
 * markers and the id match in any case.
 */
#include "retrieve_text.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace zentoa {

namespace {

// snprintf counts the text without its NUL, so a count equal to size means the text was cut; for
// example, 64 characters into a 64-byte buffer gives -1.
int finish(int n, size_t size) { return n < 0 || static_cast<size_t>(n) >= size ? -1 : n; }

uint16_t decimalPort(const std::string &s, size_t at)
{
    // Reads digits from at. The loop stops once v passes 65535, so v cannot overflow: "8080&"
    // gives 8080, "70000" gives 0, "0" gives 0, and a non-digit gives 0.
    if (at >= s.size() || s[at] < '0' || s[at] > '9') return 0;
    long v = 0;
    for (; at < s.size() && s[at] >= '0' && s[at] <= '9' && v <= 65535; ++at) v = v * 10 + (s[at] - '0');
    return v > 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

std::string upper(const char *data, size_t size)
{
    std::string s(data, size);
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The number in double quotes right after the first `port="` following at.
uint16_t quotedPort(const std::string &s, size_t at, bool *found)
{
    // found is true whenever the marker exists, even when no digits follow it; 6 skips the marker
    // itself.
    size_t p = s.find("port=\"", at);
    *found = p != std::string::npos;
    return *found ? decimalPort(s, p + 6) : 0;
}

}  // namespace

int BuildListRequest(char *buf, size_t size, const char *host, const char *path)
{
    return finish(snprintf(buf, size, "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n", path, host), size);
}

std::vector<std::string> ParseServerList(const char *data, size_t size)
{
    std::vector<std::string> out;
    std::string reply(data, size);
    // The body begins after the blank line. Text after the last '\n' is a cut line and is never
    // read.
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    at += 4;
    for (size_t nl = reply.find('\n', at); nl != std::string::npos; at = nl + 1, nl = reply.find('\n', at)) {
        std::string line = reply.substr(at, nl - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        struct in_addr a;
        // inet_pton accepts only a full dotted quad, so empty and other lines are skipped.
        if (!line.empty() && inet_pton(AF_INET, line.c_str(), &a) == 1) out.push_back(line);
    }
    return out;
}

int BuildBubbleSearch(char *buf, size_t size, const char *deviceId)
{
    return finish(snprintf(buf, size, "SEARCHQV%s&", deviceId), size);
}

uint16_t ParseBubbleAnswer(const char *data, size_t size, const char *deviceId)
{
    std::string s = upper(data, size);
    size_t id = s.find("ID");
    if (id == std::string::npos || deviceId == nullptr) return 0;
    size_t end = s.find('&', id + 2);
    // The id runs from just after the first "ID" to the next '&', or to the end when there is
    // none. For example, "ID12AB&PORT34567" gives "12AB" and port 34567.
    std::string value = s.substr(id + 2, end == std::string::npos ? std::string::npos : end - id - 2);
    if (value.size() > 31) value.resize(31);
    if (strcasecmp(value.c_str(), deviceId) != 0) return 0;
    // PORT is searched from the start of the answer, not from after the id.
    size_t port = s.find("PORT");
    return port == std::string::npos ? 0 : decimalPort(s, port + 4);
}

int BuildRelayQuery(char *buf, size_t size, const char *deviceId)
{
    return finish(snprintf(buf, size, "zhuanfa10001&&&%s---12+++***1###", deviceId), size);
}

int ParseRelayAnswer(const char *data, size_t size, uint32_t *ipv4, uint16_t *port)
{
    std::string s(data, size);
    if (s.find("myserver") == std::string::npos) return -1;
    size_t ip = s.find("ip"), upnp = s.find("upnp");
    if (ip == std::string::npos || upnp == std::string::npos) return -1;
    char text[32] = "";
    // The address is read as up to 31 characters before the first '#', starting right after the
    // first "ip".
    if (sscanf(s.c_str() + ip + 2, "%31[^#]", text) != 1) return -1;
    struct in_addr a;
    uint16_t p = decimalPort(s, upnp + 4);
    if (inet_pton(AF_INET, text, &a) != 1 || p == 0) return -1;
    *ipv4 = a.s_addr;
    *port = p;
    return 0;
}

int BuildDiscover(char *buf, size_t size, const char *deviceId)
{
    return finish(snprintf(buf, size,
                           "<SOUP version=\"1.1\">\n\t<Discover ovixid=\"%s\"  remote_playback=\"\" "
                           "remote_setup=\"\"/>\n</SOUP>",
                           deviceId),
                  size);
}

int ParseDiscoverAnswer(const char *data, size_t size, const char *deviceId, uint16_t *ruxPort, uint16_t *tcpPort,
                        bool *ruxInvalid, bool *tcpInvalid)
{
    *ruxPort = *tcpPort = 0;
    *ruxInvalid = *tcpInvalid = false;
    std::string s(data, size);
    size_t id = s.find("ovixid=\"");
    if (id == std::string::npos || deviceId == nullptr) return -1;
    size_t end = s.find('"', id + 8);
    // The id lies between ovixid=" and the next quote and is compared ignoring case.
    if (end == std::string::npos || strcasecmp(s.substr(id + 8, end - id - 8).c_str(), deviceId) != 0) return -1;
    size_t rux = s.find("rux"), ltcp = s.find("ltcp");
    bool found = false;
    // A missing rux marker leaves ruxInvalid false with port 0. A missing ltcp marker sets
    // tcpInvalid to true.
    if (rux != std::string::npos) {
        *ruxPort = quotedPort(s, rux + 3, &found);
        *ruxInvalid = *ruxPort == 0;
    }
    if (ltcp != std::string::npos) {
        *tcpPort = quotedPort(s, ltcp + 4, &found);
        *tcpInvalid = *tcpPort == 0;
    } else {
        *tcpInvalid = true;
    }
    return 0;
}

}  // namespace zentoa
