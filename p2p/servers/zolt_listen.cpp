// ZOLT_Listen: hands the device each connected session once.

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "kestrix.h"
#include "pelk_log.h"
#include "zolt_state.h"

namespace {

std::atomic<uint8_t> gbFlagListenExit{0};
pthread_mutex_t gListenLock = PTHREAD_MUTEX_INITIALIZER;  // makes the listen check-and-set whole

enum { kPollMs = 10 };

int fail(int code) { return LogError(1, "ZOLT_Listen", __LINE__, code); }

void endListen()
{
    pthread_mutex_lock(&gListenLock);
    gbListenCalled = 0;
    pthread_mutex_unlock(&gListenLock);
}

}  // namespace

int ZOLT_Listen(unsigned int timeout_ms)
{
    if (!zolt_IsInitialized()) {
        LogFile(0, "[ZOLT_Listen] Error: Not Initialized!\n");
        return fail(ZOLT_ER_NOT_INITIALIZED);
    }
    pthread_mutex_lock(&gListenLock);
    if (gbListenCalled) {
        pthread_mutex_unlock(&gListenLock);
        LogFile(0, "[ZOLT_Listen] Error: ZOLT_Listen() already execute!\n");
        return fail(ZOLT_ER_LISTEN_RUNNING);
    }
    if (__IsExceedSession()) {
        pthread_mutex_unlock(&gListenLock);
        return fail(ZOLT_ER_NO_FREE_SESSION);
    }
    gbFlagListenExit = 0;
    gbListenCalled = 1;
    pthread_mutex_unlock(&gListenLock);

    const unsigned int max_polls = timeout_ms / kPollMs;
    for (unsigned int polls = 1;; ++polls) {
        int sid = __GetNotYetReturnConnectedSession();
        if (sid >= 0) {
            endListen();
            return sid;
        }
        if (!zolt_IsInitialized()) {
            endListen();
            return fail(ZOLT_ER_TIMEOUT);
        }
        if (gbFlagListenExit.exchange(0)) {
            endListen();
            return fail(ZOLT_ER_LISTEN_EXITED);
        }
        if (timeout_ms != 0 && polls > max_polls) {
            endListen();
            return fail(ZOLT_ER_TIMEOUT);
        }
        usleep(kPollMs * 1000);
    }
}

void ZOLT_Listen_Exit(void) { gbFlagListenExit = 1; }
