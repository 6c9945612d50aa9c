#ifndef ZENTOA_OVIX_STATISTICS_H
#define ZENTOA_OVIX_STATISTICS_H

// Connection reports for the device's cloud server: a connect starts (kind 0,
// command 20004), its result (1, 20005), the close of a won connection (2,
// 20006). The client owns one record and hands each report over; a copy is
// queued and one thread sends the queue in order, each report up to three
// times until an answer echoes its tick.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct OvixStatisticsTask {
    int kind;
    char deviceId[32];
    char sessionText[16];  // 15 upper-case hex digits, shared by a record's reports
    char resultText[128];
};

class OvixStatistics {
public:
    static OvixStatistics *singleton();
    // Prepares the record for the device; keeps an earlier session text.
    // 0, or -1 for null arguments or an empty id (the record is then cleared).
    static int InitTask(OvixStatisticsTask *task, const char *id);
    // Writes kind and text into the record and queues a copy; 0, or -1 for a
    // null argument, a record without device id, while reporting is off, or
    // when the queue is full.
    static int AddTask(OvixStatisticsTask *task, int kind, const char *text);
    OvixStatistics *On();
    OvixStatistics *Off();
    // Sends one report; 0 once sent (answered or not), -1 without a cloud server.
    int doTask(const OvixStatisticsTask &report);

    ~OvixStatistics();  // stops and joins the sending thread

private:
    OvixStatistics();
    void taskPoll();

    std::mutex queueLock_;
    std::condition_variable queued_;
    std::deque<OvixStatisticsTask> queue_;
    bool running_ = true;
    bool enabled_ = true;
    int stopPipe_[2] = {-1, -1};
    std::thread thread_;
};

#endif
