// The voice-processing unit over PulseAudio: the server's echo-cancel
// module (WebRTC's canceller, with the extended filter: the server's own
// buffering puts the echo further back than a hardware unit's) is loaded
// between the chosen source and sink;
// the unit plays into the module's sink and records from its source, both
// in the unit's format. Bypass and gain control are arguments of the
// module, so changing one loads the module again (the null canceller
// passes the signal through unchanged).
//
// The unit keeps a connection and threaded loop of its own, apart from the
// device streams'. While it runs, one worker thread moves the slices and
// calls the owner's callbacks without the loop's lock.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudio.h"
#include "QelAudioPulse.h"
#include "QelAudioTesting.h"

namespace
{

// Loads a pair of echo-cancelling devices into the sound server for each unit and runs a worker
// that carries audio between them and the owner's callbacks in 10 ms slices. Devices, formats and
// properties are stored first; Initialize turns them into module arguments, Start connects both
// streams and launches Work, and StopStreams ends it again. All units share the connection
// g_pulse, whose loop lock guards the stop and reload flags and whose signal wakes the waiting
// threads. A property changed while a unit runs is left to its worker, which swaps module and
// streams between slices.
constexpr uint32_t kMaxFramesPerSlice = 4096;
// What the worker gathers from the source before a slice is complete.
constexpr uint32_t kCaptureBytes = 1 << 18;

// One connection serves every unit of the process, so a signal on its loop may be meant for
// another unit. Waiting code therefore has to check its own condition again after each wake-up.
QelAudioPulseConnection g_pulse{"Voice Unit", "Qel voice unit", nullptr};
std::atomic<uint32_t> g_nextUnit{0};
std::atomic<bool> g_allowed{true};

// Functions whose names end in Locked expect the caller to hold this lock. Work gives it up around
// the owner's callbacks, so state guarded by it can change during a callback.
struct LoopLock : QelAudioPulseLock
{
    LoopLock() : QelAudioPulseLock(g_pulse) {}
};

// Wakes the threads waiting on the loop. The zero means that the caller does not wait for them to
// take notice. It is called from the library's callbacks and, with the loop locked, by StopStreams
// and SetProperty.
void Signal()
{
    pa_threaded_mainloop_signal(g_pulse.loop, 0);
}

bool Finish(pa_operation* op)
{
    return QelAudioPulseFinish(&g_pulse, op);
}

bool Connected()
{
    return QelAudioPulseConnect(&g_pulse);
}

// Loads a module with the loop locked; PA_INVALID_INDEX on failure.
uint32_t LoadModuleLocked(const char* name, const std::string& arguments)
{
    // Stays invalid unless the server reports a loaded module, so a refused load and a failed
    // operation look the same to the caller.
    uint32_t index = PA_INVALID_INDEX;
    auto done = [](pa_context*, uint32_t i, void* userdata)
    {
        *static_cast<uint32_t*>(userdata) = i;
        Signal();
    };
    if (!Finish(pa_context_load_module(g_pulse.context, name, arguments.c_str(), done, &index)))
        return PA_INVALID_INDEX;
    return index;
}

void UnloadModuleLocked(uint32_t index)
{
    Finish(pa_context_unload_module(
        g_pulse.context, index, [](pa_context*, int, void*) { Signal(); }, nullptr));
}

// Everything one unit needs. The owner's calls fill in the settings, the module exists from
// Initialize to Uninitialize, and the streams and worker from Start to Stop.
struct Unit
{
    // Makes the unit's sink and source names differ from those of the process's other units.
    uint32_t number;
    // An empty name leaves the argument out in LoadLocked, so the module attaches to the server's
    // default device.
    std::string masters[2]; // server names of the chosen sink and source
    // Zero channels mark a format that has not been set; GetFormat and Initialize test for that.
    QelAudioVoiceFormat formats[2] = {};
    QelAudioVoiceRenderFn renderFn = nullptr;
    void* renderContext = nullptr;
    QelAudioVoiceInputFn inputFn = nullptr;
    void* inputContext = nullptr;
    uint32_t bypass = 0;
    // On from the start, as the devices switch it on when they start: the
    // module then need not be loaded again right away.
    uint32_t gainControl = 1;
    uint32_t module = PA_INVALID_INDEX; // while initialised
    pa_stream* playback = nullptr;      // while started
    pa_stream* capture = nullptr;
    bool stopping = false;      // under the loop's lock
    bool reloadPending = false; // likewise: the worker loads the module again
    std::thread worker;
    // Set up at initialise; the worker's alone while it runs.
    std::vector<uint8_t> renderBytes;
    std::vector<uint8_t> captureBytes;
    // Bytes at the front of captureBytes that have not yet been handed out; between passes this is
    // normally less than one slice.
    size_t captureFill = 0;
    // Points into captureBytes while input callbacks are being made and is NULL otherwise, which
    // is how RenderInput refuses calls at other times.
    const uint8_t* slice = nullptr; // the slice the input callback may take
};

Unit* Of(void* unit)
{
    return static_cast<Unit*>(unit);
}

std::string SinkName(const Unit* u)
{
    return "qel_voice_sink_" + std::to_string(u->number);
}

std::string SourceName(const Unit* u)
{
    return "qel_voice_source_" + std::to_string(u->number);
}

// A slice is a hundredth of a second, rounded down: 480 frames at 48000 Hz, 441 at 44100 Hz, 220
// at 22050 Hz. The output rate serves for both sides because Initialize insists that the rates are
// equal.
uint32_t SliceFrames(const Unit* u)
{
    return static_cast<uint32_t>(u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT].sampleRate / 100);
}

