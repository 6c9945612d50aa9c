/*
 * Keeps the service's two registries of reference-counted clients: live StreamTransfer clients
 * under m_liveLock and RemotePlayback clients under m_playbackLock. It also keeps the record
 * folder, guarded by m_liveLock, and the message session, guarded by m_playbackLock, which new
 * clients inherit. A lookup takes a reference while it holds the list lock, and the caller gives
 * it back with Release; the list entry holds its own reference. Removal unlinks under the lock and
 * only afterwards stops, closes and releases the client. The two list locks are never held
 * together, and device work such as connect, stream stop, close, play or backup runs with neither
 * held.
 */
#include "DeviceMgr.h"

#include <cstdio>
#include <cstring>

#include "AccountMatch.h"
#include "CLog.h"
#include "LocalRecordings.h"
#include "RecordToAVI.h"
#include "RemotePlayback.h"
#include "LiveChannelView.h"
#include "cjson/cJSON.h"

DeviceMgr::DeviceMgr() = default;

DeviceMgr::~DeviceMgr()
{
    // A null device id makes unlinkLive take every live client.
    for (StreamTransfer *c : unlinkLive(nullptr, 0, 0, 0)) retire(c);
    std::vector<RemotePlayback *> playback;
    m_playbackLock.Lock();
    // Entries are popped from the end under the lock. GroupStop and Release run after the lock is
    // released, so a slow stop never blocks the list.
    while (m_playbackClients.length() > 0) {
        playback.push_back(m_playbackClients.at(m_playbackClients.length() - 1));
        m_playbackClients.remove(m_playbackClients.length() - 1);
    }
    m_playbackLock.Unlock();
    for (RemotePlayback *c : playback) {
        c->GroupStop();
        c->Release();
    }
}

// ---- Live clients ----

std::vector<StreamTransfer *> DeviceMgr::unlinkLive(const char *devId, int channel, int reqState, int stream)
{
    std::vector<StreamTransfer *> out;
    m_liveLock.Lock();
    // The walk runs backwards so remove(i) never shifts an entry not yet visited. The removed
    // clients still carry the list's reference, which the caller hands to retire.
    for (int i = m_liveClients.length() - 1; i >= 0; --i) {
        StreamTransfer *c = m_liveClients.at(i);
        if (!devId || c->Matches(devId, channel, reqState, stream)) {
            m_liveClients.remove(i);
            out.push_back(c);
        }
    }
    m_liveLock.Unlock();
    return out;
}

// Only the caller that actually removed the entry gets true. When two threads race to drop the
// same client, the list reference is therefore released once.
bool DeviceMgr::unlinkOne(StreamTransfer *client)
{
    bool found = false;
    m_liveLock.Lock();
    for (int i = m_liveClients.length() - 1; i >= 0; --i) {
        if (m_liveClients.at(i) == client) {
            m_liveClients.remove(i);
            found = true;
            break;
        }
    }
    m_liveLock.Unlock();
    return found;
}

// The device stream is stopped before the close. The Release gives back the list's reference, and
// the object lives on while any lookup still holds one.
void DeviceMgr::retire(StreamTransfer *client)
{
    client->liveStreamRequire(false);
    if (client->Close() != 0) CMS_LOG_ERROR("Close fail, maybe segment fault when delete!");
    client->Release();
}

// Clients of the same device UID are collected, each with a reference, under the lock.
// SessionEnded waits on each client's control lock, so it is asked only after m_liveLock is
// released.
void DeviceMgr::retireEndedSessions(const char *uid)
{
    std::vector<StreamTransfer *> same;
    m_liveLock.Lock();
    int n = m_liveClients.length();
    for (int i = 0; i < n; ++i) {
        StreamTransfer *c = m_liveClients.at(i);
        if (strncmp(c->Info().address, uid, sizeof c->Info().address) == 0) {
            c->AddRef();
            same.push_back(c);
        }
    }
    m_liveLock.Unlock();
    for (StreamTransfer *c : same) {
        // unlinkOne covers a client that another thread has unlisted meanwhile. The Release after
        // it returns the reference taken in the first loop.
        if (c->SessionEnded() && unlinkOne(c)) retire(c);
        c->Release();
    }
}

