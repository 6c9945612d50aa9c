/*
 * Keeps the live StreamTransfer clients in a list guarded by m_liveLock. A look-up calls AddRef on
 * a match while holding the lock, and the caller later balances it with Release. Removal first
 * unlinks clients under the lock and then retires them outside it, so Close never runs with the
 * lock held. AddClient reuses a listed match whose device is still present; otherwise it creates,
 * configures and connects a new client and then lists it. Control and recording calls find a
 * client, act on it outside the lock and release it; the playback, settings and remote-desktop
 * operations return fixed values.
 */
#include "DeviceMgr.h"

#include <cstdio>
#include <cstring>

#include "CLog.h"
#include "StreamTransfer.h"

DeviceMgr::DeviceMgr() = default;

DeviceMgr::~DeviceMgr()
{
    // A null devId makes unlinkLive take every listed client; each one is retired after the lock
    // has been released.
    for (StreamTransfer *c : unlinkLive(nullptr, 0, 0, 0))
        retire(c);
    // No playback client is ever listed yet (see the playback operations).
}

// ---- Live clients ----

std::vector<StreamTransfer *> DeviceMgr::unlinkLive(const char *devId, int channel, int reqState, int stream)
{
    std::vector<StreamTransfer *> out;
    m_liveLock.Lock();
    // Walking from the end means remove(i) cannot shift any element that has not been visited yet.
    for (int i = m_liveClients.length() - 1; i >= 0; --i) {
        StreamTransfer *c = m_liveClients.at(i);
        // A null devId matches every client.
        if (!devId || c->Matches(devId, channel, reqState, stream)) {
            m_liveClients.remove(i);
            out.push_back(c);
        }
    }
    m_liveLock.Unlock();
    return out;
}

// The result says whether this call unlinked the client. When two threads remove the same client,
// only the one that gets true retires it, so retire runs once per client.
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

void DeviceMgr::retire(StreamTransfer *client)
{
    // The steps run in this order: stop the live stream, close, then release the list's reference.
    // Release comes last because the object may be gone after it.
    client->liveStreamRequire(false);
    if (client->Close() != 0)
        CMS_LOG_ERROR("Close fail, maybe segment fault when delete!");
    client->Release();
}

// References are taken under the lock so the matched clients stay alive while SessionEnded is
// checked outside it. The second loop releases each of those references, whether or not the client
// was retired.
void DeviceMgr::retireEndedSessions(const char *uid)
{
    std::vector<StreamTransfer *> same;
    m_liveLock.Lock();
    int n = m_liveClients.length();
    for (int i = 0; i < n; ++i) {
        StreamTransfer *c = m_liveClients.at(i);
        // The comparison is bounded by the address field's size, so it stays within the field even
        // when the stored address has no NUL.
        if (strncmp(c->Info().address, uid, sizeof c->Info().address) == 0) {
            c->AddRef();
            same.push_back(c);
        }
    }
    m_liveLock.Unlock();
    for (StreamTransfer *c : same) {
        if (c->SessionEnded() && unlinkOne(c))
            retire(c);
        c->Release();
    }
}