pa_sample_spec SampleFormatOf(const QelAudioVoiceFormat& f)
{
    pa_sample_spec sampleFormat;
    sampleFormat.format = f.isFloat ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
    sampleFormat.rate = static_cast<uint32_t>(f.sampleRate);
    sampleFormat.channels = static_cast<uint8_t>(f.channels);
    return sampleFormat;
}

bool LoadLocked(Unit* u)
{
    // One format is enough for the module's rate and channels, since Initialize has checked that
    // both sides agree on them. Sample type may differ between the sides and is left to the
    // streams.
    const QelAudioVoiceFormat& f = u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT];
    std::string arguments = "source_name=" + SourceName(u) + " sink_name=" + SinkName(u) +
                            " rate=" + std::to_string(static_cast<uint32_t>(f.sampleRate)) +
                            " channels=" + std::to_string(f.channels) + " use_master_format=0";
    if (!u->masters[QEL_AUDIO_VOICE_BUS_INPUT].empty())
        arguments += " source_master=" + u->masters[QEL_AUDIO_VOICE_BUS_INPUT];
    if (!u->masters[QEL_AUDIO_VOICE_BUS_OUTPUT].empty())
        arguments += " sink_master=" + u->masters[QEL_AUDIO_VOICE_BUS_OUTPUT];
    // The null canceller gets no gain argument, so gainControl has no effect while bypass is on;
    // its value is kept and used by the next load without bypass. The quotes around aec_args hold
    // its space-separated settings together as one module argument.
    if (u->bypass)
        arguments += " aec_method=null";
    else
        arguments += std::string(" aec_method=webrtc aec_args=\"analog_gain_control=0 "
                                 "digital_gain_control=") +
                     (u->gainControl ? "1" : "0") + " extended_filter=1\"";
    u->module = LoadModuleLocked("module-echo-cancel", arguments);
    return u->module != PA_INVALID_INDEX;
}

bool ConnectStreamsLocked(Unit* u);
void DropStreamLocked(pa_stream** s);