// This returns the first match in list order, with a reference the caller must Release. Null comes
// back when nothing matches or devId is null.
StreamTransfer *DeviceMgr::GetClientHandle(const char *devId, int channel, int reqState, int stream)
{
    if (!devId) return nullptr;
    StreamTransfer *found = nullptr;
    m_liveLock.Lock();
    int n = m_liveClients.length();
    for (int i = 0; i < n; ++i) {
        StreamTransfer *c = m_liveClients.at(i);
        if (c->Matches(devId, channel, reqState, stream)) {
            c->AddRef();
            found = c;
            break;
        }
    }
    m_liveLock.Unlock();
    return found;
}

int DeviceMgr::LiveClientCount()
{
    m_liveLock.Lock();
    int n = m_liveClients.length();
    m_liveLock.Unlock();
    return n;
}

StreamTransfer *DeviceMgr::AddClient(_ComClientInfo &info, LiveConnect *how)
{
    LiveConnect plain;
    if (!how) how = &plain;
    // Every early return reports this code unless a later step sets another one. For example,
    // channel 64 returns null with kPelkNoSuchChannel.
    how->result = kPelkNoSuchChannel;
    // The terminator keeps Matches' strcmp and the logs inside the 64-byte field.
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    if (info.channel < 0 || info.channel >= kMaxDeviceChannels)
        return nullptr;  // the device entry has one slot per channel, no more
    if (StreamTransfer *c = GetClientHandle(info.dev_id, info.channel, info.reqState, info.stream)) {
        if (!SameAccount(info.user, info.pwd, c->Info().user, c->Info().pwd)) {
            // Not the account its device accepted: answered as a refused
            // login; the listed client and its viewers go on.
            CMS_LOG_ERROR("AddClient: %s is connected with another account: refused", info.dev_id);
            how->result = kPelkDeviceFailed;
            c->Release();
            return nullptr;
        }
        // A device that died without a word keeps its session for a minute;
        // asking it first (which closes a silent session) keeps a dead
        // connection from being reported as success meanwhile.
        const bool answers = how->probeTimeoutMs <= 0 || c->DeviceAnswers(how->probeTimeoutMs);
        if (answers && !c->DeviceGone()) {
            // The Release below drops only the lookup's reference. The pointer returned is kept
            // alive by the list entry, not by a reference of the caller, and the same holds for
            // the new client returned at the end.
            how->result = 0;
            // With how 1, setStreamMode ORs the request's mode bits into the listed client.
            c->setStreamMode(1, info.mode);
            c->Release();
            return c;
        }
        // Listed, but it cannot serve any more: answering it would report a
        // dead connection as success. It goes, and the channel is connected
        // anew so that the answer is the real one.
        CMS_LOG_INFO("AddClient: %p lost its device, connecting anew", (void *)c);
        if (unlinkOne(c)) retire(c);
        c->Release();
    }
    // Ended sessions of this device are cleared first, so the new connect is less likely to join
    // one. The DeviceGone check after the connect still catches a session that ends in between.
    retireEndedSessions(info.address);

    StreamTransfer *c = new StreamTransfer();
    c->init(info);
    // The folder is copied under the lock so that the slow Connect runs without m_liveLock. A
    // folder set during the connect is applied again just before the client is listed.
    m_liveLock.Lock();
    bool hasFolder = m_hasRecordFolder;
    char folder[kRecordFolderSize];
    memcpy(folder, m_recordFolder, sizeof folder);
    m_liveLock.Unlock();
    if (hasFolder) c->RecordConfig(folder);

    how->result = c->Connect(how->cancel);
    if (how->result != 0) {
        // The new client held only its creation reference, so this Release deletes it.
        c->Release();  // a failed connect has given its device entry back already
        return nullptr;
    }
    if (c->DeviceGone()) {
        // It joined the entry of another client of this device whose
        // session has ended: nothing can be received over it.
        how->result = kPelkDeviceFailed;
        // Close runs before the Release because this client is not listed, so no retire will close
        // it later.
        c->Close();
        c->Release();
        return nullptr;
    }

    m_liveLock.Lock();
    // A folder configured while this client was connecting reaches it here.
    if (m_hasRecordFolder) c->RecordConfig(m_recordFolder);
    m_liveClients.insert(-1, c);
    int len = m_liveClients.length();
    m_liveLock.Unlock();
    CMS_LOG_INFO("len=%d, AddClient:%p", len, (void *)c);
    return c;
}

