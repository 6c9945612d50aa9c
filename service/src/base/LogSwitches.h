#ifndef MIRELO_LOG_SWITCHES_H
#define MIRELO_LOG_SWITCHES_H

#include <atomic>

// The service-wide log switch word: bit 0 traces live view, bit 1 playback.
// Written by the HTTP log routes, read by the WebSocket threads.
extern std::atomic<int> g_nLogOnOffFlag;

#endif
