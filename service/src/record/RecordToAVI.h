#ifndef MIRELO_RECORD_TO_AVI_H
#define MIRELO_RECORD_TO_AVI_H

#include <cstdint>
#include <mutex>
#include <string>

#include "AviFile.h"

// Records the frames of one stream into one AVI file. The owner starts it,
// hands it every frame from its receive threads and stops it before deleting
// it. The file opens at the first key frame, so a recording starts with a
// decodable picture; the video is declared at 20 frames per second.
class RecordToAVI {
public:
    RecordToAVI();
    ~RecordToAVI();

    RecordToAVI(const RecordToAVI &) = delete;
    RecordToAVI &operator=(const RecordToAVI &) = delete;

    // devId: the device's text for the file name; channel 0-based; a
    // non-zero playback flag names files "PB_..." instead of "REC_...";
    // folder: where to write (null keeps the current one), created when
    // missing. 0, or -1 for a null device id or a folder that cannot be made.
    int startRecord(const char *devId, int channel, int playback, const char *folder);
    // Closes the open file, writing its index and final header. 0.
    int stopRecord();
    // One frame: type 0 audio, 1 key video frame, 2 other video frame. The
    // time stamp, the channel count and the audio codec are not used. 0.
    int inputFrame(const void *data, uint32_t size, uint32_t type, uint64_t timestamp, uint32_t width, uint32_t height,
                   const char *videoCodec, uint32_t rate, uint32_t sampleWidth, uint32_t channels,
                   const char *audioCodec);

    // Stops and deletes a running recorder and clears the pointer: the
    // stop's result, or -1 (logged) when none runs.
    static int Finish(RecordToAVI *&recorder);

    // File name of a recording started at `when` (local time).
    static std::string FileName(const std::string &devId, int channel, bool playback, time_t when);
    // Where recordings go when no folder is given.
    static std::string DefaultFolder();

private:
    void openFile(uint32_t width, uint32_t height, const char *videoCodec);

    std::mutex m_lock;
    std::string m_devId;
    int m_channel = 0;
    bool m_recording = false;
    int m_playback = 0;
    avi_t *m_avi = nullptr;
    std::string m_folder;
    bool m_audioDeclared = false;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    char m_fourcc[16] = {};
};

#endif