// A changed argument while the unit runs: the worker itself moves its
// streams to a new module between slices, so that whoever changed it never
// waits for a callback (which may be waiting for that caller's locks).
void ReloadLocked(Unit* u)
{
    // Cleared before the work starts: the waits below release the loop's lock, and a property
    // changed during them sets the flag again, which gives the worker another round with the newer
    // value.
    u->reloadPending = false;
    // The streams go before the module because they are attached to its sink and source and are
    // not allowed to move elsewhere.
    DropStreamLocked(&u->playback);
    DropStreamLocked(&u->capture);
    UnloadModuleLocked(u->module);
    // Part of a slice from the old source must not be joined to the first bytes of the new one.
    u->captureFill = 0;
    if (!LoadLocked(u) || !ConnectStreamsLocked(u))
    {
        DropStreamLocked(&u->playback);
        DropStreamLocked(&u->capture);
    }
}

// Hands every complete recorded slice to the input callback and fills what
// the sink asks for, slice by slice, through the render callback.
void Work(Unit* u)
{
    pthread_setname_np(pthread_self(), "VoiceUnit");
    // Slice sizes are worked out once, which is enough because a reload changes only bypass or
    // gain control, not the formats.
    const uint32_t frames = SliceFrames(u);
    const size_t outBytes = size_t(frames) * u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT].bytesPerFrame;
    const size_t inBytes = size_t(frames) * u->formats[QEL_AUDIO_VOICE_BUS_INPUT].bytesPerFrame;
    const double rate = u->formats[QEL_AUDIO_VOICE_BUS_INPUT].sampleRate;
    LoopLock lock;
    while (!u->stopping)
    {
        if (u->reloadPending)
            ReloadLocked(u);
        // After a failed reload there is nothing to move. The worker sleeps until a signal brings
        // either another reload or the stop, and makes no callbacks meanwhile.
        if (!u->playback || !u->capture)
        {
            pa_threaded_mainloop_wait(g_pulse.loop);
            continue;
        }
        bool moved = false;
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_get_state(u->capture) == PA_STREAM_READY &&
            pa_stream_readable_size(u->capture) > 0 &&
            pa_stream_peek(u->capture, &data, &bytes) >= 0 && bytes > 0)
        {
            // Limits the copy to the room left in captureBytes. The drop below releases the whole
            // fragment, so bytes beyond that room are discarded.
            const size_t take = std::min(bytes, u->captureBytes.size() - u->captureFill);
            // A NULL pointer with a size above zero is a hole in the recording. Silence of the
            // same length takes its place, so that later sound keeps its position in time.
            if (data)
                std::memcpy(u->captureBytes.data() + u->captureFill, data, take);
            else
                std::memset(u->captureBytes.data() + u->captureFill, 0, take);
            u->captureFill += take;
            pa_stream_drop(u->capture);
            moved = true;
            size_t at = 0;
            // The last slice ends now.
            const QelTime end = QelTimeGetCurrentMonotonicTime();
            // Only whole slices are handed out. With 1920-byte slices and 5000 bytes gathered
            // there are two, and 1160 bytes wait for the next fragment.
            const size_t slices = u->captureFill / inBytes;
            for (size_t i = 0; i < slices && !u->stopping; ++i, at += inBytes)
            {
                // Counts back from the end of the newest whole slice. With three slices of 480
                // frames at 48000 Hz, the first is stamped 30 ms before end, the second 20 ms and
                // the third 10 ms.
                const QelTime hostTime =
                    end - static_cast<QelTime>((slices - i) * frames * 1e9 / rate);
                u->slice = u->captureBytes.data() + at;
                // The callback runs unlocked so that it may take the owner's locks while another
                // thread holding them calls into this unit. The stream pointers stay valid
                // meanwhile, since only this worker replaces them until it has been joined.
                pa_threaded_mainloop_unlock(g_pulse.loop);
                if (u->inputFn)
                    u->inputFn(u->inputContext, hostTime, QEL_AUDIO_VOICE_BUS_INPUT, frames);
                pa_threaded_mainloop_lock(g_pulse.loop);
            }
            u->slice = nullptr;
            // Moves the unread rest to the front for the next fragment. If a stop cut the loop
            // short, the slices not delivered count as rest too.
            std::memmove(u->captureBytes.data(), u->captureBytes.data() + at, u->captureFill - at);
            u->captureFill -= at;
        }
        // Waits until a whole slice fits, so the render callback is asked for the same number of
        // frames each time. At most one slice is played per pass, and recorded sound gets its turn
        // in between.
        if (!u->stopping && pa_stream_get_state(u->playback) == PA_STREAM_READY &&
            pa_stream_writable_size(u->playback) >= outBytes)
        {
            QelAudioVoiceBuffer buffer = {u->formats[0].channels, static_cast<uint32_t>(outBytes),
                                          u->renderBytes.data()};
            QelAudioVoiceBufferList list = {1, &buffer};
            pa_threaded_mainloop_unlock(g_pulse.loop);
            // A missing or failing render callback plays silence; without the fill, the previous
            // slice or a half-written one would be heard.
            if (!u->renderFn || u->renderFn(u->renderContext, frames, &list) != 0)
                std::fill(u->renderBytes.begin(), u->renderBytes.end(), 0);
            pa_threaded_mainloop_lock(g_pulse.loop);
            // A stop may have been requested while the lock was released. The write copies the
            // bytes, as no free function is passed, so renderBytes can be used again for the next
            // slice.
            if (!u->stopping)
                pa_stream_write(u->playback, u->renderBytes.data(), outBytes, nullptr, 0,
                                PA_SEEK_RELATIVE);
            moved = true;
        }
        // Sleeps only after a pass that moved nothing. The lock is held from the checks to the
        // wait, which releases it while sleeping, so a signal cannot slip in between and be lost.
        if (!moved)
            pa_threaded_mainloop_wait(g_pulse.loop);
    }
}

