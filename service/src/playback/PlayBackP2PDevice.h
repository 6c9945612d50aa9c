#ifndef MIRELO_PLAYBACK_P2P_DEVICE_H
#define MIRELO_PLAYBACK_P2P_DEVICE_H

#include <map>
#include <mutex>

#include "P2PSDKDevice.h"
#include "PlaybackStreamSource.h"

// The stream device of the playback server: a /remoteplay session attaches to
// a channel of a running playback and pulls that channel's frames out of its
// media buffer, paced by their time stamps scaled by the speed; the
// /msgsocket session becomes the receiver of playback and backup events; a
// /localplay attach delivers nothing.
class PlayBackP2PDevice : public P2PSDKDevice {
public:
    explicit PlayBackP2PDevice(PlaybackClientFinder *finder);
    ~PlayBackP2PDevice() override;

    PlayBackP2PDevice(const PlayBackP2PDevice &) = delete;
    PlayBackP2PDevice &operator=(const PlayBackP2PDevice &) = delete;

    void *OnAttachStream(void *context, int channel, int stream) override;
    int OnDetachStream(void *stream) override;
    int OnReadFrame(void *stream, P2PFrameHead *head, uint8_t **data, unsigned long limit) override;
    void OnSessionEnd(void *session) override;
    int OnReadWaitMs(void *stream) override;

    void *OnAttachStreamLocal(void *context, int channel, int stream);
    void *OnAttachStreamRemote(void *context, int channel, int mode);

    // The kind of the most recent attach (1 local, 2 remote, 0 none yet).
    int PlayKind() const;

    struct RemoteStream;

private:
    int OnReadFrameRemote(RemoteStream *rs, P2PFrameHead *head, uint8_t **data, unsigned long limit);
    void dropRemote(RemoteStream *rs);
    int handOut(RemoteStream *rs, const P2PFrameHead &h, P2PFrameHead *head, uint8_t **data, int64_t now);

    PlaybackClientFinder *m_finder;
    mutable std::mutex m_lock;
    int m_playKind = 0;
    // The remote stream of each session: a session's new attach replaces its
    // handle without detaching the old one, which is dropped here instead.
    std::map<void *, RemoteStream *> m_remoteBySession;
};

#endif