// Every matching entry is unlinked and retired. The result is -1 when none matched, so a repeated
// removal reports failure.
int DeviceMgr::RemoveClient(const char *devId, int channel, int reqState, int stream)
{
    if (!devId) return -1;
    ConsoleLog("~~~~~ RemoveClient %s ch(%d) stream(%d) begin\n", devId, channel, stream);
    std::vector<StreamTransfer *> gone = unlinkLive(devId, channel, reqState, stream);
    for (StreamTransfer *c : gone) retire(c);
    ConsoleLog("~~~~~ RemoveClient removed %zu\n", gone.size());
    return gone.empty() ? -1 : 0;
}

LiveStreamClient *DeviceMgr::FindLiveClient(const char *devId, int channel, int stream)
{
    return GetClientHandle(devId, channel, 0, stream);
}

void DeviceMgr::ReleaseLiveClient(LiveStreamClient *client)
{
    if (client) static_cast<StreamTransfer *>(client)->Release();
}

// Both clients of the channel in request state 0 are looked up: stream 1 (sub) and stream 0
// (main). action 0 stops. With action 1, param 2 pauses, param 0 switches to main and param 1
// switches to sub. The sub client is preferred whenever one is enough.
int DeviceMgr::preview_ctrl(const char *devId, int channel, int action, int param)
{
    StreamTransfer *sub = GetClientHandle(devId, channel, 0, 1);
    StreamTransfer *main = GetClientHandle(devId, channel, 0, 0);
    int rc = -1;
    bool notFound = false;

    if (action == 0 || (action == 1 && param == 2)) {
        StreamTransfer *c = sub ? sub : main;
        if (!c) {
            notFound = true;
        } else {
            rc = c->preview_ctrl(action, param);
            // A stopped client is removed under the stream it carries now, because an earlier
            // switch may have changed its key from the one it was found under.
            if (action == 0 && rc == 0) RemoveClient(devId, channel, 0, c->Stream());
        }
    } else if (action == 1 && param == 0) {
        // A paused main client is resumed. With only a sub client, preview_ctrl(1, 0) sets that
        // client's stream to 0, so it is found afterwards under the main-stream key.
        if (main && main->Paused()) {
            rc = main->preview_ctrl(1, 0);
        } else if (!sub) {
            notFound = true;
        } else if (main) {
            // The viewers move to the main-stream client already running.
            for (WSSession *viewer : sub->TakeWebSocketHandles()) main->SetWebSocketHandle(viewer);
            main->setStreamMode(1, 1);
            RemoveClient(devId, channel, 0, 1);
            rc = 0;
        } else {
            rc = sub->preview_ctrl(1, 0);
        }
    } else if (action == 1 && param == 1) {
        // Without a main client, only a paused sub client is resumed. Otherwise the main client is
        // asked to switch to stream 1.
        if (!main) {
            if (sub && sub->Paused())
                rc = sub->preview_ctrl(1, 1);
            else
                notFound = true;
        } else {
            rc = main->preview_ctrl(1, 1);
        }
    }

    if (notFound) CMS_LOG_ERROR("not found client!");
    // Both lookup references are given back on every path, including not-found.
    if (sub) sub->Release();
    if (main) main->Release();
    return rc;
}

int DeviceMgr::ptzCtrl(const char *devId, int action, int channel, int speed)
{
    // PTZ goes to the sub-stream client when there is one, otherwise to the main one.
    StreamTransfer *c = GetClientHandle(devId, channel, 0, 1);
    if (!c) c = GetClientHandle(devId, channel, 0, 0);
    if (!c) {
        CMS_LOG_ERROR("not found client!");
        return -1;
    }
    int rc = c->ptzCtrl(action, channel, speed);
    c->Release();
    return rc;
}

// ---- Recording ----

int DeviceMgr::RecordConfig(const char *folder)
{
    // A null folder is refused before anything is stored, so earlier settings stay as they were.
    if (!folder) {
        CMS_LOG_ERROR("path is NULL!");
        return -1;
    }
    m_liveLock.Lock();
    snprintf(m_recordFolder, sizeof m_recordFolder, "%s", folder);
    m_hasRecordFolder = true;
    CMS_LOG_INFO("Record path:%s", m_recordFolder);
    int n = m_liveClients.length();
    for (int i = 0; i < n; ++i) m_liveClients.at(i)->RecordConfig(m_recordFolder);  // a short setter
    // The folder is copied out before m_liveLock is released. The playback loop then reads a
    // stable copy without holding the live lock, and the two locks never nest.
    std::string path = m_recordFolder;
    m_liveLock.Unlock();
    m_playbackLock.Lock();
    n = m_playbackClients.length();
    for (int i = 0; i < n; ++i) m_playbackClients.at(i)->RecordConfig(path.c_str());  // a short setter
    m_playbackLock.Unlock();
    return 0;
}

