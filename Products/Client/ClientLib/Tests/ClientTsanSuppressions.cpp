// The thread sanitizer's suppressions for this test program. PulseAudio's
// client library is not instrumented: it makes its mutexes inside its own
// code, so the first lock from another thread looks like a race with the
// allocation. Its reports inside the library are about the library alone.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpulsecommon\n";
}
