#ifndef MIRELO_LOCAL_RECORDINGS_H
#define MIRELO_LOCAL_RECORDINGS_H

#include <cstdint>
#include <string>
#include <vector>

// One AVI file the service recorded (RecordToAVI): its channel and start
// from the file name, its end from the time it was last written.
struct LocalRecording {
    std::string path;
    std::string kind;   // "REC" live, "PB" played
    int channel = 0;    // 1-based
    std::string start;  // "YYYY-MM-DD hh:mm:ss", local time
    std::string end;
    uint64_t size = 0;
};

// The recordings in folder whose start falls on date ("YYYY-MM-DD"),
// ordered by start. Other files are not listed.
std::vector<LocalRecording> ListLocalRecordings(const std::string &folder, const char *date);

#endif
