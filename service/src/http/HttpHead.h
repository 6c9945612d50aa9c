#ifndef MIRELO_HTTP_HEAD_H
#define MIRELO_HTTP_HEAD_H

#include <cstddef>
#include <string>

// The header fields the control server acts on, read from a request head
// (request line, header lines, empty line). Names are matched as whole
// header names, in any case; the request line and values never count.
struct HttpHeadFields {
    // The body's length: -1 when no Content-Length is given.
    long long contentLength = -1;
    // The Origin header of a browser; absent for native clients.
    bool hasOrigin = false;
    std::string origin;
    // Two Origin headers that differ: no page can be told apart.
    bool originConflict = false;
    // The Host header; a browser always sends one, HTTP/1.0 programs may not.
    bool hasHost = false;
    std::string host;
    // Two Host headers that differ.
    bool hostConflict = false;
};

// The largest Content-Length taken as a number; longer values are refused.
constexpr int kMaxContentLengthDigits = 18;

// 0, or -1 for a Content-Length that is not a plain decimal number (a sign,
// other characters, an empty value, more than kMaxContentLengthDigits
// digits, white space before the colon) or that is given twice with
// different values.
int parseHttpHead(const char *head, size_t length, HttpHeadFields &out);

#endif
