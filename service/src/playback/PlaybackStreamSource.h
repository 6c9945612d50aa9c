#ifndef MIRELO_PLAYBACK_STREAM_SOURCE_H
#define MIRELO_PLAYBACK_STREAM_SOURCE_H

// What the playback stream device needs of the service's playback clients:
// the playback client (RemotePlayback) implements PlaybackStreamSource, the
// device manager implements PlaybackClientFinder.

#include <cstdint>

struct MediaBuffer;

// One played channel of a playback client. The client keeps up to four and
// guards each with the lock behind lockChannel/unlockChannel: it holds that
// lock while it writes a frame into the buffer and while it releases or
// replaces the buffer, so a buffer handed out under the lock stays valid
// until unlockChannel.
struct PlaybackChannel {
    uint32_t deviceChannel = 0;  // 0-based
    int readerIndex = -1;        // reader of this channel's buffer, -1 none
    int stallCount = 0;          // empty polls with frames pending
    MediaBuffer *buffer = nullptr;
    int frameRate = 0;  // set to 20 by every video frame written
    int lastSpeed = 0;  // the speed the stream device last saw
    // The WSSession last attached to this channel and its generation at the
    // attach (WSSession::Generation): when the session has stopped, or its
    // slot now serves another connection, the next frame stops the playback.
    void *session = nullptr;
    uint64_t sessionGeneration = 0;
};

class PlaybackStreamSource {
public:
    virtual ~PlaybackStreamSource() = default;

    // Reference count: a stream handle keeps the client alive from its
    // attach to its detach.
    virtual unsigned AddRef() = 0;
    virtual unsigned Release() = 0;

    virtual int getPlayStatus() = 0;    // 0 searching, 1 playing, 2 paused, 3 stopped
    virtual int getManualAction() = 0;  // the last /playaction action; 1 = paused
    virtual int getPlayMode() = 0;      // 0 forwards (paced), 1 backwards
    virtual int getPlaySpeed() = 0;     // per cent of the recorded gaps; 100 = real time

    // Locks and returns the entry of the 0-based device channel, or null
    // (nothing locked) when the play has no such channel.
    virtual PlaybackChannel *lockChannel(int deviceChannel) = 0;
    virtual void unlockChannel(PlaybackChannel *channel) = 0;
};

class PlaybackClientFinder {
public:
    virtual ~PlaybackClientFinder() = default;
    // The playback client of the key (device id, 0-based first channel,
    // record id, mode) with a reference added for the caller, or null.
    virtual PlaybackStreamSource *FindPlayback(const char *devId, int channel, int recordId, int mode) = 0;
    // Registers the /msgsocket session that receives playback and backup
    // events (the device manager keeps it and hands it to its clients).
    virtual int SetWSHandleForMSG(void *handle) = 0;
    // That session has ended: events no longer go to it.
    virtual void ForgetWSHandleForMSG(void *) {}
};

#endif
