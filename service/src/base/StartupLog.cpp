/*
 * Names the service's daily log file, opens the global log on it at start-up, and formats the
 * lines printed once the servers listen. initLog must run before ServiceLogPath is read, and the
 * path it sets stays for the rest of the process.
 */
#include "StartupLog.h"

#include <unistd.h>

#include <cstdio>

#include "CLog.h"
#include "FolderHelpers.h"

std::string ServiceLogFolder() { return GetServiceHomeDir() + "/cms_data/log/cmslog/"; }

std::string ServiceLogFileName(const std::string &folder, time_t when)
{
    struct tm local {};
    localtime_r(&when, &local);
    char date[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    snprintf(date, sizeof date, "%04d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return folder + date;
}

namespace {
std::string g_logPath;  // written once, by initLog at start-up
}  // namespace

int initLog()
{
    std::string folder = ServiceLogFolder();
    if (access(folder.c_str(), F_OK) != 0 && CreatDir(folder.c_str()) == -1)
        ConsoleError("mirelo: CreatDir error: %s\n", folder.c_str());  // no log exists yet
    // Named once: a service running past midnight keeps its start date's file.
    g_logPath = ServiceLogFileName(folder, time(nullptr));
    g_pLog = new CLog(g_logPath.c_str(), LOG_LEVEL_INFO);
    return 0;
}

std::string ServiceLogPath() { return g_logPath; }

std::string StartupBanner(const std::vector<ServiceEndpoint> &endpoints, const std::string &logPath)
{
    std::string out = "mirelo is up:\n";
    // A line longer than 511 bytes is cut short by snprintf.
    char line[512];
    for (const ServiceEndpoint &e : endpoints) {
        // %-14s pads each label to 14 columns so the addresses line up; an empty url marks a
        // server that could not listen.
        snprintf(line, sizeof line, "  %-14s %s\n", e.what,
                 e.url.empty() ? "not listening (see the log)" : e.url.c_str());
        out += line;
    }
    snprintf(line, sizeof line, "  %-14s %s\n", "log file", logPath.c_str());
    return out + line;
}
