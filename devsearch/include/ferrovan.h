#ifndef FERROVAN_H
#define FERROVAN_H

// ferrovan: the device-search plug-in. A host starts the local-network device
// search of kestrix and hears of each newly found device, once, on the
// plug-in's search thread.
//
// Order of calls: PELK_cms_init, PELK_cms_Search_Device_Start,
// PELK_cms_Search_Device_Info (the callback then runs about once a second
// while new devices turn up), PELK_cms_Search_Device_Stop, PELK_cms_uninit.
// A new search: PELK_cms_Search_Device_Start, then PELK_cms_Search_Device_Info
// again; the callback stays the first one.
//
// PELK_cms_uninit stops the search thread and waits for it (at most the
// callbacks of the cycle in progress); once it returns no callback comes.
// A callback must therefore not wait for a thread that is inside
// PELK_cms_uninit.

#include "cms_export.h"

// The three strings are valid only during the call.
typedef void (*TSearchCallBack)(const char *uid, const char *ip, int port, const char *device_name, int n_new);

CMS_EXPORT void PELK_cms_init(void);
CMS_EXPORT void PELK_cms_uninit(void);
// Answers the library's code: 0 started, -12 not initialised, -46 a negative
// argument, -57 a search runs already, -58 no memory, or the socket's code.
CMS_EXPORT int PELK_cms_Search_Device_Start(int total_ms, int interval_ms);
// 0 stopped, -56 no search was running.
CMS_EXPORT int PELK_cms_Search_Device_Stop(void);
CMS_EXPORT void PELK_cms_Search_Device_Info(TSearchCallBack callback);

#endif