int DeviceMgr::RecordCtrl(const char *devId, int channel, int streamType, int action)
{
    if (!devId) return -1;
    // Any non-zero stream type targets playback: the first client in list order with record id 0
    // that covers the channel.
    if (streamType != 0) {
        RemotePlayback *pb = nullptr;
        m_playbackLock.Lock();
        int n = m_playbackClients.length();
        for (int i = 0; i < n && !pb; ++i) {
            RemotePlayback *c = m_playbackClients.at(i);
            if (c->RecordId() == 0 && c->CoversChannel(devId, channel)) {
                c->AddRef();
                pb = c;
            }
        }
        m_playbackLock.Unlock();
        if (!pb) return -1;
        int rc = pb->RecordCtrl(action, channel);
        pb->Release();
        return rc;
    }
    StreamTransfer *found = nullptr;
    m_liveLock.Lock();
    int n = m_liveClients.length();
    for (int i = 0; i < n && !found; ++i) {
        StreamTransfer *c = m_liveClients.at(i);
        // Passing the client's own stream makes the stream part of the key always match. The first
        // live client in request state 0 for this device and channel is chosen, whichever stream
        // it carries.
        if (c->Matches(devId, channel, 0, c->Stream())) {
            c->AddRef();
            found = c;
        }
    }
    m_liveLock.Unlock();
    if (!found) return -1;
    int rc = found->RecordCtrl(action);
    found->Release();
    return rc;
}

// ---- Playback clients ----

RemotePlayback *DeviceMgr::GetPlaybackHandle(const char *devId, int channel, int recordId, int mode)
{
    if (!devId) return nullptr;
    RemotePlayback *found = nullptr;
    m_playbackLock.Lock();
    // The walk runs from the end, so when several clients match, the newest listed one is
    // returned, with a reference.
    for (int i = m_playbackClients.length() - 1; i >= 0 && !found; --i) {
        RemotePlayback *c = m_playbackClients.at(i);
        if (c->Matches(devId, channel, recordId, mode)) {
            c->AddRef();
            found = c;
        }
    }
    m_playbackLock.Unlock();
    return found;
}

int DeviceMgr::RemovePBClient(const char *devId, int channel, int recordId, int mode)
{
    if (!devId) return -1;
    int rc = -1;
    m_playbackLock.Lock();
    int n = m_playbackClients.length();
    for (int i = 0; i < n; ++i) {
        if (m_playbackClients.at(i)->Matches(devId, channel, recordId, mode)) {
            m_playbackClients.remove(i);
            rc = 0;
            break;
        }
    }
    m_playbackLock.Unlock();
    return rc;
}

// Like unlinkOne, this returns true only for the caller that removed the entry.
bool DeviceMgr::unlinkPlayback(RemotePlayback *client)
{
    bool found = false;
    m_playbackLock.Lock();
    for (int i = m_playbackClients.length() - 1; i >= 0; --i) {
        if (m_playbackClients.at(i) == client) {
            m_playbackClients.remove(i);
            found = true;
            break;
        }
    }
    m_playbackLock.Unlock();
    return found;
}

int DeviceMgr::PlaybackClientCount()
{
    m_playbackLock.Lock();
    int n = m_playbackClients.length();
    m_playbackLock.Unlock();
    return n;
}

