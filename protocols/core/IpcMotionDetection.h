#ifndef ZENTOA_IPC_MOTION_DETECTION_H
#define ZENTOA_IPC_MOTION_DETECTION_H

// Asks an IP camera about once a second whether it sees motion, over one
// HTTP/1.1 keep-alive connection to its web port, and reports each "true"
// or "false" answer as event 0 (one byte, 1 for motion). Event 1 tells that
// the poll ended (the connection closed or failed); both run on the poll
// thread, which may restart the poll from event 1.

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class CIMDException {
public:
    CIMDException(int code, int line, const char *file, const char *func)
        : code_(code), lineNo_(line), fileName_(file), funcName_(func)
    {
    }
    std::string desc() const;
    int errorno() const { return code_; }
    const char *func() const { return funcName_; }
    int line() const { return lineNo_; }
    static const char *const m_sErrorDesc[3];

private:
    int code_;
    int lineNo_;
    const char *fileName_;
    const char *funcName_;
};

class CIpcMotionDetection {
public:
    enum _enEventType { EVENT_MOTION = 0, EVENT_POLL_ENDED = 1 };
    typedef void *(*EventHandler)(_enEventType type, void *data, unsigned length, void *user);

    CIpcMotionDetection();
    virtual ~CIpcMotionDetection();
    CIpcMotionDetection(const CIpcMotionDetection &) = delete;
    CIpcMotionDetection &operator=(const CIpcMotionDetection &) = delete;

    void setHost(const char *host, unsigned short port);
    void setAthority(const char *user, const char *password);
    void registerEvent(_enEventType type, EventHandler handler, void *user);
    void *eventMapCall(_enEventType type, void *data, unsigned length);
    // 0 when connected and polling; -1 otherwise.
    int startMotionDetection();
    // Ends a running poll and waits for it (not when called from its events).
    void stopMotionDetection();
    int connectToIpc();
    std::string prepairMotionDetection();

private:
    void motionDetectionThread(int fd);
    bool onPollThread() const { return pollThread_.load() == std::this_thread::get_id(); }

    struct Entry {
        int type = -1;
        EventHandler handler = nullptr;
        void *user = nullptr;
    } eventTable_[2];
    std::mutex mu_;  // host, user, password, port, the table and the counts
    std::condition_variable cv_;
    std::string host_;
    std::string user_ = "admin";
    std::string password_;
    unsigned short port_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<std::thread::id> pollThread_{};
    int threads_ = 0;  // poll threads that have not returned yet
    int stopFd_ = -1;
};

#endif
