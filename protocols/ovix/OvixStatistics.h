#ifndef ZENTOA_OVIX_STATISTICS_H
#define ZENTOA_OVIX_STATISTICS_H

// Connection reports for the device's cloud server: a connect starts (kind 0),
// its result (1), the close of a won connection (2). The client owns one
// record and hands each report over; a copy is queued. Until reports are sent
// this stand-in only keeps the latest queued copies.

#include <vector>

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
    // null argument, a record without device id, or while reporting is off.
    static int AddTask(OvixStatisticsTask *task, int kind, const char *text);
    OvixStatistics *On();
    OvixStatistics *Off();

    // The copies queued so far, oldest first (at most the latest 64).
    std::vector<OvixStatisticsTask> Queued();

private:
    OvixStatistics() = default;
};

#endif
