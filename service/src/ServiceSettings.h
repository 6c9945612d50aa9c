#ifndef MIRELO_SERVICE_SETTINGS_H
#define MIRELO_SERVICE_SETTINGS_H

#include <string>

// Run-time settings of the service, read from the environment once at start.
// An unset or unusable variable leaves the default.
struct ServiceSettings {
    // MIRELO_LISTEN_ADDR: the IPv4 address the HTTP control server binds.
    std::string listenAddress = "127.0.0.1";
    // MIRELO_ALLOW_ORIGIN: the value of "Access-Control-Allow-Origin".
    std::string allowOrigin = "*";
    // MIRELO_HTTP_TIMEOUT_MS (100 to 600000): receive and send time-out of
    // one HTTP connection, so that a silent or stalled client never holds its
    // thread for ever.
    int httpIoTimeoutMs = 30000;
    // HTTP connections served at once; more are closed at once.
    int httpMaxConnections = 256;
    // A WebSocket client must finish its upgrade in this time, so idle
    // connections cannot hold the sessions' slots.
    int wsHandshakeTimeoutMs = 30000;

    static ServiceSettings fromEnvironment();
};

#endif
