#ifndef MIRELO_SERVICE_SETTINGS_H
#define MIRELO_SERVICE_SETTINGS_H

#include <string>

#include "AllowedOrigins.h"

// Run-time settings of the service, read from the environment once at start.
// An unset or unusable variable leaves the default.
struct ServiceSettings {
    // MIRELO_LISTEN_ADDR: the IPv4 address the servers bind. A request's Host
    // header must name it or a loopback name (see HostNamesThisHost).
    std::string listenAddress = "127.0.0.1";
    // MIRELO_ALLOWED_ORIGINS: the web pages that may use the service (see
    // AllowedOrigins); by default pages of this host.
    AllowedOrigins origins;
    // MIRELO_HEAD_TIMEOUT_MS (100 to 600000): a request must have arrived
    // whole (head and body) this long after its connection was taken, so
    // clients that trickle their bytes cannot hold the server.
    int httpHeadTimeoutMs = 10000;
    // MIRELO_HTTP_TIMEOUT_MS (100 to 600000): send time-out of an answer, so
    // a client that stops reading never holds its thread for ever.
    int httpIoTimeoutMs = 30000;
    // HTTP connections served at once. Past it the connection that has been
    // reading its request longest is dropped for the new one; when none is
    // reading, the new one is closed at once.
    int httpMaxConnections = 256;
    // A WebSocket client must finish its upgrade and send its first message
    // this long after it connected, so idle connections cannot hold the
    // sessions' slots.
    int wsFirstMessageTimeoutMs = 10000;
    // An /echo session silent this long is closed.
    int wsEchoIdleTimeoutMs = 60000;
    // All channels of one /connect request are connected within this time;
    // those still connecting then answer -1.
    int connectTimeoutMs = 30000;
    // A listed live client whose device has not been heard from lately is
    // asked to answer within this time before /connect reports it
    // connected; silence makes /connect connect the device anew.
    int deviceProbeTimeoutMs = 3000;

    static ServiceSettings fromEnvironment();
};

#endif
