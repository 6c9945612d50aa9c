#ifndef P2P_ENGINE_WAIT_H
#define P2P_ENGINE_WAIT_H

// A blocking call's loop around an engine's step on the caller's thread: a
// step now, and between steps a wait for the library's event (an answer
// that may end it) or the step's next deadline. The library brings its
// clock and its event: mark() answers the events so far, wait(mark, ms)
// returns when one came after them or ms passed.

#include <stdint.h>

namespace p2pengine {

template <typename Step, typename Deadline, typename Clock, typename Mark, typename Wait>
int wait_steps(int pending, Step step, Deadline deadline, Clock now, Mark mark, Wait wait)
{
    for (;;) {
        const auto seen = mark();  // taken before looking, so no event is missed
        const uint32_t t = now();
        const int r = step(t);
        if (r != pending) return r;
        const int32_t left = (int32_t)(deadline() - t);
        if (left > 0) wait(seen, (uint32_t)left);
    }
}

}  // namespace p2pengine

#endif
