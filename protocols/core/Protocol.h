#ifndef ZENTOA_PROTOCOL_H
#define ZENTOA_PROTOCOL_H

// The numbers and the stream description that SOUP shares with the client
// core, in the scope of the client's protocol class.

#include <stddef.h>
#include <string.h>

#include <string>

class Protocol {
public:
    // Also the protocol's index in the connect race, lowest first.
    enum _enProtocolType {
        PROTOCOL_BUBBLE = 0,
        PROTOCOL_HOLE = 1,
        PROTOCOL_TURN = 2,
        PROTOCOL_SOUP_OVER_TCP = 3,
        PROTOCOL_SOUP_OVER_WEBSOCKET = 4,
    };

    enum REMOTE_PTZ_CMD {
        PTZ_CMD_UP = 0,
        PTZ_CMD_DOWN,
        PTZ_CMD_LEFT,
        PTZ_CMD_RIGHT,
        PTZ_CMD_AUTO,
        PTZ_CMD_FOCUS_FAR,
        PTZ_CMD_FOCUS_NEAR,
        PTZ_CMD_ZOOM_IN,
        PTZ_CMD_ZOOM_OUT,
        PTZ_CMD_IRIS_OPEN,
        PTZ_CMD_IRIS_CLOSE,
        PTZ_CMD_AUX1,
        PTZ_CMD_AUX2,
        PTZ_CMD_NONE,
    };

    // A device's streams as its settings answer lists them (164 bytes).
    struct _tagStreamDes {
        int count;  // valid entries, at most 10
        struct Entry {
            char name[8];  // NUL-padded, not terminated when 8 long
            int width;
            int height;
        } entries[10];
    };

    // An entry's name as text; names are not always terminated.
    static std::string StreamName(const _tagStreamDes::Entry &e)
    {
        return std::string(e.name, strnlen(e.name, sizeof e.name));
    }
};

static_assert(sizeof(Protocol::_tagStreamDes) == 164, "stream description is 164 bytes");
static_assert(offsetof(Protocol::_tagStreamDes, entries) == 4, "entries follow the count");

#endif
