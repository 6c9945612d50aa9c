#ifndef MIRELO_DEVICE_MGR_H
#define MIRELO_DEVICE_MGR_H

#include <cstdint>
#include <string>
#include <vector>

#include "CMutex.h"
#include "ComClientInfo.h"
#include "List.h"
#include "LiveStreamClient.h"
#include "PlaybackStreamSource.h"

class StreamTransfer;
class RemotePlayback;
class ConnectCancel;

// How one channel of a /connect is to be connected, and what came of it.
struct LiveConnect {
    ConnectCancel *cancel = nullptr;  // ends the connect's waits
    // A listed client's device must answer within this time (see
    // PelkClient::ProbeDevice); 0 takes a listed client as it is.
    int probeTimeoutMs = 0;
    int result = 0;  // 0, or a code of PelkClient::Connect
};

// The service's one registry of device clients: the live clients and the
// playback clients, each list under its own lock, the folder for AVI
// recordings and the WebSocket session that receives playback and backup
// events. main creates the single instance and hands its address to the HTTP
// server and to the WebSocket servers.
//
// Locking: each list lock guards its list only. It is never held while a
// client talks to its device (which may take seconds and calls into kestrix):
// a walk takes a reference on the clients it needs, drops the lock, and
// works on them; removal unlinks under the lock and closes afterwards. A
// client looked up by one thread and removed by another therefore lives on
// until the first thread gives its reference back.
class DeviceMgr : public LiveStreamClientFinder, public PlaybackClientFinder {
public:
    static constexpr size_t kRecordFolderSize = 256;  // 255 characters and the NUL

    DeviceMgr();
    ~DeviceMgr() override;

    DeviceMgr(const DeviceMgr &) = delete;
    DeviceMgr &operator=(const DeviceMgr &) = delete;

    // ---- Live clients ----
    // Finds the client of the request (adding its mode bits), or creates,
    // connects and lists one. A listed client, or a connected device, serves
    // only a request that names the account its device accepted; another
    // gets the answer of a refused login. A listed client whose device side is gone (or,
    // with a probe time, does not answer) is retired and replaced by a fresh
    // connect. Null when the connect failed. The pointer only tells success:
    // it carries no reference and may be removed at any time.
    StreamTransfer *AddClient(_ComClientInfo &info, LiveConnect *how = nullptr);
    // The first client with this key, with a reference the caller gives back
    // with StreamTransfer::Release; null when none.
    StreamTransfer *GetClientHandle(const char *devId, int channel, int reqState, int stream);
    // Stops, closes and deletes every client with this key: 0, or -1 when none.
    int RemoveClient(const char *devId, int channel, int reqState, int stream);
    int preview_ctrl(const char *devId, int channel, int action, int param);
    int ptzCtrl(const char *devId, int action, int channel, int speed);
    int LiveClientCount();

    // LiveStreamClientFinder, for the live stream device.
    LiveStreamClient *FindLiveClient(const char *devId, int channel, int stream) override;
    void ReleaseLiveClient(LiveStreamClient *client) override;

    // ---- Recording ----
    int RecordConfig(const char *folder);
    // Stream type 0: the live client of the channel (any stream); other types:
    // the playback client. Action 0 starts, 1 stops.
    int RecordCtrl(const char *devId, int channel, int streamType, int action);

    // ---- Playback clients ----
    // The playback client of the key, with a reference the caller gives back
    // with Release; null when none. In mode 1 the channel is part of the key.
    RemotePlayback *GetPlaybackHandle(const char *devId, int channel, int recordId, int mode);
    // Unlinks the first client of the key: 0, or -1 when none. Its list
    // reference passes to the caller.
    int RemovePBClient(const char *devId, int channel, int recordId, int mode);
    char *PBRemoteSearch(_ComClientInfo info, const int8_t *channels, int index, int mode, int type, int64_t start,
                         int64_t end);
    int PBRemoteGroupPlay(_ComClientInfo info, const int8_t *channels, int count, int mode, int type, int64_t start,
                          int64_t end);
    int PBRemotePlayCtrl(const char *devId, const int8_t *channels, int count, int mode, int action, int speed);
    // Runs the backup on the calling thread; `cancel` (may be null) ends it
    // (see RemotePlayback::BackUpEx).
    int RemoteBackUp(_ComClientInfo info, const int8_t *channels, int count, int mode, const char *folder,
                     const char *files, ConnectCancel *cancel = nullptr);
    int RemoteBackUpCtrl(const char *devId, const int8_t *channels, int count, int mode, int recordId, int action);
    int SetWSHandleForMSG(void *handle) override;
    void ForgetWSHandleForMSG(void *handle) override;
    // The AVI files recorded on the date (JSON heap text, free()), or null
    // when there are none.
    char *PBLocalSearch(int type, int64_t start, int64_t end, const char *date);
    int PlaybackClientCount();

    // ---- Settings and remote desktop: accepted, not carried out ----
    int DevInitSetting(const char *user, const char *pwd, const char *address, int addressType, int port, int devType);
    // Answers the text {"error":-1}.
    std::string DevSetting(const char *devId, const char *xml);
    // Remote desktop: not offered, every call answers -1.
    int connectVNC(const char *user, const char *pwd, const char *address, int addressType, int port, int devType);
    int actionVNC(int action);
    int SendDataVNC(const char *data, int length);

    // The playback stream device's look-up (GetPlaybackHandle).
    PlaybackStreamSource *FindPlayback(const char *devId, int channel, int recordId, int mode) override;

private:
    // Unlinks every live client with this key (all when devId is null) and
    // answers them; their list references pass to the caller.
    std::vector<StreamTransfer *> unlinkLive(const char *devId, int channel, int reqState, int stream);
    // Unlinks this very client when it is still listed; true when it was,
    // and its list reference passes to the caller.
    bool unlinkOne(StreamTransfer *client);
    // Retires every listed client of this device UID whose session has
    // ended, so that a new client does not share their dead session.
    void retireEndedSessions(const char *uid);
    // Stops and closes a client that is no longer listed, then gives back
    // the list's reference.
    static void retire(StreamTransfer *client);
    // Finds the playback client of the request's key or creates and lists
    // one; with a reference for the caller.
    RemotePlayback *findOrCreatePlayback(const _ComClientInfo &info, const int8_t *channels, int recordId, int mode,
                                         bool backup);
    // Unlinks this very client when it is still listed; true when it was.
    bool unlinkPlayback(RemotePlayback *client);
    std::string recordFolder();

    CMutex m_liveLock;
    List<StreamTransfer *> m_liveClients;
    CMutex m_playbackLock;
    List<RemotePlayback *> m_playbackClients;
    void *m_msgSession = nullptr;  // the /msgsocket session, once one registers (playback lock)
    bool m_hasRecordFolder = false;
    char m_recordFolder[kRecordFolderSize] = {};
};

#endif
