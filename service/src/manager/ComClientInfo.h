#ifndef MIRELO_COM_CLIENT_INFO_H
#define MIRELO_COM_CLIENT_INFO_H

#include <cstdint>

// One client request as the control routes hand it to the DeviceMgr; copied
// whole into the client it creates. Fields no route names stay zero.
struct _ComClientInfo {
    int32_t reqState;  // 0 live view (/connect), 1 playback, search or backup
    int32_t mode;      // live: stream-mode bits (bit 0: a viewer uses it); playback: the body's mode
    int32_t addressType;
    int32_t port;      // stored; nothing connects by it
    int32_t devType;   // stored only
    int32_t channel;   // 0-based
    int32_t stream;    // 0 main, 1 sub
    int32_t recordId;  // backup record id; a live client keeps its attach counter here
    char user[64];
    char pwd[64];
    char dev_id[64];       // the front end's device id, part of every lookup key
    char address[64];      // the device's UID
    int32_t clientNumber;  // informational, read nowhere
};

// Highest device channel the service addresses (1-based on the wire, 0-based inside).
constexpr int kMaxDeviceChannels = 64;

#endif
