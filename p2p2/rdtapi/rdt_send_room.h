#ifndef RDT_SEND_ROOM_H
#define RDT_SEND_ROOM_H

// For writers inside the library that answer a full send buffer by waiting
// for it to drain rather than by trying again after a fixed sleep.

namespace rdt {

// Waits until a write of `length` bytes would find room in the channel's
// send buffer (at once when no maximum is set, or when the buffer is empty),
// at most timeoutMs. 1 when it would, 0 at the time-out, or the error a
// write would answer: the channel or its session ended.
int WaitSendRoom(int rdtId, int length, int timeoutMs);

}  // namespace rdt

#endif