// Accepts a stream that is already gone and clears the pointer, so the clean-up paths may call it
// repeatedly. The callbacks are removed first so that disconnecting no longer triggers them.
void DropStreamLocked(pa_stream** s)
{
    if (!*s)
        return;
    pa_stream_set_state_callback(*s, nullptr, nullptr);
    pa_stream_set_read_callback(*s, nullptr, nullptr);
    pa_stream_set_write_callback(*s, nullptr, nullptr);
    pa_stream_disconnect(*s);
    pa_stream_unref(*s);
    *s = nullptr;
}

bool WaitReadyLocked(pa_stream* s)
{
    // The wait releases the lock, which lets the loop's thread advance the stream; the state
    // callback set by ConnectStreamsLocked then signals. A failed or terminated stream ends the
    // loop with false.
    for (;;)
    {
        const pa_stream_state_t state = pa_stream_get_state(s);
        if (state == PA_STREAM_READY)
            return true;
        if (!PA_STREAM_IS_GOOD(state))
            return false;
        pa_threaded_mainloop_wait(g_pulse.loop);
    }
}

// Creates both streams and waits until they are ready. On failure it leaves behind whatever was
// created: the callers, Start and ReloadLocked, drop the streams.
bool ConnectStreamsLocked(Unit* u)
{
    const pa_sample_spec out = SampleFormatOf(u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT]);
    const pa_sample_spec in = SampleFormatOf(u->formats[QEL_AUDIO_VOICE_BUS_INPUT]);
    u->playback = pa_stream_new(g_pulse.context, "Voice playback", &out, nullptr);
    u->capture = pa_stream_new(g_pulse.context, "Voice capture", &in, nullptr);
    if (!u->playback || !u->capture)
        return false;
    // Bytes in 10 ms of output: for mono float at 48000 Hz, 480 frames of 4 bytes make 1920. The
    // playback target is then 7680 bytes, or 40 ms, requested in steps of one slice. Fields set to
    // -1 are left to the server.
    const uint32_t ms10 = static_cast<uint32_t>(pa_usec_to_bytes(10000, &out));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = 4 * ms10;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = ms10;
    // The fragment size is the one field here that matters just to recording. It uses the input
    // format, because the two sides may differ in sample type.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &in));
    // The streams must stay on this module's devices; moved to another device, they would bypass
    // the echo canceller.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    auto wake = [](pa_stream*, void*) { Signal(); };
    auto wakeSized = [](pa_stream*, size_t, void*) { Signal(); };
    pa_stream_set_state_callback(u->playback, wake, nullptr);
    pa_stream_set_state_callback(u->capture, wake, nullptr);
    pa_stream_set_write_callback(u->playback, wakeSized, nullptr);
    pa_stream_set_read_callback(u->capture, wakeSized, nullptr);
    if (pa_stream_connect_playback(u->playback, SinkName(u).c_str(), &attr, flags, nullptr,
                                   nullptr) < 0 ||
        pa_stream_connect_record(u->capture, SourceName(u).c_str(), &attr, flags) < 0 ||
        !WaitReadyLocked(u->playback) || !WaitReadyLocked(u->capture))
        return false;
    return true;
}

