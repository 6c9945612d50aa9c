#ifndef ZOLT_HANDLERS_H
#define ZOLT_HANDLERS_H

// Handlers of the dispatched message types, one per type group, registered
// with the dispatcher by zolt_attach_layers.cpp; each is defined beside the feature
// it serves (connect tasks, login, relay, hole punching, sessions, LAN
// search, capability and reliable writes).

#include <stddef.h>

#include "cms_export.h"
#include "zolt_dispatch.h"

// Logs and counts a message dropped for its sender, `why` saying what it is
// ("is no server of ours").
void zolt_DropFrom(const ZoltMessage &m, const char *why);

// Device query, hello and pre-check answers.
void Handle_NoTcpSupport(const ZoltMessage &m);
void Handle_QueryDevice2R(const ZoltMessage &m);
void Handle_PrecheckR(const ZoltMessage &m);
void Handle_MultiLoginR(const ZoltMessage &m);
void Handle_DeviceNotLogin(const ZoltMessage &m);
void Handle_Hello1R(const ZoltMessage &m);
void Handle_Hello1ROther(const ZoltMessage &m);
// Device login and its flags.
void Handle_DeviceLoginR(const ZoltMessage &m);
void Handle_DeviceLogin1R(const ZoltMessage &m);
void Handle_LoginFlag(const ZoltMessage &m);
void Handle_Diagnostic(const ZoltMessage &m);
// Relay.
void Handle_RelayKnock(const ZoltMessage &m);
void Handle_RelayRequestR(const ZoltMessage &m);
void Handle_RelaySessionInfo(const ZoltMessage &m);
// Hole punching.
void Handle_PunchTo(const ZoltMessage &m);
void Handle_Knock(const ZoltMessage &m);
void Handle_KnockR(const ZoltMessage &m);
void Handle_KnockRR(const ZoltMessage &m);
// Session data, close and keep-alive.
void Handle_SessionData(const ZoltMessage &m);
void Handle_SessionClose(const ZoltMessage &m);
void Handle_SessionAlive(const ZoltMessage &m);
// LAN search.
void Handle_LanSearch(const ZoltMessage &m);
void Handle_LanSearchR(const ZoltMessage &m);
void Handle_LanSearch3(const ZoltMessage &m);
// Capability query and reliable packets.
void Handle_QueryCapability(const ZoltMessage &m);
void Handle_QueryCapabilityR(const ZoltMessage &m);
int Handle_ReliableAck(uint8_t *msg, sockaddr_in *src, int sid);
int Handle_ReliableData(uint8_t *msg, sockaddr_in *src, int sid);
// Hands a reliable packet to the reliable-write code: answers the payload's
// kind byte when it is neither data (0) nor acknowledgement (1).
CMS_EXPORT int ZOLT_PACKET_HANDLER_RELIABLE_Switch(uint8_t *msg, struct sockaddr_in *src, int sid);

// UDP blocked / answered by another master (zolt_nat_type.cpp).
void Handle_UdpBlocked(const ZoltMessage &m);

// Registers every handler above with the dispatcher.
void zolt_RegisterHandlers(void);

// Hook of the keyed exchange: deciphers a message of a session that has a
// session key when its header is not plausible.
void zolt_SessionKeyDecipher(uint8_t *msg, size_t n, const sockaddr_in *src, int stream);

#endif
