/*
 * Runs one recording. startRecord stores the device id, channel, playback flag and folder and arms
 * the recorder. inputFrame, under the same mutex, opens the file at the first key frame, declares
 * the video from that frame's codec and the audio track at the first audio frame, then appends
 * each frame through the AVI writer. stopRecord or the destructor closes the file, and Finish
 * stops and deletes a recorder held through a raw pointer.
 */
#include "RecordToAVI.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "CLog.h"
#include "FolderHelpers.h"
#include "SafeFileName.h"

namespace {
// This rate goes into the header whatever the stream's real timing; frame time stamps are not
// used.
constexpr double kDeclaredFps = 20.0;
// Longer device ids are cut to this many characters before they reach the file name.
constexpr size_t kDevIdChars = 63;
constexpr int kAudioFormatTag = 6;  // A-law
constexpr long kAudioKbps = 64;
}  // namespace

RecordToAVI::RecordToAVI() : m_folder(DefaultFolder()) {}

// Owners stop the recorder first; a file still open is finished all the same.
RecordToAVI::~RecordToAVI()
{
    if (m_avi) AVI_close(m_avi);
}

int RecordToAVI::Finish(RecordToAVI *&recorder)
{
    if (!recorder) {
        CMS_LOG_ERROR("m_pRecordDat is NULL!");
        return -1;
    }
    int rc = recorder->stopRecord();
    // The recorder is deleted and the pointer cleared whatever stopRecord returns.
    delete recorder;
    recorder = nullptr;
    return rc;
}

std::string RecordToAVI::DefaultFolder() { return GetServiceHomeDir() + "/RecordFile"; }

std::string RecordToAVI::FileName(const std::string &devId, int channel, bool playback, time_t when)
{
    struct tm t {};
    localtime_r(&when, &t);
    char stamp[64];
    // The channel appears 1-based: channel 0 gives "_1_" followed by the local date and time.
    snprintf(stamp, sizeof stamp, "_%d_%04d-%02d-%02d_%02d%02d%02d.avi", channel + 1, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    // The device text comes from a request or a device: one path component.
    return std::string(playback ? "PB_" : "REC_") + SafePathComponent(devId) + stamp;
}

int RecordToAVI::startRecord(const char *devId, int channel, int playback, const char *folder)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (devId == nullptr) {
        CMS_LOG_ERROR("can not be NULL!");
        return -1;
    }
    // A null folder keeps the previous folder, or the default one from the constructor.
    if (folder) m_folder = folder;  // the operator's choice, used as given
    m_devId.assign(devId, strnlen(devId, kDevIdChars));
    m_channel = channel;
    m_playback = playback;
    // The folder is created only when access reports it missing. The recording is armed only after
    // that succeeds.
    if (access(m_folder.c_str(), F_OK) != 0 && CreatDir(m_folder.c_str()) == -1) {
        CMS_LOG_ERROR("CreatDir error");
        return -1;
    }
    m_recording = true;
    return 0;
}

int RecordToAVI::stopRecord()
{
    std::lock_guard<std::mutex> hold(m_lock);
    // m_recording stays set, so a later key frame opens a new file.
    if (m_avi) {
        AVI_close(m_avi);
        m_avi = nullptr;
    }
    return 0;
}

void RecordToAVI::openFile(uint32_t width, uint32_t height, const char *videoCodec)
{
    std::string path = m_folder + "/" + FileName(m_devId, m_channel, m_playback != 0, time(nullptr));
    CMS_LOG_INFO("AVI_open_output_file: %s", path.c_str());
    // AVI_open_output_file does not truncate, so any file with this name is removed first.
    unlink(path.c_str());
    m_avi = AVI_open_output_file(path.c_str());
    if (m_avi == nullptr) {
        CMS_LOG_ERROR("AVI_open_output_file(%s) fail!", path.c_str());
        return;
    }
    // Only H264 and H265 get a fourcc. Any other codec leaves the video undeclared, but frames are
    // still written.
    const char *fourcc = nullptr;
    if (videoCodec && strcmp(videoCodec, "H264") == 0)
        fourcc = "X264";
    else if (videoCodec && strcmp(videoCodec, "H265") == 0)
        fourcc = "X265";
    if (fourcc) {
        AVI_set_video(m_avi, (int)width, (int)height, kDeclaredFps, fourcc);
        snprintf(m_fourcc, sizeof m_fourcc, "%s", fourcc);
    }
    m_width = width;
    m_height = height;
}

int RecordToAVI::inputFrame(const void *data, uint32_t size, uint32_t type, uint64_t /*timestamp*/, uint32_t width,
                            uint32_t height, const char *videoCodec, uint32_t rate, uint32_t sampleWidth,
                            uint32_t /*channels*/, const char * /*audioCodec*/)
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_recording) return 0;
    if (m_avi == nullptr) {
        // Frames of every other type are dropped until a key frame opens the file. If the open
        // fails, the next key frame tries again.
        if (type != 1) return 0;  // a recording starts with a key frame
        openFile(width, height, videoCodec);
        if (m_avi == nullptr) return 0;
    }
    const char *bytes = static_cast<const char *>(data);
    switch (type) {
    case 1:
    // The writer's results are ignored; this method always returns 0.
    case 2: AVI_write_frame(m_avi, bytes, (long)size, type == 1); break;
    case 0:
        if (!m_audioDeclared) {
            // One mono track is declared once per recorder, from the first audio frame's rate and
            // sample width; the channel count argument is not used.
            AVI_set_audio(m_avi, 1, (long)rate, (int)sampleWidth, kAudioFormatTag, kAudioKbps);
            m_audioDeclared = true;
        }
        AVI_write_audio(m_avi, bytes, (long)size);
        break;
    default: CMS_LOG_ERROR("undefined type ,please check"); break;
    }
    return 0;
}
