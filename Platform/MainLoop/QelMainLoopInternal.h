#pragma once
// What both back ends share: the conversion between the loop's readiness
// bits and poll()'s.
#include <poll.h>

#include "QelMainLoop.h"

inline short QelMainLoopToPollEvents(uint32_t events)
{
    return short(((events & QEL_MAIN_LOOP_READABLE) ? POLLIN : 0) |
                 ((events & QEL_MAIN_LOOP_WRITABLE) ? POLLOUT : 0));
}

inline uint32_t QelMainLoopFromPollEvents(short revents)
{
    uint32_t ready = 0;
    if (revents & POLLIN)
        ready |= QEL_MAIN_LOOP_READABLE;
    if (revents & POLLOUT)
        ready |= QEL_MAIN_LOOP_WRITABLE;
    if (revents & (POLLERR | POLLHUP | POLLNVAL))
        ready |= QEL_MAIN_LOOP_HANG_UP;
    return ready;
}
