#ifndef MIRELO_PELK_REGISTRY_H
#define MIRELO_PELK_REGISTRY_H

// What the live device client's files share: the device registry, its lock,
// the one-time library set-up and the session-mode log line.

#include "CMutex.h"
#include "List.h"
#include "PelkClient.h"

// Registry of device entries. g_listPelkLock guards the list and every
// entry's use count, session id and session state; it is never held while
// calling into kestrix or the AV layer (the session-status callback takes it
// on a library thread that holds the library's session lock).
extern List<SPelkDev *> g_listPelkDevices;
extern CMutex g_listPelkLock;

// Initialises kestrix and the AV layer once per process; true when done.
bool PelkEnsureLibrary();

// Logs the connection mode of a freshly connected session.
void PelkLogSessionMode(int sid, const char *uid);

// The monotonic clock in milliseconds.
long long PelkNowMs();

// kestrix connect codes that come back before the connect touched the slot
// reserved with ZOLT_Get_SessionID; that slot is then still the caller's.
bool PelkConnectLeftSlotReserved(int code);

#endif
