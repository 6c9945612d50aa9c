// Packet handler: local-network searches (the device side) and their
// answers filed for the searches (a connect's answers take the connect
// engine's LAN route, zolt_connect_input.cpp).

#include <stdio.h>
#include <string.h>

#include "pelk_platform.h"
#include "byte_io.h"
#include "zolt_handler.h"
#include "zolt_lan_search.h"
#include "zolt_library_state.h"
#include "zolt_message_codec.h"
#include "zolt_sessions.h"

uint32_t zolt_LanSearchRound(void)
{
    ZoltSessionGuard g;
    return p2plan::answer_slot(zolt2_Lib().lan);
}

bool zolt2_LanRequestOf(p2plan::Lan &l, const ZoltPacketHeader &h, const uint8_t *msg, p2plan::Request *r)
{
    *r = p2plan::Request{};
    const uint8_t *p = msg + ZOLT_HEADER_SIZE;
    // A device answers the broadcasts of its own round (drawn on the first).
    if (h.type == MSG_LAN_SEARCH3 &&
        (h.length < zolt2::LAN_SEARCH3_LEN || cms::load_le32(p + 52) != p2plan::answer_slot(l)))
        return false;
    zolt2::LanSearch m;
    if (zolt2::DecodeLanSearch(p, h.length, h.type, m) != 0) return false;
    r->short_form = m.short_form;
    memcpy(r->uid, m.uid, sizeof r->uid);
    r->version = m.version;
    r->id = zolt_TwoWordId(m.w0, m.w1);
    r->flag = m.kind;
    r->number = h.number;
    return true;
}

p2plan::Answer zolt2_LanAnswerOf(const zolt2::LanSearchR &m, size_t len)
{
    p2plan::Answer a{};
    a.short_form = !m.long_form;
    memcpy(a.uid, m.uid, sizeof a.uid);
    // A short answer brings a name only in its 168-byte form.
    a.has_name = m.long_form || len >= 36 + zolt2::LAN_NAME_LEN;
    memcpy(a.name, m.name, sizeof m.name);
    a.version = m.version;
    a.id = zolt_TwoWordId(m.w0, m.w1);
    a.result = m.kind;
    return a;
}

void ZOLT_Handler_MSG_LAN_SEARCH(const uint8_t *msg, const char *host, uint16_t port_n, TConnection *conn)
{
    if (!msg || !host) return;
    ZoltSessionGuard g;
    ZoltPacketHeader h;
    zolt_DecodeHeader(msg, ZOLT_HEADER_SIZE, h);
    p2plan::Lan &l = zolt2_Lib().lan;
    p2plan::Request r;
    if (!zolt2_LanRequestOf(l, h, msg, &r)) return;
    const Zolt2LanArrival arrival{&h, conn};
    snprintf(r.from.host, sizeof r.from.host, "%s", host);
    r.from.port_n = port_n;
    r.arrival = &arrival;
    p2plan::on_search(l, pelk_platform_NowMs(), r);
}

bool zolt_LanAnswerFiled(const ZoltRx &rx)
{
    zolt2::LanSearchR m;
    if (zolt2::DecodeLanSearchR(rx.p, rx.len, m) != 0) return false;
    p2plan::Peer from{};
    snprintf(from.host, sizeof from.host, "%s", rx.host);
    from.port_n = rx.port;
    return p2plan::on_answer(zolt2_Lib().lan, zolt2_LanAnswerOf(m, rx.len), from);
}
