#ifndef MIRELO_DEVICE_MGR_H
#define MIRELO_DEVICE_MGR_H

#include <string>

#include "CMutex.h"
#include "List.h"

class StreamTransfer;
class RemotePlayback;

// The service's one registry of device clients: the live clients and the
// playback clients, each list under its own lock, the folder for AVI
// recordings and the WebSocket session that receives playback and backup
// events. main creates the single instance and hands its address to the HTTP
// server and to the WebSocket servers.
//
// The client operations (connect, look-up, removal, control, recording,
// playback) join this class together with the clients themselves; until then
// the lists stay empty. The settings and remote-desktop operations below are
// complete: they answer fixed values and reach no device.
class DeviceMgr {
public:
    static constexpr size_t kRecordFolderSize = 256; // 255 characters and the NUL

    DeviceMgr();
    ~DeviceMgr();

    DeviceMgr(const DeviceMgr &) = delete;
    DeviceMgr &operator=(const DeviceMgr &) = delete;

    // Settings of a device: accepted, not carried out.
    int DevInitSetting(const char *user, const char *pwd, const char *address, int addressType, int port,
                       int devType);
    // Answers the text {"error":-1}.
    std::string DevSetting(const char *devId, const char *xml);

    // Remote desktop: not offered, every call answers -1.
    int connectVNC(const char *user, const char *pwd, const char *address, int addressType, int port,
                   int devType);
    int actionVNC(int action);
    int SendDataVNC(const char *data, int length);

private:
    CMutex m_liveLock;
    List<StreamTransfer *> m_liveClients;
    CMutex m_playbackLock;
    List<RemotePlayback *> m_playbackClients;
    void *m_msgSession = nullptr; // the /msgsocket session, once one registers
    bool m_hasRecordFolder = false;
    char m_recordFolder[kRecordFolderSize] = {};
};

#endif