// The returned client carries an extra reference that the caller must Release. The result is null
// for a null devId or when nothing matches, and the first match in list order wins.
StreamTransfer *DeviceMgr::GetClientHandle(const char *devId, int channel, int reqState, int stream)
{
    if (!devId)
        return nullptr;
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

StreamTransfer *DeviceMgr::AddClient(_ComClientInfo &info)
{
    // This guarantees dev_id is terminated before it is used as C text for matching.
    info.dev_id[sizeof info.dev_id - 1] = '\0';
    // Here channel is zero-based, since the routes pass ch - 1, so the valid values are 0 through
    // kMaxDeviceChannels - 1.
    if (info.channel < 0 || info.channel >= kMaxDeviceChannels)
        return nullptr; // the device entry has one slot per channel, no more
    // The look-up reference is released before returning, so the caller gets a pointer that the
    // list alone holds; connect_dev only tests it for null.
    if (StreamTransfer *c = GetClientHandle(info.dev_id, info.channel, info.reqState, info.stream)) {
        if (!c->DeviceGone()) {
            c->setStreamMode(1, info.mode);
            c->Release();
            return c;
        }
        // Listed, but it cannot serve any more: answering it would report a
        // dead connection as success. It goes, and the channel is connected
        // anew so that the answer is the real one.
        CMS_LOG_INFO("AddClient: %p lost its device, connecting anew", (void *)c);
        if (unlinkOne(c))
            retire(c);
        c->Release();
    }
    retireEndedSessions(info.address);

    StreamTransfer *c = new StreamTransfer();
    c->init(info);
    m_liveLock.Lock();
    // The folder is copied under the lock and applied outside it, so RecordComfig on the unlisted
    // client does not run with the lock held.
    bool hasFolder = m_hasRecordFolder;
    char folder[kRecordFolderSize];
    memcpy(folder, m_recordFolder, sizeof folder);
    m_liveLock.Unlock();
    if (hasFolder)
        c->RecordComfig(folder);

    // The only reference, the one new created, is released here.
    if (c->Connect() != 0) {
        c->Release(); // a failed connect has given its device entry back already
        return nullptr;
    }
    if (c->DeviceGone()) {
        // It joined the entry of another client of this device whose
        // session has ended: nothing can be received over it.
        c->Close();
        c->Release();
        return nullptr;
    }

    // Re-applying the folder under the same lock that RecordComfig(folder) takes means no client
    // can miss a folder change.
    m_liveLock.Lock();
    // A folder configured while this client was connecting reaches it here.
    if (m_hasRecordFolder)
        c->RecordComfig(m_recordFolder);
    // From here on, the list holds the reference that new created.
    m_liveClients.insert(-1, c);
    int len = m_liveClients.length();
    m_liveLock.Unlock();
    CMS_LOG_INFO("len=%d, AddClient:%p", len, (void *)c);
    return c;
}

int DeviceMgr::RemoveClient(const char *devId, int channel, int reqState, int stream)
{
    if (!devId)
        return -1;
    printf("~~~~~ RemoveClient %s ch(%d) stream(%d) begin\n", devId, channel, stream);
    std::vector<StreamTransfer *> gone = unlinkLive(devId, channel, reqState, stream);
    for (StreamTransfer *c : gone)
        retire(c);
    printf("~~~~~ RemoveClient removed %zu\n", gone.size());
    // The result is 0 when at least one client was removed and -1 when none matched.
    return gone.empty() ? -1 : 0;
}

// This always looks up reqState 0, and the result must go back through ReleaseLiveClient.
LiveStreamClient *DeviceMgr::FindLiveClient(const char *devId, int channel, int stream)
{
    return GetClientHandle(devId, channel, 0, stream);
}

void DeviceMgr::ReleaseLiveClient(LiveStreamClient *client)
{
    if (client)
        static_cast<StreamTransfer *>(client)->Release();
}

// Both handles are taken first and released at the end, whichever branch runs. Action 0, or action
// 1 with param 2, goes to the stream-1 client if there is one, otherwise to stream 0. For action 1
// with param 0, a paused stream 0 is acted on; otherwise the stream-1 viewer is moved to stream 0
// and stream 1 is removed; without a stream 0 client, stream 1 is acted on. For action 1 with
// param 1, stream 0 is used, or else only a paused stream 1.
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
            // Passing c->Stream() removes exactly the client that answered; the reference held
            // here keeps it valid until the Release below.
            if (action == 0 && rc == 0)
                RemoveClient(devId, channel, 0, c->Stream());
        }
    } else if (action == 1 && param == 0) {
        if (main && main->Paused()) {
            rc = main->preview_ctrl(1, 0);
        } else if (!sub) {
            notFound = true;
        } else if (main) {
            // The viewer moves to the main-stream client already running.
            WSSession *viewer = sub->TakeWebSocketHandle();
            if (viewer)
                main->SetWebSocketHandle(viewer);
            main->setStreamMode(1, 1);
            // The stream-1 client is retired only after its viewer has been taken and handed over.
            RemoveClient(devId, channel, 0, 1);
            rc = 0;
        } else {
            rc = sub->preview_ctrl(1, 0);
        }
    } else if (action == 1 && param == 1) {
        if (!main) {
            if (sub && sub->Paused())
                rc = sub->preview_ctrl(1, 1);
            else
                notFound = true;
        } else {
            rc = main->preview_ctrl(1, 1);
        }
    }

    if (notFound)
        CMS_LOG_ERROR("not found client!");
    if (sub)
        sub->Release();
    if (main)
        main->Release();
    return rc;
}

