/*
 * Turns a punch-to payload into the connect engine's punch target. PunchToMode picks the form from
 * the length alone; form 1 gives only the target address, while the long forms also give the local
 * and extra addresses, the two ID words and the deciding NAT type. t.uid points into p, so p must
 * outlive t.
 */
#include "zolt_punch_target.h"

#include <string.h>

#include "zolt_address.h"
#include "zolt_connect_codec.h"
#include "zolt_message_codec.h"

int zolt2_PunchTargetOf(const uint8_t *p, size_t len, p2pconn::PunchTarget &t)
{
    // Cleared first, so every field a form does not set stays at its default, and a failed decode
    // leaves the target empty.
    t = p2pconn::PunchTarget{};
    const int mode = zolt2::PunchToMode(len);
    if (mode == 1) {
        zolt2::PunchTo m;
        if (zolt2::DecodePunchTo(p, len, m) != 0) return -1;
        t.form = 1;
        t.uid = reinterpret_cast<const char *>(p);
        t.target = zolt_SockaddrV4(m.ip_n, m.port_n);
        return 0;
    }
    zolt2::PunchToLong m;
    if (zolt2::DecodePunchToLong(p, len, mode, m) != 0) return -1;
    t.form = mode;
    t.uid = reinterpret_cast<const char *>(p);
    t.target = zolt_SockaddrV4(m.wan_ip, m.wan_port);
    for (int i = 0; i < 4; ++i) t.local[i] = zolt_SockaddrV4(m.lan_ip[i], m.lan_port[i]);
    for (int i = 0; i < 8; ++i) t.extra[i] = zolt_SockaddrV4(m.more_ip[i], m.more_port[i]);
    // The two further addresses of the long form go into the connect report.
    if (mode == 3) memcpy(t.params, m.extra, sizeof t.params);
    t.random_id = m.w0;
    t.partial_mac = m.w1;
    t.device_nat = m.decision_nat;
    return 0;
}
