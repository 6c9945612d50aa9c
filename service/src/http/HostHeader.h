#ifndef MIRELO_HOST_HEADER_H
#define MIRELO_HOST_HEADER_H

#include <string>

// Whether a request's Host header names this host, so that a page whose
// own site name has come to lead here (DNS rebinding) is told apart from
// the pages and programs that ask for this host by its name: "localhost",
// an address of 127.0.0.0/8, [::1], or the address the service listens on
// (any address of this host's interfaces when it listens on 0.0.0.0). A
// port may follow; it is not compared, since a browser always names the
// port it connects to and the video plug-in's requests carry a fixed one.
// value: the header's value without surrounding white space.
bool HostNamesThisHost(const std::string &value, const std::string &listenAddress);

#endif
