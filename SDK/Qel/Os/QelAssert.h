#pragma once
// Broken invariants stop the process. A registered callback sees the failed
// expression first (crash reporters, tests); the process aborts in any case.

typedef void (*QelAssertCallback)(const char* expression, const char* function, const char* file,
                                  int line);

// NULL restores the default report on standard error.
void QelAssertSetCallback(QelAssertCallback callback);

[[noreturn]] void QelDoAssert_(const char* expression, const char* function, const char* file,
                               int line);

// Always active: release builds stop on broken invariants as well.
#define QEL_ASSERT(expression)                                                                     \
    ((expression) ? static_cast<void>(0) : QelDoAssert_(#expression, __func__, __FILE__, __LINE__))
