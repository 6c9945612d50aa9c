#ifndef ZOLT_CONNECT_DRIVER_H
#define ZOLT_CONNECT_DRIVER_H

// The client's connect by UID runs the shared connect engine and its shared
// driver (connect_driver.h); this is their window on the library. The
// engine of a record lives in the record (under gSessionLock); the driver
// runs it on one task-manager entry per connect at its deadlines and takes
// what the packet handler hands it.

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "connect_driver.h"
#include "connect_engine.h"
#include "pelk_platform.h"

struct TConnection;
struct ZoltRx;

// Engine socket numbers: the P2P socket and the connections the engine or
// the handler names (TCP connections, try-port sockets).
enum { ZOLT_P2P_HANDLE = 1 };
int zolt_ConnHandle(TConnection *c);
TConnection *zolt_HandleConn(int handle);
// A connection that goes loses its number.
void zolt_ForgetConnHandle(TConnection *c);

// The connect's process-wide part: the shared driver over this library's
// records (inputs go to started engines only: the handler takes what
// arrives for a record without a running connect), the process-wide stop,
// the latest connect's start, the connect serials, and the engine's socket
// numbers with the arguments of their set-up callbacks.
struct Zolt2Connect {
    Zolt2Connect();
    p2pconn::Driver driver;
    // Set by ZOLT_Connect_Stop; every connect on its own record ends at its
    // next check; the next connect entry clears it.
    std::atomic<uint8_t> gbStopConnect{0};
    // Time of day of the latest connect start (the connect report's base).
    timeval gtvConnectStart{};
    // The 16-bit connect serials (one for the blocking entries, one for the
    // others, one for the online check).
    std::atomic<uint32_t> serial[3]{};
    // Socket numbers and set-up arguments, under gSessionLock.
    enum { kHandles = 512 };
    struct TcpArg {
        int sid;
        uint32_t generation;
        int handle;
    };
    TConnection *handles[kHandles] = {};
    TcpArg tcp_args[kHandles] = {};
};

// Wires the record's engine (without starting a connect).
void zolt_ConnectWire(int sid, bool parallel, uint32_t bound_ms);
// Handler hooks: before the handler's own case (true: the message was the
// engine's) and after it (answers whose tables the handler fills first).
bool zolt_ConnectTakes(ZoltRx &rx);
void zolt_ConnectAfter(ZoltRx &rx);

// IPv4 text and port of an address, and back (false for another family).
void zolt_AddrTextOf(const sockaddr_in &a, char text[INET_ADDRSTRLEN]);
bool zolt_SockaddrOf(const char *host, uint16_t port_n, sockaddr_in *out);

#endif