// Sets the flag and wakes the worker, then joins it without the lock, which the worker needs in
// order to finish. The streams are dropped only afterwards, when nobody uses them. It must not be
// called from the unit's own callbacks, as the worker would be joining itself. Without a worker it
// merely drops the streams.
void StopStreams(Unit* u)
{
    {
        LoopLock lock;
        u->stopping = true;
        Signal();
    }
    if (u->worker.joinable())
        u->worker.join();
    LoopLock lock;
    DropStreamLocked(&u->playback);
    DropStreamLocked(&u->capture);
}

// ------------------------------------------------------------ ops

bool Find()
{
    const char* reason = "";
    return QelAudioVoiceUnitPulseAvailable(&reason);
}

void* NewInstance()
{
    if (!Connected())
        return nullptr;
    auto* u = new Unit;
    u->number = g_nextUnit++;
    return u;
}

void Dispose(void* unit)
{
    Unit* u = Of(unit);
    if (u->playback)
        StopStreams(u);
    if (u->module != PA_INVALID_INDEX && Connected())
    {
        LoopLock lock;
        UnloadModuleLocked(u->module);
    }
    delete u;
}

struct NameQuery
{
    std::string name;
};

// Runs once for the sink found and once more with eol set at the end or on an error. The name is
// copied because the info is valid only during the call, and the waiter is signalled only at the
// end.
void OnSinkName(pa_context*, const pa_sink_info* i, int eol, void* userdata)
{
    if (eol == 0 && i && i->name)
        static_cast<NameQuery*>(userdata)->name = i->name;
    if (eol != 0)
        Signal();
}

void OnSourceName(pa_context*, const pa_source_info* i, int eol, void* userdata)
{
    if (eol == 0 && i && i->name)
        static_cast<NameQuery*>(userdata)->name = i->name;
    if (eol != 0)
        Signal();
}

// Looks up the server's name for the device, since the module's master arguments take names. Ids
// are the server's index plus one, which leaves 0 for no device: id 1 asks for index 0. The name
// takes effect at the next module load.
int32_t SetCurrentDevice(void* unit, QelAudioVoiceBus bus, uint32_t deviceId)
{
    if (deviceId == 0 || !Connected())
        return -1;
    NameQuery q;
    {
        LoopLock lock;
        pa_operation* op =
            bus == QEL_AUDIO_VOICE_BUS_OUTPUT
                ? pa_context_get_sink_info_by_index(g_pulse.context, deviceId - 1, OnSinkName, &q)
                : pa_context_get_source_info_by_index(g_pulse.context, deviceId - 1, OnSourceName,
                                                      &q);
        // The name stays empty if the server knows no such device, so the previous choice is kept
        // and the call fails.
        if (!Finish(op) || q.name.empty())
            return -1;
    }
    Of(unit)->masters[bus] = q.name;
    return 0;
}

