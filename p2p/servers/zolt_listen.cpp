// ZOLT_Listen: hands the device each connected session once.

#include <pthread.h>

#include <atomic>

#include "kestrix.h"
#include "zolt_log_file.h"
#include "pelk_platform.h"
#include "zolt_events.h"
#include "zolt_state.h"

namespace {

// Without a time-out the wait looks again once a minute (a new session
// wakes it at once).
enum { kUnboundedStepMs = 60000 };

int fail(int code) { return LogError(1, "ZOLT_Listen", __LINE__, code); }

void endListen()
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    pthread_mutex_lock(&lib.gListenLock);
    lib.gbListenCalled = 0;
    pthread_mutex_unlock(&lib.gListenLock);
}

}  // namespace

int ZOLT_Listen(unsigned int timeout_ms)
{
    ZoltClassicLibrary &lib = zolt_ClassicLib();
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Listen] Error: Not Initialized!\n");
        return fail(ZOLT_ER_NOT_INITIALIZED);
    }
    pthread_mutex_lock(&lib.gListenLock);
    if (lib.gbListenCalled) {
        pthread_mutex_unlock(&lib.gListenLock);
        LogFile(0, "[ZOLT_Listen] Error: ZOLT_Listen() already execute!\n");
        return fail(ZOLT_ER_LISTEN_RUNNING);
    }
    if (__IsExceedSession()) {
        pthread_mutex_unlock(&lib.gListenLock);
        return fail(ZOLT_ER_NO_FREE_SESSION);
    }
    lib.gbFlagListenExit = 0;
    lib.gbListenCalled = 1;
    pthread_mutex_unlock(&lib.gListenLock);

    // Woken by every session that connects, by an exit and by the end of
    // the library.
    const uint32_t start = pelk_platform_NowMs();
    int result = ZOLT_ER_TIMEOUT;
    for (;;) {
        const uint32_t deadline = timeout_ms != 0 ? start + timeout_ms : pelk_platform_NowMs() + kUnboundedStepMs;
        const bool decided = zolt_ServerEventWaitUntil(deadline, [&] {
            int sid = __GetNotYetReturnConnectedSession();
            if (sid >= 0)
                result = sid;
            else if (!zolt_IsInitialized())
                result = ZOLT_ER_TIMEOUT;
            else if (lib.gbFlagListenExit.exchange(0))
                result = ZOLT_ER_LISTEN_EXITED;
            else
                return false;
            return true;
        });
        if (decided || timeout_ms != 0) break;
    }
    endListen();
    return result >= 0 ? result : fail(result);
}

void ZOLT_Listen_Exit(void)
{
    zolt_ClassicLib().gbFlagListenExit = 1;
    zolt_ServerEventPulse();
}
