#ifndef MIRELO_STARTUP_LOG_H
#define MIRELO_STARTUP_LOG_H

#include <ctime>
#include <string>
#include <vector>

// "<home>/cms_data/log/cmslog/", home from GetServiceHomeDir().
std::string ServiceLogFolder();
// The folder followed by "YYYY-MM-DD.log" of the local date of `when`.
std::string ServiceLogFileName(const std::string &folder, time_t when);

// Creates the log folder when missing and g_pLog on today's file with level
// information. A folder that cannot be made is reported on standard error and
// start-up goes on. Always 0.
int initLog();
// The file initLog opened (empty before it ran).
std::string ServiceLogPath();

// Where one of the service's servers can be reached: its URL, or "" when it
// could not listen.
struct ServiceEndpoint {
    const char *what;  // "HTTP control", ...
    std::string url;
};

// The lines the service prints on its standard output once it is up, so
// that whoever started it sees where it listens and where it logs.
std::string StartupBanner(const std::vector<ServiceEndpoint> &endpoints, const std::string &logPath);

#endif