int32_t SetFormat(void* unit, QelAudioVoiceBus bus, const QelAudioVoiceFormat* format)
{
    QelAudioVoiceFormat f = *format;
    if (f.bitsPerChannel != (f.isFloat ? 32u : 16u) || f.channels == 0)
        return -1;
    // The caller's bytesPerFrame is ignored and derived here: stereo float gives 32 / 8 * 2 = 8,
    // mono 16-bit gives 2.
    f.bytesPerFrame = f.bitsPerChannel / 8 * f.channels;
    const pa_sample_spec sampleFormat = SampleFormatOf(f);
    if (!pa_sample_spec_valid(&sampleFormat))
        return -1;
    Of(unit)->formats[bus] = f;
    return 0;
}

int32_t GetFormat(void* unit, QelAudioVoiceBus bus, QelAudioVoiceFormat* format)
{
    *format = Of(unit)->formats[bus];
    return format->channels == 0 ? -1 : 0;
}

int32_t SetRenderCallback(void* unit, QelAudioVoiceRenderFn fn, void* context)
{
    Of(unit)->renderFn = fn;
    Of(unit)->renderContext = context;
    return 0;
}

int32_t SetInputCallback(void* unit, QelAudioVoiceInputFn fn, void* context)
{
    Of(unit)->inputFn = fn;
    Of(unit)->inputContext = context;
    return 0;
}

// Called by the input callback on the worker: the slice it was called for.
int32_t RenderInput(void* unit, QelTime, uint32_t frames, QelAudioVoiceBufferList* list)
{
    Unit* u = Of(unit);
    // Accepts exactly the frame count announced to the callback; a smaller request is refused too.
    if (!u->slice || list->count == 0 || frames != SliceFrames(u))
        return -1;
    QelAudioVoiceBuffer& b = list->buffers[0];
    const uint32_t bytes = frames * u->formats[QEL_AUDIO_VOICE_BUS_INPUT].bytesPerFrame;
    // Lends the worker's own memory without a copy. It is valid only until the input callback
    // returns, as the rest of the buffer is then moved over it.
    if (b.data == nullptr)
        b.data = const_cast<uint8_t*>(u->slice);
    else if (b.bytes >= bytes)
        std::memcpy(b.data, u->slice, bytes);
    else
        return -1;
    b.bytes = bytes;
    return 0;
}

int32_t GetMaximumFramesPerSlice(void*, uint32_t* frames)
{
    *frames = kMaxFramesPerSlice;
    return 0;
}

int32_t Initialize(void* unit)
{
    Unit* u = Of(unit);
    // Both formats must be set and agree in rate and channels, because the module is loaded with a
    // single pair of these values.
    const QelAudioVoiceFormat& out = u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT];
    const QelAudioVoiceFormat& in = u->formats[QEL_AUDIO_VOICE_BUS_INPUT];
    if (out.channels == 0 || in.channels == 0 || out.sampleRate != in.sampleRate ||
        out.channels != in.channels || !Connected())
        return -1;
    u->renderBytes.assign(size_t(SliceFrames(u)) * out.bytesPerFrame, 0);
    u->captureBytes.assign(kCaptureBytes, 0);
    LoopLock lock;
    return LoadLocked(u) ? 0 : -1;
}

int32_t Start(void* unit)
{
    Unit* u = Of(unit);
    if (u->module == PA_INVALID_INDEX || !Connected())
        return -1;
    bool started;
    {
        LoopLock lock;
        started = ConnectStreamsLocked(u);
        if (started)
        {
            // StopStreams leaves the flag set, so a restarted worker would end at once without
            // this reset.
            u->stopping = false;
            u->reloadPending = false;
            u->captureFill = 0;
            // Started with the lock held: the worker blocks on its own LoopLock until this scope
            // ends, by which time u->worker has been assigned.
            u->worker = std::thread(Work, u);
        }
    }
    if (!started)
    {
        // No worker exists at this point, so this only clears away streams that were partly
        // connected.
        StopStreams(u);
        return -1;
    }
    return 0;
}

