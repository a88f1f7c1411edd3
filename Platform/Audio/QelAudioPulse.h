#pragma once
// A connection to the PulseAudio server of the session (reached through
// PULSE_SERVER / XDG_RUNTIME_DIR as every client does) over a threaded main
// loop of its own. The loop starts on first use and lives as long as the
// process; the connection is made on first use and made again when the
// server went away. The device streams and the voice unit each keep one.
#include <pulse/pulseaudio.h>

#include <mutex>

struct QelAudioPulseConnection
{
    const char* loopName;   // the loop thread's name
    const char* clientName; // the name the server lists the client under
    // Called with the loop locked each time a new connection is ready (the
    // subscriptions it wants, say); may be NULL.
    void (*onReady)(pa_context* context);
    std::mutex mutex{}; // making and replacing the connection
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
};

// True when the connection is ready, making one if needed.
bool QelAudioPulseConnect(QelAudioPulseConnection* connection);

// Waits for an operation with the loop locked and releases it; false when it
// did not end normally (the connection broke) or there was none.
bool QelAudioPulseFinish(QelAudioPulseConnection* connection, pa_operation* op);

// Holds the connection's loop lock for a scope.
class QelAudioPulseLock
{
  public:
    explicit QelAudioPulseLock(const QelAudioPulseConnection& connection) : loop(connection.loop)
    {
        pa_threaded_mainloop_lock(loop);
    }
    ~QelAudioPulseLock() { pa_threaded_mainloop_unlock(loop); }
    QelAudioPulseLock(const QelAudioPulseLock&) = delete;
    QelAudioPulseLock& operator=(const QelAudioPulseLock&) = delete;

  private:
    pa_threaded_mainloop* loop;
};
