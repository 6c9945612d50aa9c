#ifndef ZOLT_PENDING_H
#define ZOLT_PENDING_H

// Entry points the lifecycle starts whose features are not built yet. Each
// is a stub in zolt_pending_stubs.cpp; fill it where its feature lands.

#include <stdint.h>

#include "pelk_taskmng.h"

// Keep-alive and time-out of every session (period 1000 ms, no lifetime);
// built in zolt_session_alive.cpp.
int _ZOLT_Task_Session_Alive(PelkTaskEntry *task, uint32_t period, uint16_t flag, void *arg, int expired);

// Keyed exchange of secure sessions: enciphers a session message (its last
// header and payload) or one 16-byte header with the session key, and takes
// a keyed-exchange message (header byte 15 = 4) of session `sid`.
struct ZoltMessage;
void zolt_SecureEncipherPacket(int sid, uint8_t *header, uint8_t *payload, int length);
void zolt_SecureEncipherHeader(int sid, uint8_t *header);
void HandleAesProtocol(const ZoltMessage &m, int sid);

#endif
