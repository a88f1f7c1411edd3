// The thread sanitizer's suppressions for this test program. PulseAudio's
// client library is not instrumented: it makes its mutexes inside its own
// code, so the first lock from another thread looks like a race with the
// allocation. Its reports inside the library are about the library alone.
// The dynamic loader is not instrumented either: two threads unloading
// libraries (the sound layer's and the GL driver's, as media objects come
// and go) are ordered by the loader's own lock, which the sanitizer does
// not see.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libpulsecommon\n"
           "race:_dl_close_worker\n";
}
