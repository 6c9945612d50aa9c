// libzentoa_scripted.so: the SDK with scriptable protocols in place of the
// real ones, for host programs under test. When loaded it reads the script
// from ZENTOA_FAKE_SCRIPT, e.g.
//   stcp:connect=0,login=0,video=20,vbytes=65536,audio=20,abytes=640,closeafter=-1;hole:connect=-3
// (kinds: bubble hole turn stcp websocket; keys: connect delay held login open
// channels video vbytes audio abytes closeafter).

#include <stdlib.h>
#include <string.h>

#include <string>

#include "ProtocolFactory.h"
#include "fake_protocol.h"

namespace {

using zentoa::fake::Bench;
using zentoa::fake::Script;

void apply(Script &s, const std::string &key, int v)
{
    if (key == "connect") s.connectResult = v;
    if (key == "delay") s.connectDelayMs = v;
    if (key == "held") s.connectHeld = v != 0;
    if (key == "login") s.checkUserResult = v;
    if (key == "open") s.openResult = v;
    if (key == "channels") s.channelCount = v;
    if (key == "video") s.videoFrames = v;
    if (key == "vbytes") s.videoBytes = static_cast<unsigned>(v);
    if (key == "audio") s.audioFrames = v;
    if (key == "abytes") s.audioBytes = static_cast<unsigned>(v);
    if (key == "closeafter") s.closeAfterFrames = v;
}

__attribute__((constructor)) void installScript()
{
    Bench::Install();
    const char *text = getenv("ZENTOA_FAKE_SCRIPT");
    if (text == nullptr) return;
    std::string all = text;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find(';', pos);
        if (end == std::string::npos) end = all.size();
        std::string part = all.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = part.find(':');
        if (colon == std::string::npos) continue;
        int type = -1;
        for (int t = 0; t < Protocol::kProtocolCount; ++t)
            if (part.compare(0, colon, zentoa::ProtocolTypeName(t)) == 0) type = t;
        if (type < 0) continue;
        Script s = Bench::GetScript(type);
        std::string items = part.substr(colon + 1);
        size_t p = 0;
        while (p < items.size()) {
            size_t e = items.find(',', p);
            if (e == std::string::npos) e = items.size();
            std::string item = items.substr(p, e - p);
            p = e + 1;
            size_t eq = item.find('=');
            if (eq != std::string::npos) apply(s, item.substr(0, eq), atoi(item.c_str() + eq + 1));
        }
        Bench::SetScript(type, s);
    }
}

}  // namespace