int DeviceMgr::ptzCtrl(const char *devId, int action, int channel, int speed)
{
    // As in preview_ctrl, the stream-1 client is preferred over stream 0.
    StreamTransfer *c = GetClientHandle(devId, channel, 0, 1);
    if (!c)
        c = GetClientHandle(devId, channel, 0, 0);
    if (!c) {
        CMS_LOG_ERROR("not found client!");
        return -1;
    }
    int rc = c->ptzCtrl(action, channel, speed);
    c->Release();
    return rc;
}

// ---- Recording ----

int DeviceMgr::RecordComfig(const char *folder)
{
    if (!folder) {
        CMS_LOG_ERROR("path is NULL!");
        return -1;
    }
    m_liveLock.Lock();
    // snprintf truncates the folder to 255 characters.
    snprintf(m_recordFolder, sizeof m_recordFolder, "%s", folder);
    m_hasRecordFolder = true;
    CMS_LOG_INFO("Record path:%s", m_recordFolder);
    int n = m_liveClients.length();
    for (int i = 0; i < n; ++i)
        m_liveClients.at(i)->RecordComfig(m_recordFolder); // a short setter
    m_liveLock.Unlock();
    return 0;
}

int DeviceMgr::RecordCtrl(const char *devId, int channel, int streamType, int action)
{
    if (streamType != 0)
        return -1; // no playback client is listed (see the playback operations)
    if (!devId)
        return -1;
    StreamTransfer *found = nullptr;
    m_liveLock.Lock();
    int n = m_liveClients.length();
    for (int i = 0; i < n && !found; ++i) {
        StreamTransfer *c = m_liveClients.at(i);
        // Passing the client's own stream means any stream of the channel with reqState 0 matches,
        // and the first one listed is used.
        if (c->Matches(devId, channel, 0, c->Stream())) {
            c->AddRef();
            found = c;
        }
    }
    m_liveLock.Unlock();
    if (!found)
        return -1;
    int rc = found->RecordCtrl(action);
    found->Release();
    return rc;
}

// ---- Playback clients ----
// The playback client is not part of the service yet: the list stays empty,
// so every look-up finds nothing and answers as the routes expect for an
// unknown client.

RemotePlayback *DeviceMgr::GetPalyBackHandle(const char *, int, int, int) { return nullptr; }

int DeviceMgr::RemovePBClient(const char *, int, int, int) { return -1; }

char *DeviceMgr::PBRemoteSearch(_ComClientInfo, const int8_t *, int, int, int, int64_t, int64_t)
{
    return nullptr;
}

int DeviceMgr::PBRemoteGroupPlay(_ComClientInfo, const int8_t *, int, int, int, int64_t, int64_t) { return -1; }

int DeviceMgr::PBRemotePlayCtrl(const char *, const int8_t *, int, int, int, int)
{
    CMS_LOG_ERROR("not found RemotePlayback!");
    return -1;
}

int DeviceMgr::RemoteBackUp(_ComClientInfo, const int8_t *, int, int, const char *, const char *) { return -1; }

int DeviceMgr::RemoteBackUpCtrl(const char *, const int8_t *, int, int, int, int) { return -1; }

int DeviceMgr::SetWSHandleForMSG(void *handle)
{
    m_playbackLock.Lock();
    m_msgSession = handle; // every later backup client gets it
    m_playbackLock.Unlock();
    return -1;             // no playback client listed to hand it to
}

char *DeviceMgr::PBLocalSearch(int, int64_t, int64_t, const char *) { return nullptr; }

// ---- Settings and remote desktop ----

int DeviceMgr::DevInitSetting(const char *, const char *, const char *, int, int, int) { return 0; }

std::string DeviceMgr::DevSetting(const char *, const char *) { return "{\"error\":-1}"; }

int DeviceMgr::connectVNC(const char *, const char *, const char *, int, int, int) { return -1; }

int DeviceMgr::actionVNC(int) { return -1; }

int DeviceMgr::SendDataVNC(const char *, int) { return -1; }

PlaybackStreamSource *DeviceMgr::FindPlayback(const char *, int, int, int) { return nullptr; }
