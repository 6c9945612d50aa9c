/*
 * Lists the AVI recordings in one folder whose file-name date equals the requested day. Each
 * directory entry's name is parsed for kind, channel and start, non-regular files are skipped, the
 * end comes from the file's last modification time in local time, and the list is sorted by start,
 * then by path.
 */
#include "LocalRecordings.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// "<REC|PB>_<device>_<channel>_<YYYY-MM-DD>_<hhmmss>.avi"; the device text
// may hold '_' itself, so the name is read from its end.
bool parseName(const std::string &name, LocalRecording &r, std::string &day)
{
    const std::string ext = ".avi";
    if (name.size() < ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    if (name.rfind("REC_", 0) == 0)
        r.kind = "REC";
    else if (name.rfind("PB_", 0) == 0)
        r.kind = "PB";
    else
        return false;
    std::string stem = name.substr(0, name.size() - ext.size());
    // The name is split from its end: t is the last '_', d the one before it and c the one before
    // that, so any '_' inside the device text is left alone.
    size_t t = stem.rfind('_');
    if (t == std::string::npos || t < 1) return false;
    size_t d = stem.rfind('_', t - 1);
    if (d == std::string::npos || d < 1) return false;
    size_t c = stem.rfind('_', d - 1);
    // c must lie past the '_' that follows the kind, so an empty device text is rejected.
    if (c == std::string::npos || c <= r.kind.size()) return false;
    std::string hms = stem.substr(t + 1), ymd = stem.substr(d + 1, t - d - 1);
    int ch = 0, y = 0, mo = 0, dd = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // The '_' read after the number proves the channel text ends right at d; channel 0 or below is
    // rejected.
    if (sscanf(stem.c_str() + c + 1, "%d%c", &ch, &tail) != 2 || tail != '_' || ch < 1 || hms.size() != 6 ||
        sscanf(hms.c_str(), "%2d%2d%2d", &h, &mi, &s) != 3 || ymd.size() != 10 ||
        sscanf(ymd.c_str(), "%4d-%2d-%2d", &y, &mo, &dd) != 3)
        return false;
    char start[32];
    snprintf(start, sizeof start, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, dd, h, mi, s);
    r.channel = ch;
    r.start = start;
    day = ymd;
    return true;
}

}  // namespace

std::vector<LocalRecording> ListLocalRecordings(const std::string &folder, const char *date)
{
    std::vector<LocalRecording> out;
    // A null date yields an empty list without opening the folder.
    DIR *dir = date ? opendir(folder.c_str()) : nullptr;
    if (!dir) return out;
    while (struct dirent *e = readdir(dir)) {
        LocalRecording r;
        std::string day;
        if (!parseName(e->d_name, r, day) || day != date) continue;
        r.path = folder + "/" + e->d_name;
        struct stat st {};
        if (stat(r.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        r.size = (uint64_t)st.st_size;
        struct tm t {};
        time_t when = st.st_mtime;
        localtime_r(&when, &t);
        char end[32];
        strftime(end, sizeof end, "%Y-%m-%d %H:%M:%S", &t);
        r.end = end;
        out.push_back(r);
    }
    closedir(dir);
    // Start strings are fixed-width, so text order is time order; the path breaks ties, so the
    // result does not depend on readdir order.
    std::sort(out.begin(), out.end(), [](const LocalRecording &a, const LocalRecording &b) {
        return a.start != b.start ? a.start < b.start : a.path < b.path;
    });
    return out;
}
