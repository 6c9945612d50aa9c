#include "DeviceMgr.h"

DeviceMgr::DeviceMgr() = default;

// Nothing to stop yet: no operation lists a client so far.
DeviceMgr::~DeviceMgr() = default;

int DeviceMgr::DevInitSetting(const char *, const char *, const char *, int, int, int) { return 0; }

std::string DeviceMgr::DevSetting(const char *, const char *) { return "{\"error\":-1}"; }

int DeviceMgr::connectVNC(const char *, const char *, const char *, int, int, int) { return -1; }

int DeviceMgr::actionVNC(int) { return -1; }

int DeviceMgr::SendDataVNC(const char *, int) { return -1; }
