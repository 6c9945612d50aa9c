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
    snprintf(date, sizeof date, "%04d-%02d-%02d.log", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return folder + date;
}

int initLog()
{
    std::string folder = ServiceLogFolder();
    if (access(folder.c_str(), F_OK) != 0 && CreatDir(folder.c_str()) == -1)
        fprintf(stderr, "mirelo: CreatDir error: %s\n", folder.c_str());  // no log exists yet
    // Named once: a service running past midnight keeps its start date's file.
    g_pLog = new CLog(ServiceLogFileName(folder, time(nullptr)).c_str(), LOG_LEVEL_INFO);
    return 0;
}
