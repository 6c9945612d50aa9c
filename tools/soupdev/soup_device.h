#ifndef SOUPDEV_SOUP_DEVICE_H
#define SOUPDEV_SOUP_DEVICE_H

// The simulated SOUP device's logic, apart from how a client reaches it:
// its options, its log, one client connection (SOUP messages in, answers and
// live media out) and the LTCP frame loop over any byte stream. soupdev puts
// it behind TCP, RUX and reliable UDP; the second-generation device program
// behind an RDT channel.

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tool_log.h"

namespace soupdev {

struct Account {
    std::string name, password;
    int error = 1;
};

// What the device answers and sends, the same whichever way it is reached.
struct Options {
    std::vector<Account> users;
    int channels = 4;
    std::string video, audio;
    int width = 320, height = 240;
    int words = 0;
    std::string talk = "ok";
    int talkFrames = 5;
    std::string alarm = "success";
    int alarmBytes = 30000, alarmPiece = 8192;
    size_t push = 0;
    int pushFrames = 0;
    std::string fault;
    bool soupLive = false;
    int records = 0;
    bool refuseStream = false;
};

extern Options opt;
// Set by SIGTERM: every loop of the device ends.
extern volatile sig_atomic_t g_quit;

using tools::Log;

// The device's own options (soupdev's usage lists them) with the log path;
// an option it does not know goes to `front` ("--name", value), which answers
// false for one it does not know either. Opens the log, reads the media.
bool Configure(int argc, char **argv, const std::function<bool(const std::string &, const std::string &)> &front);

// One client connection: its send lock and its media threads.
struct Conn {
    std::mutex sendLock;
    std::atomic<bool> streaming{false};
    std::atomic<bool> over{false};
    std::thread media;
    std::map<int, std::string> vcons;
    // Playback inside SOUP: its thread, driven by the Replay commands.
    std::thread replay;
    std::mutex replayLock;
    std::condition_variable replayCv;
    bool replayOn = false, replayPaused = false;
    long long replayFrom = 0;  // seconds; a seek moves it
    unsigned replaySerial = 0;
    // A byte stream carries LTCP frames: writes all bytes (false when the
    // peer went), and cuts the stream for a fault that ends inside a frame.
    std::function<bool(const void *, size_t)> writeStream;
    std::function<void()> cut;
    // Set instead for a RUX stream: one record per message, no LTCP head.
    std::function<bool(const void *, size_t)> sendRecord;

    // One LTCP frame: head and payload in one write.
    bool SendFrame(const void *data, size_t n, uint32_t mark = 0x4C544350, uint32_t stated = 0);
    // A SOUP message: the text, its NUL, then the binary data.
    bool SendSoup(const std::string &xml, const void *data = nullptr, size_t n = 0);
};

// One SOUP message from the client.
void Handle(Conn &c, const char *msg, size_t n);
void StopStream(Conn &c);
void StopReplay(Conn &c);

// Logs CONNECT, handles the LTCP frames that `readFull` (exactly n bytes,
// false at the stream's end) yields until the stream ends or a head is bad,
// stops the connection's threads and logs DISCONNECT.
void ServeStream(Conn &c, const std::function<bool(void *, size_t)> &readFull);

}  // namespace soupdev

#endif
