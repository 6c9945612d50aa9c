#ifndef MIRELO_STARTUP_LOG_H
#define MIRELO_STARTUP_LOG_H

#include <ctime>
#include <string>

// "<home>/cms_data/log/cmslog/", home from GetServiceHomeDir().
std::string ServiceLogFolder();
// The folder followed by "YYYY-MM-DD.log" of the local date of `when`.
std::string ServiceLogFileName(const std::string &folder, time_t when);

// Creates the log folder when missing and g_pLog on today's file with level
// information. A folder that cannot be made is reported on standard error and
// start-up goes on. Always 0.
int initLog();

#endif
