// Backwards play: the requested range is played in 15-second windows from
// its end towards its start; each window goes out forwards and is closed by
// a "BackPlayEnd" frame, and the video client shows the windows last to
// first.
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "CLog.h"
#include "MediaBuffer.h"
#include "RemotePlayback.h"

namespace {

// The device's frames stop coming: a window is over this long after its last
// frame, or after the device began to play it when none came.
constexpr auto kWindowIdle = std::chrono::milliseconds(5000);
constexpr auto kWindowFirstIdle = std::chrono::milliseconds(10000);
// A day is 5760 windows; no walk needs more.
constexpr size_t kMaxWindows = 100000;

constexpr char kBackPlayEnd[] = "BackPlayEnd";  // sent with its NUL

}  // namespace

std::vector<VideoRecordInfo> RemotePlayback::BackWindows(int64_t start, int64_t end,
                                                         std::vector<VideoRecordInfo> records)
{
    std::vector<VideoRecordInfo> out;
    records.erase(
        std::remove_if(records.begin(), records.end(), [](const VideoRecordInfo &r) { return r.end <= r.start; }),
        records.end());
    // Without a list of recordings the whole range counts as recorded.
    if (records.empty()) records.push_back({start, end});
    int64_t we = end;
    while (we > start && out.size() < kMaxWindows) {
        const int64_t ws = std::max(we - kBackWindowSeconds, start);
        // Of the records inside the window, the one reaching furthest
        // towards its end; a later start keeps the window in one record.
        const VideoRecordInfo *hit = nullptr;
        for (const VideoRecordInfo &r : records) {
            if (r.end <= ws || r.start >= we) continue;
            if (!hit || std::min(r.end, we) > std::min(hit->end, we) ||
                (std::min(r.end, we) == std::min(hit->end, we) && r.start > hit->start))
                hit = &r;
        }
        if (!hit) {
            // A gap: go on at the latest recording that ends before it; none
            // is left when no record ends inside the range.
            int64_t prev = start;
            for (const VideoRecordInfo &r : records) {
                if (r.end <= ws && r.end > prev) prev = r.end;
            }
            if (prev <= start) break;
            we = prev;
            continue;
        }
        // Full windows, also when the record ends before the walk's position.
        VideoRecordInfo w;
        w.end = std::min(we, hit->end);
        w.start = std::max(std::max(w.end - kBackWindowSeconds, start), hit->start);
        out.push_back(w);
        we = w.start;
    }
    return out;
}

void RemotePlayback::writeBackPlayEnd()
{
    std::lock_guard<std::mutex> g(m_chanLock);
    if (m_entryCount < 1 || !m_entries[0].buffer) return;
    WriteBuffer(m_entries[0].buffer, reinterpret_cast<const uint8_t *>(kBackPlayEnd), sizeof kBackPlayEnd, 4, 0, 0, 0,
                0, 0, 0, "BackPla");
}

int RemotePlayback::playWindow(int64_t start, int64_t end)
{
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_window = Window();
        m_window.active = true;
        m_window.limitMs = (end - start) * 1000;
    }
    ConsoleLog("\n\n**************GroupPlay: %d - %d; now=%d; \n", (int)start, (int)end, (int)time(nullptr));
    int rc = GroupPlay(m_channels, m_channelCount, start, &RemotePlayback::cbOnRecvRecFrame);
    DeviceEnd how = DeviceEnd::kStopRequested;
    if (rc == 0) how = waitDevicePlay(kWindowFirstIdle, kWindowIdle);
    stopDevice();
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_window.active = false;
    }
    ConsoleLog("**************GroupPlay-stop: %d - %d; now=%d; \n", (int)start, (int)end, (int)time(nullptr));
    if (rc != 0) return -1;
    return how == DeviceEnd::kLost || how == DeviceEnd::kStopRequested ? -1 : 0;
}

void RemotePlayback::backPlayLoop()
{
    std::vector<VideoRecordInfo> records;
    {
        std::lock_guard<std::mutex> g(m_listLock);
        records = m_records;
    }
    bool played = false;
    for (const VideoRecordInfo &w : BackWindows(m_start, m_end, records)) {
        if (stopRequested()) break;
        m_windowEnd = w.end;
        int rc = playWindow(w.start, w.end);
        if (rc == 0 || played) {
            // Every played window is closed for the viewer, also the one a
            // stop or a lost device cut short.
            writeBackPlayEnd();
        }
        if (rc != 0) break;
        played = true;
    }
    {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_walkRunning = false;
        m_walkPlayed = played;
    }
    m_stateCv.notify_all();
}
