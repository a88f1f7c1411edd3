/*
 * Handles a failed assertion by passing it to the installed callback or, without one, printing it
 * to stderr, and then aborts the process. The callback is a process-wide atomic, so it can be
 * replaced while other threads run.
 */
#include "QelAssert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace
{
std::atomic<QelAssertCallback> g_assertCallback{nullptr};
}

void QelAssertSetCallback(QelAssertCallback callback)
{
    g_assertCallback.store(callback, std::memory_order_release);
}

void QelDoAssert_(const char* expression, const char* function, const char* file, int line)
{
    // The pointer is read once, so the null test and the call use the same value even if another
    // thread changes it in between. Acquire pairs with the release store, which makes whatever the
    // installing thread wrote beforehand visible here.
    QelAssertCallback callback = g_assertCallback.load(std::memory_order_acquire);
    if (callback != nullptr)
    {
        callback(expression, function, file, line);
    }
    else
    {
        if (function != nullptr && function[0] != '\0')
        {
            fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", expression,
                    function, file, line);
        }
        else
        {
            fprintf(stderr, "Assertion failed: (%s), file %s, line %d.\n", expression, file, line);
        }
        fflush(stderr);
    }
    // A callback that returns does not keep a broken process alive.
    abort();
}
