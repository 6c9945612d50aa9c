#ifndef ZENTOA_VCON_CAPTURER_H
#define ZENTOA_VCON_CAPTURER_H

// The hand-over between the thread that receives virtual-connection data and
// one blocked reader (a record search). The data of registered vcon ids go
// through one 20480-byte buffer; a writer waits (at most its write wait) for
// the reader to empty it, a reader waits (at most its read wait) for data.

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>

struct VconCapturer {
    enum { kCapacity = 20480, kIds = 10 };
    enum State { kReady = 1, kReading = 2, kEmpty = 3, kWriting = 4 };

    int currentId = 0;
    int ids[kIds];
    size_t held = 0;
    uint8_t buffer[kCapacity];
    size_t readPos = 0;
    int state = kEmpty;
    int readWaitMs = 20000;
    int writeWaitMs = 500;

    std::mutex lock;
    std::condition_variable changed;
};

VconCapturer *VconCapturerAlloc();
void VconCapturerFree(VconCapturer *c);
// length; 0 when the reader did not empty the buffer in time; -1 for an
// unregistered id or a null argument.
long VconCapturerWrite(VconCapturer *c, int id, const void *data, size_t length);
// Bytes read; 0 when no data came in time; -1 when the data belong to
// another id or for a null argument.
long VconCapturerRead(VconCapturer *c, int id, void *buffer, size_t size);
int VconCapturerInsertVconId(VconCapturer *c, int id);
int VconCapturerClearVconId(VconCapturer *c, int id);

#endif
