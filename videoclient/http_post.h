#ifndef ORVANE_HTTP_POST_H
#define ORVANE_HTTP_POST_H

// The backwards player's requests to the service's control interface:
//
//   POST /<route> HTTP/1.1
//   Accept: */*
//   User-Agent:QuOr
//   Content-Type:Application/x-www-form-urlencoded
//   Content-Length: <n>
//   Host:127.0.0.1:8088          (fixed; not the address used)
//
//   <body>
//
// The reply head is read line by line (20 s a line) up to its empty line;
// the body is what one receive delivers within 2 s after it.

#include <string>

#include "block_socket.h"

namespace orvane {

constexpr int kHttpLineTimeoutMs = 20000;
constexpr int kHttpBodyTimeoutMs = 2000;

std::string HttpPostHead(const std::string &route, size_t body_length);

// Answers 0 with the reply body, or -1 when the connection, the sending or
// the reply's first line fails. The socket is closed afterwards.
int HttpPost(BlockSocket &sock, const std::string &host, const std::string &port, const std::string &route,
             const std::string &body, std::string &reply);

}  // namespace orvane

#endif
