/*
 * Creates a protocol for a type number. An installed maker answers every in-range type; otherwise
 * the built-in class for that type is made with non-throwing new, so a failed allocation gives
 * null, as an out-of-range type does.
 */
#include "ProtocolFactory.h"

#include <atomic>
#include <new>

#include "ProtocolBubble.h"
#include "ProtocolHole.h"
#include "ProtocolSoupOverTcp.h"
#include "ProtocolSoupOverWebSocket.h"
#include "ProtocolTurn.h"

namespace zentoa {

namespace {

std::atomic<ProtocolMaker> g_maker{nullptr};

}  // namespace

void SetProtocolMaker(ProtocolMaker maker) { g_maker.store(maker); }

const char *ProtocolTypeName(int type)
{
    // The range test keeps a negative or too large type from indexing the table, so such a type
    // gets null.
    static const char *const names[Protocol::kProtocolCount] = {"bubble", "hole", "turn", "stcp", "websocket"};
    return type >= 0 && type < Protocol::kProtocolCount ? names[type] : nullptr;
}

}  // namespace zentoa

Protocol *Protocol::CreateProtocolIns(_enProtocolType type)
{
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= kProtocolCount) return nullptr;
    zentoa::ProtocolMaker maker = zentoa::g_maker.load();
    // The maker only ever sees a type that has passed the range check above.
    if (maker != nullptr) return maker(type);
    switch (type) {
    case PROTOCOL_BUBBLE: return new (std::nothrow) ProtocolBubble();
    case PROTOCOL_HOLE: return new (std::nothrow) ProtocolHole();
    case PROTOCOL_TURN: return new (std::nothrow) ProtocolTurn();
    case PROTOCOL_SOUP_OVER_TCP: return new (std::nothrow) ProtocolSoupOverTcp();
    case PROTOCOL_SOUP_OVER_WEBSOCKET: return new (std::nothrow) ProtocolSoupOverWebSocket();
    }
    return nullptr;
}