RemotePlayback *DeviceMgr::findOrCreatePlayback(const _ComClientInfo &info, const int8_t *channels, int recordId,
                                                int mode, bool backup)
{
    const int first = channels ? channels[0] : 0;
    // The lookup key is dev_id, the first requested channel, the record id and the mode; with no
    // channel list the key uses channel 0.
    if (RemotePlayback *c = GetPlaybackHandle(info.dev_id, first, recordId, mode)) {
        // The plug-in's backwards play names no connection keys at all (it is
        // never given them): it plays on the client its host's search made.
        const bool keyless = !info.user[0] && !info.pwd[0] && !info.address[0] && info.addressType == 0;
        if (keyless || c->ServesAccount(info.user, info.pwd)) return c;
        if (c->LoggedIn()) {
            // The device accepted another account for this client: a
            // request without it gets nothing of that session.
            CMS_LOG_ERROR("playback client of %s is logged in with another account: refused", info.dev_id);
            c->Release();
            return nullptr;
        }
        // Never accepted (e.g. a mistyped password): a client for this
        // account takes its place.
        if (unlinkPlayback(c)) c->Release();
        c->Release();
    }
    auto *c = new RemotePlayback();
    // Mode 1 keys the client by its first channel, and any other mode by channel 0. For example,
    // channels {3, 5} in mode 1 give channel 3.
    c->init(info.dev_id, mode == 1 ? first : 0, recordId, mode, this);
    if (backup) {
        m_playbackLock.Lock();
        // The session is read under the lock, and the client call runs after the lock is released.
        void *msg = m_msgSession;
        m_playbackLock.Unlock();
        c->SetWSHandleForMSG(msg);
    }
    // recordFolder takes m_liveLock, and no playback lock is held here.
    std::string folder = recordFolder();
    if (!folder.empty()) c->RecordConfig(folder.c_str());
    // With address type 0 the address is a host and the client has no UID,
    // so it reaches no device.
    if (info.addressType == 0)
        c->setDeviceHostInfo(info.address, info.port, "");
    else
        c->setDeviceHostInfo("", info.port, info.address);
    c->setUserVerifyInfo(info.user, info.pwd);
    c->AddRef();  // the caller's; the first stands for the list entry
    m_playbackLock.Lock();
    m_playbackClients.insert(-1, c);
    m_playbackLock.Unlock();
    return c;
}

char *DeviceMgr::PBRemoteSearch(_ComClientInfo info, const int8_t *channels, int index, int mode, int type,
                                int64_t start, int64_t end)
{
    // info is a copy, so terminating its dev_id leaves the caller's request untouched.
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    RemotePlayback *c = findOrCreatePlayback(info, channels, 0, mode, false);
    if (!c) return nullptr;
    char *text = c->startSearchRecFile(channels, index, type, start, end);
    c->Release();
    return text;
}

int DeviceMgr::PBRemoteGroupPlay(_ComClientInfo info, const int8_t *channels, int count, int mode, int type,
                                 int64_t start, int64_t end)
{
    // A null or empty channel list is refused before any client is looked up or created.
    if (!channels || count < 1) return -1;
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    RemotePlayback *c = findOrCreatePlayback(info, channels, 0, mode, false);
    if (!c) return -1;
    int rc = c->GroupPlayEx(channels, count, type, start, end);
    // A running play keeps one reference, which its stop gives back.
    if (rc != 0 || !c->TakePlayReference()) c->Release();
    return rc;
}

int DeviceMgr::PBRemotePlayCtrl(const char *devId, const int8_t *channels, int count, int mode, int action, int speed)
{
    // Control finds the client by the first channel with record id 0, the same key that the play
    // used.
    RemotePlayback *c = channels && count > 0 ? GetPlaybackHandle(devId, channels[0], 0, mode) : nullptr;
    if (!c) {
        CMS_LOG_ERROR("not found RemotePlayback!");
        return -1;
    }
    c->SetManualAction(action);
    int rc = -1;
    switch (action) {
    case 0: rc = c->GroupContinue(); break;
    case 1: rc = c->GroupPause(); break;
    case 2:
        rc = c->GroupStop();
        // The Release follows only when GivePlayReference reports true, pairing it with the
        // reference TakePlayReference kept when the play began.
        if (c->GivePlayReference()) c->Release();
        break;
    // Speed only changes the service's own pacing: per cent of the recorded gaps.
    case 3: rc = c->SetPlaySpeed(0, 100 / speed); break;
    case 4: rc = c->SetPlaySpeed(0, speed * 100); break;
    case 5: rc = c->SetPlaySpeed(1, 100 / speed); break;
    default: CMS_LOG_INFO("cmd unknow!"); break;
    }
    c->Release();
    return rc;
}

int DeviceMgr::RemoteBackUp(_ComClientInfo info, const int8_t *channels, int count, int mode, const char *folder,
                            const char *files, ConnectCancel *cancel)
{
    if (!channels || count < 1) return -1;
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    // A backup is keyed by the request's record id, and the message session is handed to a client
    // created here.
    RemotePlayback *c = findOrCreatePlayback(info, channels, info.recordId, mode, true);
    if (!c) return -1;
    // The backup runs in this call, and cancel is passed through to it.
    int rc = c->BackUpEx(folder, files, cancel);
    // The client goes once its whole backup has run, not at the end of an item.
    if (unlinkPlayback(c)) c->Release();
    c->Release();
    return rc;
}

