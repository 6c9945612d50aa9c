#ifndef ZOLT_DISPATCH_H
#define ZOLT_DISPATCH_H

// The dispatcher: message type -> handler. The owner registers a handler
// per type; handlers run on the receive thread with the owner's dispatch lock
// held and must not wait for the network.

#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>

#include "cms_export.h"
#include "zolt_msg_types.h"
#include "zolt_packet_header.h"

// One message as a handler sees it: `msg` holds the header and h.length
// payload bytes (checked before dispatch).
struct ZoltMessage {
    const ZoltPacketHeader &h;
    uint8_t *msg;
    uint8_t *payload;
    sockaddr_in *src;
    int sock;
    int stream;  // 1 when it came over a TCP connection
};
typedef void (*ZoltMessageHandler)(const ZoltMessage &m);

// Registers the handler of a type (null removes it). Answers 0, or -1 when
// the table is full. Done before messages arrive.
int zolt_RegisterHandler(uint16_t type, ZoltMessageHandler handler);
// The handler of a type, or null for a type nobody handles.
ZoltMessageHandler zolt_FindHandler(uint16_t type);

// Dispatches one checked message whose header is decoded in h. Called with
// the dispatch lock held. Answers 0 when handled or ignored, -1 when dropped.
int zolt_Dispatch(const ZoltPacketHeader &h, uint8_t *msg, sockaddr_in *src, int sock, int stream);

// The same from the raw 16 + length bytes at msg.
CMS_EXPORT int _ZOLT_Packet_Handler(uint8_t *msg, struct sockaddr_in *src, int sock, int stream);

// Dropped messages since load (read by tests and diagnostics); a handler
// that drops a message counts it too.
uint64_t zolt_GetDropCount(void);
void zolt_CountDrop(void);
// Counts a dropped message and logs its line, at the drop log's fixed rate
// (pelk_drop_log.h) whatever the flood.
void zolt_LogDrop(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line that any sender can cause without its message being dropped (a
// diagnostic), at the same rate; the V form is the line alone, for both.
void zolt_LogFromAnyone(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void zolt_LogDropV(const char *fmt, va_list ap);

// Test observer: sees every message that reaches the dispatcher (after the
// checks), before its handler. Unused in production.
typedef void (*ZoltDispatchObserver)(const ZoltMessage &m);
void zolt_SetDispatchObserver(ZoltDispatchObserver fn);

#endif
