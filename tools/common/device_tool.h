#ifndef TOOLS_DEVICE_TOOL_H
#define TOOLS_DEVICE_TOOL_H

// What the simulated devices share: the log of the IO-controls they receive
// (tests assert on it) and the AV codes that mean a session is over.

#include "avapi.h"
#include "tool_log.h"

namespace tools {

inline bool SessionOver(int rc)
{
    return rc == AV_ER_SESSION_CLOSE_BY_REMOTE || rc == AV_ER_REMOTE_TIMEOUT_DISCONNECT ||
           rc == AV_ER_INVALID_SESSION || rc == AV_ER_CLOSED_BY_CALL || rc == AV_ER_CLOSED_BY_DEINIT ||
           rc == AV_ER_NOT_INITIALIZED;
}

}  // namespace tools

#endif