int DeviceMgr::RemoteBackUpCtrl(const char *devId, const int8_t *channels, int count, int mode, int recordId,
                                int action)
{
    // The client is found by the first channel, the record id and the mode that started the
    // backup.
    RemotePlayback *c = channels && count > 0 ? GetPlaybackHandle(devId, channels[0], recordId, mode) : nullptr;
    if (!c) return -1;
    int rc = c->BackUpCtrl(action);
    c->Release();
    return rc;
}

int DeviceMgr::SetWSHandleForMSG(void *handle)
{
    std::vector<RemotePlayback *> clients;
    m_playbackLock.Lock();
    // The session is stored before the walk, so a backup client created while the walk runs still
    // gets it.
    m_msgSession = handle;  // every later backup client gets it
    for (int i = m_playbackClients.length() - 1; i >= 0; --i) {
        RemotePlayback *c = m_playbackClients.at(i);
        c->AddRef();
        clients.push_back(c);
    }
    m_playbackLock.Unlock();
    // The result is that of the last call made. Because the walk runs backwards, that is the
    // list's first entry; with an empty list the result is -1.
    int rc = -1;
    for (RemotePlayback *c : clients) {
        rc = c->SetWSHandleForMSG(handle);
        c->Release();
    }
    return rc;
}

void DeviceMgr::ForgetWSHandleForMSG(void *handle)
{
    std::vector<RemotePlayback *> clients;
    m_playbackLock.Lock();
    // The stored session is cleared only when it is this handle, so forgetting an older session
    // keeps a newer one in place.
    if (m_msgSession == handle) m_msgSession = nullptr;
    for (int i = m_playbackClients.length() - 1; i >= 0; --i) {
        RemotePlayback *c = m_playbackClients.at(i);
        c->AddRef();
        clients.push_back(c);
    }
    m_playbackLock.Unlock();
    for (RemotePlayback *c : clients) {
        c->ForgetWSHandleForMSG(handle);
        c->Release();
    }
}

PlaybackStreamSource *DeviceMgr::FindPlayback(const char *devId, int channel, int recordId, int mode)
{
    // The handle carries the reference that GetPlaybackHandle took.
    return GetPlaybackHandle(devId, channel, recordId, mode);
}

std::string DeviceMgr::recordFolder()
{
    m_liveLock.Lock();
    // The result is empty while no folder has been configured, and PBLocalSearch then falls back
    // to RecordToAVI::DefaultFolder.
    std::string folder = m_hasRecordFolder ? m_recordFolder : "";
    m_liveLock.Unlock();
    return folder;
}

// The first three arguments are ignored; only the date selects recordings. The result is null for
// a null date or when nothing is found. Otherwise it is a printed
// {"Result":{"index":0,"total":N,"files":[...]}} from cJSON_Print, for example total 2 for two
// recordings, and the caller owns the buffer.
char *DeviceMgr::PBLocalSearch(int, int64_t, int64_t, const char *date)
{
    if (!date) return nullptr;
    std::string folder = recordFolder();
    if (folder.empty()) folder = RecordToAVI::DefaultFolder();
    std::vector<LocalRecording> found = ListLocalRecordings(folder, date);
    if (found.empty()) return nullptr;
    cJSON *root = cJSON_CreateObject();
    cJSON *result = cJSON_AddObjectToObject(root, "Result");
    cJSON_AddNumberToObject(result, "index", 0);
    cJSON_AddNumberToObject(result, "total", (double)found.size());
    cJSON *files = cJSON_AddArrayToObject(result, "files");
    for (const LocalRecording &r : found) {
        cJSON *f = cJSON_CreateObject();
        cJSON_AddNumberToObject(f, "channelnum", r.channel);
        cJSON_AddStringToObject(f, "start", r.start.c_str());
        cJSON_AddStringToObject(f, "end", r.end.c_str());
        cJSON_AddStringToObject(f, "file", r.path.c_str());
        cJSON_AddNumberToObject(f, "size", (double)r.size);
        cJSON_AddItemToArray(files, f);
    }
    char *text = cJSON_Print(root);
    cJSON_Delete(root);
    return text;
}

// ---- Settings and remote desktop ----

int DeviceMgr::DevInitSetting(const char *, const char *, const char *, int, int, int) { return 0; }

std::string DeviceMgr::DevSetting(const char *, const char *) { return "{\"error\":-1}"; }

int DeviceMgr::connectVNC(const char *, const char *, const char *, int, int, int) { return -1; }

int DeviceMgr::actionVNC(int) { return -1; }

int DeviceMgr::SendDataVNC(const char *, int) { return -1; }
