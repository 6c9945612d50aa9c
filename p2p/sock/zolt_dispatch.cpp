/*
 * Maps message types to handlers through a table kept sorted by type and searched by binary
 * search. Registration inserts into the table or replaces an entry. zolt_Dispatch checks the
 * payload length and the channel first. It then gives a ZoltMessage view to the observer, if one
 * is set, and to the handler.
 */
#include "zolt_dispatch.h"

#include <algorithm>
#include <atomic>

#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_recv.h"
#include "zolt_state.h"

namespace {

// Messages whose channel byte indexes the 32 channels of a session.
bool carriesChannel(uint16_t type)
{
    switch (type) {
    case MSG_P2P_PACKET_C2D:
    case MSG_P2P_PACKET_D2C:
    case MSG_RLY_PACKET_S2D:
    case MSG_RLY_PACKET_S2C: return true;
    default: return false;
    }
}

ZoltDispatchEntry *lowerBound(uint16_t type)
{
    // Returns the first entry whose type is not less than the given type, or the end of the table.
    return std::lower_bound(zolt_ClassicLib().gTable, zolt_ClassicLib().gTable + zolt_ClassicLib().gCount, type,
                            [](const ZoltDispatchEntry &e, uint16_t t) { return e.type < t; });
}

}  // namespace

int zolt_RegisterHandler(uint16_t type, ZoltMessageHandler handler)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    PelkLockGuard g(lib.gTableLock);
    ZoltDispatchEntry *at = lowerBound(type);
    // An existing type is replaced in place, even by a null handler, so the table never grows for
    // it.
    if (at != lib.gTable + lib.gCount && at->type == type) {
        at->handler = handler;
        return 0;
    }
    // The full-table check applies only to a new type.
    if (lib.gCount == ZOLT_DISPATCH_HANDLERS) return -1;
    // The entries from the insert point on move one slot right. For example, with the table [3,
    // 7], registering 5 finds 7, shifts it, writes 5 and leaves three entries.
    std::move_backward(at, lib.gTable + lib.gCount, lib.gTable + lib.gCount + 1);
    *at = {type, handler};
    ++lib.gCount;
    return 0;
}

ZoltMessageHandler zolt_FindHandler(uint16_t type)
{
    // No lock is taken, so the lookup relies on registration being finished before messages
    // arrive.
    const ZoltDispatchEntry *at = lowerBound(type);
    return at != zolt_ClassicLib().gTable + zolt_ClassicLib().gCount && at->type == type ? at->handler : nullptr;
}

void zolt_SetDispatchObserver(ZoltDispatchObserver fn) { zolt_ClassicLib().gObserver = fn; }

int zolt_Dispatch(const ZoltPacketHeader &h, uint8_t *msg, sockaddr_in *src, int sock, int stream)
{
    // The length is checked here as well, because _ZOLT_Packet_Handler reaches this without
    // zolt_CheckMessage.
    if (h.length > ZOLT_MAX_PAYLOAD) {
        zolt_CountDrop();
        return -1;
    }
    // The channel is checked only for packet types, whose channel byte indexes the session's
    // channels.
    if (carriesChannel(h.type) && h.channel > ZOLT_MAX_CHANNEL) {
        zolt_LogDrop("@@@@@@@Channel err[%d] type[%X]\n", h.channel, h.type);
        return -1;
    }
    // The payload starts right after the 16-byte header.
    ZoltMessage m{h, msg, msg + ZOLT_HEADER_SIZE, src, sock, stream};
    if (ZoltDispatchObserver obs = zolt_ClassicLib().gObserver.load()) obs(m);
    if (ZoltMessageHandler handler = zolt_FindHandler(h.type)) handler(m);
    return 0;
}

int _ZOLT_Packet_Handler(uint8_t *msg, struct sockaddr_in *src, int sock, int stream)
{
    ZoltPacketHeader h;
    // Only the header is decoded here, so the magic and direction are not checked on this path.
    if (zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h) != 0) {
        zolt_CountDrop();
        return -1;
    }
    return zolt_Dispatch(h, msg, src, sock, stream);
}