int32_t Stop(void* unit)
{
    StopStreams(Of(unit));
    return 0;
}

int32_t Uninitialize(void* unit)
{
    Unit* u = Of(unit);
    if (u->module != PA_INVALID_INDEX && Connected())
    {
        LoopLock lock;
        UnloadModuleLocked(u->module);
    }
    u->module = PA_INVALID_INDEX;
    return 0;
}

int32_t IsPropertySettable(void*, QelAudioVoiceProperty, bool* settable)
{
    *settable = true;
    return 0;
}

// A changed argument loads the module again: at once while the unit is
// stopped, through the worker while it runs.
int32_t SetProperty(void* unit, QelAudioVoiceProperty property, uint32_t value)
{
    Unit* u = Of(unit);
    // Any nonzero value counts as 1, so setting 2 after 1 is no change and causes no reload.
    value = value ? 1 : 0;
    if (!Connected())
        return -1;
    LoopLock lock;
    uint32_t& field = property == QEL_AUDIO_VOICE_BYPASS ? u->bypass : u->gainControl;
    if (field == value)
        return 0;
    field = value;
    // Before Initialize the value is merely stored; LoadLocked reads it later.
    if (u->module == PA_INVALID_INDEX)
        return 0;
    // The worker is joinable from Start until StopStreams has joined it. Success here means that
    // the reload was requested, not that it has happened.
    if (u->worker.joinable())
    {
        u->reloadPending = true;
        Signal();
        return 0;
    }
    UnloadModuleLocked(u->module);
    return LoadLocked(u) ? 0 : -1;
}

int32_t GetProperty(void* unit, QelAudioVoiceProperty property, uint32_t* value)
{
    LoopLock lock;
    *value = property == QEL_AUDIO_VOICE_BYPASS ? Of(unit)->bypass : Of(unit)->gainControl;
    return 0;
}

} // namespace

const QelAudioVoiceUnitOps kQelAudioVoiceUnitPulseOps = {
    "pulse",
    Find,
    NewInstance,
    Dispose,
    SetCurrentDevice,
    SetFormat,
    GetFormat,
    SetRenderCallback,
    SetInputCallback,
    RenderInput,
    GetMaximumFramesPerSlice,
    Initialize,
    Start,
    Stop,
    Uninitialize,
    IsPropertySettable,
    SetProperty,
    GetProperty,
};

// The module is tried once on the server's default devices and unloaded
// again; a server that loaded it once keeps it.
bool QelAudioVoiceUnitPulseAvailable(const char** reason)
{
    // Only success is remembered. After a failure the next call probes again, so a server that
    // appears later is still found.
    static std::atomic<bool> loadable{false};
    // Tested before the remembered result, so that switching the unit off also works after a
    // successful probe.
    if (!g_allowed)
    {
        *reason = "switched off";
        return false;
    }
    if (loadable)
        return true;
    if (!Connected())
    {
        *reason = "no sound server";
        return false;
    }
    LoopLock lock;
    const uint32_t index =
        LoadModuleLocked("module-echo-cancel", "source_name=qel_voice_probe_source "
                                               "sink_name=qel_voice_probe_sink aec_method=webrtc");
    if (index == PA_INVALID_INDEX)
    {
        *reason = "the sound server cannot load its echo-cancel module";
        return false;
    }
    UnloadModuleLocked(index);
    loadable = true;
    return true;
}

void QelAudioLinuxSetVoiceUnitAllowedForTesting(bool allowed)
{
    g_allowed = allowed;
}
