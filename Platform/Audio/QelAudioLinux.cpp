// The Linux back end of the sound layer, over the PulseAudio server of the
// session (reached through PULSE_SERVER / XDG_RUNTIME_DIR as every client
// does). Sinks are the output devices and sources the input devices, except
// the monitors of sinks and the sinks and sources the echo-cancel module
// makes (the voice unit loads it around the chosen pair while it runs: its
// pair coming and going is no device the user plugged in or may pick). A
// device's id is its server index plus one, so that no device gets the id 0
// the device lists keep for "the system default".
//
// One threaded main loop serves every call. The connection is made on first
// use and made again when the server went away. Each started stream has a
// worker thread that calls its owner without the loop's lock; stop joins it,
// so once stop returns no callback of the stream runs.
//
// Where no server answers, ALSA serves the same calls (QelAudioAlsa.h); a
// stream stays with the side it was opened on. Changes of ALSA's devices,
// and the server coming or going, are found by comparing the device lists
// twice a second while a listener is set.
#include <pthread.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QelAudio.h"
#include "QelAudioAlsa.h"
#include "QelAudioPulse.h"

namespace
{

// Largest block handed to a render callback, in samples over all channels.
constexpr uint32_t kMaxRenderSamples = 8192;

void OnReady(pa_context* context);
QelAudioPulseConnection g_pulse{"Audio Server", "Qel", OnReady};
// The change listener is called from a thread of its own, never under the
// loop's lock: a listener's locks may be held by a thread that calls into
// this layer.
// Never destroyed: the notifier thread waits on them until the process ends.
std::mutex& g_listenerMutex = *new std::mutex;
std::condition_variable& g_listenerWake = *new std::condition_variable;
QelAudioChangeFn g_changeFn = nullptr; // under g_listenerMutex
void* g_changeContext = nullptr;
uint64_t g_changesPending = 0;
bool g_notifierRunning = false;

// How often the watcher compares the device lists.
constexpr auto kWatchInterval = std::chrono::milliseconds(500);

bool Connected();

void RaiseChange()
{
    std::lock_guard<std::mutex> lock(g_listenerMutex);
    ++g_changesPending;
    g_listenerWake.notify_one();
}

// While a listener is set: a change when the server comes or goes, or,
// without a server, when ALSA's devices change.
void WatchDevices()
{
    std::string last;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(g_listenerMutex);
            g_listenerWake.wait(lock, [] { return g_changeFn != nullptr; });
        }
        char text[4096] = "server";
        if (!Connected())
            QelAudioAlsaDescribeDevices(text, sizeof(text));
        if (!last.empty() && last != text)
            RaiseChange();
        last = text;
        std::this_thread::sleep_for(kWatchInterval);
    }
}

void NotifyChanges()
{
    std::unique_lock<std::mutex> lock(g_listenerMutex);
    for (;;)
    {
        g_listenerWake.wait(lock, [] { return g_changesPending > 0; });
        g_changesPending = 0;
        const QelAudioChangeFn fn = g_changeFn;
        void* const context = g_changeContext;
        if (!fn)
            continue;
        lock.unlock();
        fn(context);
        lock.lock();
    }
}

struct LoopLock : QelAudioPulseLock
{
    LoopLock() : QelAudioPulseLock(g_pulse) {}
};

void Signal(void*)
{
    pa_threaded_mainloop_signal(g_pulse.loop, 0);
}

void OnSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t, void*)
{
    const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A device's own changes (volume, state) are not list changes.
    const bool device =
        facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    if ((device && kind != PA_SUBSCRIPTION_EVENT_CHANGE) ||
        facility == PA_SUBSCRIPTION_EVENT_SERVER)
        RaiseChange();
}

// Waits for an operation with the loop locked; false when it did not end
// normally (the connection broke).
bool Finish(pa_operation* op)
{
    return QelAudioPulseFinish(&g_pulse, op);
}

// Every new connection reports changes of the device lists and defaults.
void OnReady(pa_context* context)
{
    pa_context_set_subscribe_callback(context, OnSubscription, nullptr);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    Finish(pa_context_subscribe(
        context, mask, [](pa_context*, int, void*) { Signal(nullptr); }, nullptr));
}

// True when a connection to the server is ready, making one if needed.
bool Connected()
{
    return QelAudioPulseConnect(&g_pulse);
}

// ------------------------------------------------------------ device info

// What the lists need of a sink or a source.
struct DeviceInfo
{
    uint32_t index;
    std::string name; // the server's name, to connect streams
    std::string description;
    std::string vendor;
    bool builtIn;
    bool listed; // false for monitors and the echo canceller's sinks and sources
    uint32_t rate;
    uint32_t channels;
    pa_cvolume volume;
};

template <typename Info> DeviceInfo Describe(const Info* i)
{
    DeviceInfo d;
    d.index = i->index;
    d.name = i->name ? i->name : "";
    d.description = i->description && *i->description ? i->description : d.name;
    const char* vendor = pa_proplist_gets(i->proplist, "device.vendor.name");
    d.vendor = vendor && *vendor ? vendor : "[Unknown]";
    const char* formFactor = pa_proplist_gets(i->proplist, "device.form_factor");
    d.builtIn = formFactor && std::strcmp(formFactor, "internal") == 0;
    d.listed = true;
    d.rate = i->sample_spec.rate;
    d.channels = i->sample_spec.channels;
    d.volume = i->volume;
    return d;
}

struct Query
{
    std::vector<DeviceInfo> devices;
};

bool MadeByEchoCanceller(const char* driver)
{
    return driver && std::strstr(driver, "echo-cancel");
}

void OnSink(pa_context*, const pa_sink_info* i, int eol, void* userdata)
{
    if (eol == 0 && i)
    {
        DeviceInfo d = Describe(i);
        d.listed = !MadeByEchoCanceller(i->driver);
        static_cast<Query*>(userdata)->devices.push_back(std::move(d));
    }
    if (eol != 0)
        Signal(nullptr);
}

void OnSource(pa_context*, const pa_source_info* i, int eol, void* userdata)
{
    if (eol == 0 && i)
    {
        DeviceInfo d = Describe(i);
        d.listed = i->monitor_of_sink == PA_INVALID_INDEX && !MadeByEchoCanceller(i->driver);
        static_cast<Query*>(userdata)->devices.push_back(std::move(d));
    }
    if (eol != 0)
        Signal(nullptr);
}

// Every device of the direction (index == PA_INVALID_INDEX) or the one of
// that index, with the loop locked.
bool QueryLocked(QelAudioDirection direction, uint32_t index, Query* q)
{
    pa_operation* op;
    if (direction == QEL_AUDIO_OUTPUT)
        op = index == PA_INVALID_INDEX
                 ? pa_context_get_sink_info_list(g_pulse.context, OnSink, q)
                 : pa_context_get_sink_info_by_index(g_pulse.context, index, OnSink, q);
    else
        op = index == PA_INVALID_INDEX
                 ? pa_context_get_source_info_list(g_pulse.context, OnSource, q)
                 : pa_context_get_source_info_by_index(g_pulse.context, index, OnSource, q);
    return Finish(op);
}

bool FindDevice(QelAudioDirection direction, uint32_t id, DeviceInfo* out)
{
    if (id == 0 || !Connected())
        return false;
    Query q;
    LoopLock lock;
    if (!QueryLocked(direction, id - 1, &q) || q.devices.empty())
        return false;
    *out = q.devices.front();
    return true;
}

// ------------------------------------------------------------ ops

bool ListDevices(QelAudioDirection direction, QelAudioDeviceEntry* entries, size_t capacity,
                 size_t* count)
{
    *count = 0;
    if (!Connected())
        return QelAudioAlsaListDevices(direction, entries, capacity, count);
    Query q;
    {
        LoopLock lock;
        if (!QueryLocked(direction, PA_INVALID_INDEX, &q))
            return false;
    }
    size_t n = 0;
    for (const DeviceInfo& d : q.devices)
    {
        if (!d.listed)
            continue;
        if (n < capacity)
        {
            QelAudioDeviceEntry& e = entries[n];
            std::memset(&e, 0, sizeof(e));
            e.id = d.index + 1;
            std::snprintf(e.name, sizeof(e.name), "%s", d.description.c_str());
            std::snprintf(e.manufacturer, sizeof(e.manufacturer), "%s", d.vendor.c_str());
            e.sampleRate = d.rate;
            e.channels = d.channels;
            e.builtIn = d.builtIn;
        }
        ++n;
    }
    *count = n;
    return true;
}

struct DefaultQuery
{
    std::string name;
    uint32_t index = PA_INVALID_INDEX;
    bool listed = false;
};

bool GetDefaultDevice(QelAudioDirection direction, uint32_t* id)
{
    if (!Connected())
        return QelAudioAlsaGetDefaultDevice(direction, id);
    DefaultQuery q;
    LoopLock lock;
    const bool output = direction == QEL_AUDIO_OUTPUT;
    auto onServer = [](pa_context*, const pa_server_info* i, void* userdata)
    {
        auto* self = static_cast<std::pair<DefaultQuery*, bool>*>(userdata);
        const char* name = self->second ? i->default_sink_name : i->default_source_name;
        self->first->name = name ? name : "";
        Signal(nullptr);
    };
    std::pair<DefaultQuery*, bool> server{&q, output};
    if (!Finish(pa_context_get_server_info(g_pulse.context, onServer, &server)) || q.name.empty())
        return false;
    Query devices;
    pa_operation* op =
        output ? pa_context_get_sink_info_by_name(g_pulse.context, q.name.c_str(), OnSink, &devices)
               : pa_context_get_source_info_by_name(g_pulse.context, q.name.c_str(), OnSource,
                                                    &devices);
    // A monitor as the default source is no microphone of the lists.
    if (!Finish(op) || devices.devices.empty() || !devices.devices.front().listed)
        return false;
    *id = devices.devices.front().index + 1;
    return true;
}

void SetChangeListener(QelAudioChangeFn fn, void* context)
{
    {
        std::lock_guard<std::mutex> lock(g_listenerMutex);
        g_changeFn = fn;
        g_changeContext = context;
        if (fn && !g_notifierRunning)
        {
            // Live as long as the process, as the loop does.
            std::thread(NotifyChanges).detach();
            std::thread(WatchDevices).detach();
            g_notifierRunning = true;
        }
        g_listenerWake.notify_all();
    }
    // Changes are heard once connected.
    if (fn)
        Connected();
}

// A started stream has a worker thread of its own that moves the blocks and
// calls the owner without the loop's lock: owners call this layer while
// holding locks that their callbacks take too.
struct Stream
{
    bool capture;
    std::string device;
    pa_sample_spec sampleFormat;
    QelAudioCaptureFn captureFn;
    QelAudioRenderFn renderFn;
    void* context;
    pa_stream* stream = nullptr; // while started
    bool stopping = false;       // under the loop's lock
    std::thread worker;
    std::vector<int16_t> block;
    void* alsa = nullptr; // the ALSA stream this one stands for
    // Playback keeps one request's worth of rendered audio ready, so that
    // the loop answers the server's requests at once, whenever the worker
    // gets to run. Lock order: the loop's lock, then readyMutex.
    std::mutex readyMutex{};
    std::condition_variable readyWake{};
    std::vector<int16_t> ready{}; // a ring of whole frames
    size_t readyStart = 0;
    size_t readyCount = 0;
    bool starved = false;    // the server has room that the ring could not fill
    bool stopRender = false; // under readyMutex
};

uint32_t FrameBytes(const Stream& s)
{
    return 2u * s.sampleFormat.channels;
}

void OnStreamState(pa_stream*, void*)
{
    Signal(nullptr);
}

// Hands recorded blocks to the owner; runs with the loop locked except
// while the owner has a block.
void CaptureLoop(Stream* s)
{
    pthread_setname_np(pthread_self(), "AudioCapture");
    LoopLock lock;
    while (!s->stopping)
    {
        const void* data = nullptr;
        size_t bytes = 0;
        if (pa_stream_get_state(s->stream) != PA_STREAM_READY ||
            pa_stream_readable_size(s->stream) == 0 ||
            pa_stream_peek(s->stream, &data, &bytes) < 0 || bytes == 0)
        {
            pa_threaded_mainloop_wait(g_pulse.loop);
            continue;
        }
        const uint32_t samples = static_cast<uint32_t>(bytes / 2);
        s->block.resize(samples);
        if (data)
            std::memcpy(s->block.data(), data, samples * 2);
        else // a hole in the recording: its length in silence keeps the timing
            std::fill(s->block.begin(), s->block.end(), 0);
        pa_stream_drop(s->stream);
        const uint64_t frames = bytes / FrameBytes(*s);
        const QelTime span = static_cast<QelTime>(frames * 1000000000ull / s->sampleFormat.rate);
        const QelTime hostTime = QelTimeGetCurrentMonotonicTime() - span;
        pa_threaded_mainloop_unlock(g_pulse.loop);
        s->captureFn(s->context, s->block.data(), samples, hostTime);
        pa_threaded_mainloop_lock(g_pulse.loop);
    }
}

// Moves ready audio into the stream, as much as the server has room for;
// with the loop locked.
void DrainLocked(Stream* s)
{
    std::lock_guard<std::mutex> lock(s->readyMutex);
    size_t room =
        pa_stream_get_state(s->stream) == PA_STREAM_READY
            ? pa_stream_writable_size(s->stream) / FrameBytes(*s) * s->sampleFormat.channels
            : 0;
    while (room > 0 && s->readyCount > 0)
    {
        const size_t run = std::min({room, s->readyCount, s->ready.size() - s->readyStart});
        pa_stream_write(s->stream, s->ready.data() + s->readyStart, run * 2, nullptr, 0,
                        PA_SEEK_RELATIVE);
        s->readyStart = (s->readyStart + run) % s->ready.size();
        s->readyCount -= run;
        room -= run;
    }
    s->starved = room > 0;
    s->readyWake.notify_one();
}

// The server asks for more: answered from the ready audio, on the loop's
// thread.
void OnWritable(pa_stream*, size_t, void* userdata)
{
    DrainLocked(static_cast<Stream*>(userdata));
}

// Keeps the ready ring full with blocks the owner renders without any lock
// held, at most kMaxRenderSamples a call; when the server's room outran the
// ring, the fresh block goes out at once.
void PlaybackLoop(Stream* s)
{
    pthread_setname_np(pthread_self(), "AudioPlayback");
    const uint32_t channels = s->sampleFormat.channels;
    for (;;)
    {
        size_t n;
        {
            std::unique_lock<std::mutex> lock(s->readyMutex);
            s->readyWake.wait(
                lock, [&] { return s->stopRender || s->readyCount + channels <= s->ready.size(); });
            if (s->stopRender)
                return;
            n = std::min(s->ready.size() - s->readyCount, s->block.size()) / channels * channels;
        }
        if (!s->renderFn(s->context, s->block.data(), static_cast<uint32_t>(n)))
            std::fill_n(s->block.begin(), n, 0);
        bool starved;
        {
            std::lock_guard<std::mutex> lock(s->readyMutex);
            for (size_t i = 0; i < n; ++i)
                s->ready[(s->readyStart + s->readyCount + i) % s->ready.size()] = s->block[i];
            s->readyCount += n;
            starved = s->starved;
        }
        if (starved)
        {
            LoopLock lock;
            if (!s->stopping)
                DrainLocked(s);
        }
    }
}

void OnStreamEvent(pa_stream*, size_t, void*)
{
    Signal(nullptr);
}

void* Open(uint32_t deviceId, bool capture, const QelAudioStreamFormat* wanted,
           QelAudioStreamFormat* actual, QelAudioCaptureFn captureFn, QelAudioRenderFn renderFn,
           void* context)
{
    if (!Connected())
    {
        void* alsa =
            QelAudioAlsaOpen(deviceId, capture, wanted, actual, captureFn, renderFn, context);
        if (!alsa)
            return nullptr;
        auto* s = new Stream{capture, "", {}, captureFn, renderFn, context, nullptr, false, {}, {}};
        s->alsa = alsa;
        return s;
    }
    DeviceInfo d;
    if (!FindDevice(capture ? QEL_AUDIO_INPUT : QEL_AUDIO_OUTPUT, deviceId, &d))
        return nullptr;
    // The server converts, so the stream runs in the wanted format; without
    // a wish, in the device's own.
    pa_sample_spec sampleFormat;
    sampleFormat.format = PA_SAMPLE_S16LE;
    sampleFormat.rate = wanted && wanted->sampleRate ? wanted->sampleRate : d.rate;
    sampleFormat.channels =
        static_cast<uint8_t>(wanted && wanted->channels ? wanted->channels : d.channels);
    if (!pa_sample_spec_valid(&sampleFormat))
        return nullptr;
    auto* s = new Stream{capture, d.name,  sampleFormat, captureFn, renderFn,
                         context, nullptr, false,        {},        {}};
    actual->sampleRate = sampleFormat.rate;
    actual->channels = sampleFormat.channels;
    return s;
}

void* OpenCapture(uint32_t deviceId, const QelAudioStreamFormat* wanted,
                  QelAudioStreamFormat* actual, QelAudioCaptureFn fn, void* context)
{
    return Open(deviceId, true, wanted, actual, fn, nullptr, context);
}

void* OpenPlayback(uint32_t deviceId, const QelAudioStreamFormat* wanted,
                   QelAudioStreamFormat* actual, QelAudioRenderFn fn, void* context)
{
    return Open(deviceId, false, wanted, actual, nullptr, fn, context);
}

void DisconnectLocked(Stream* s)
{
    if (!s->stream)
        return;
    pa_stream_set_state_callback(s->stream, nullptr, nullptr);
    pa_stream_set_read_callback(s->stream, nullptr, nullptr);
    pa_stream_set_write_callback(s->stream, nullptr, nullptr);
    pa_stream_disconnect(s->stream);
    pa_stream_unref(s->stream);
    s->stream = nullptr;
}

// An empty ring of one request (the server's minimum request, in whole
// frames): the audio rendered ahead of the server's asking stays short.
void PrepareReady(Stream* s)
{
    const uint32_t frameBytes = FrameBytes(*s);
    const pa_buffer_attr* attr = pa_stream_get_buffer_attr(s->stream);
    const size_t piece = kMaxRenderSamples - kMaxRenderSamples % s->sampleFormat.channels;
    const size_t request = attr && attr->minreq >= frameBytes
                               ? attr->minreq / frameBytes * s->sampleFormat.channels
                               : s->sampleFormat.channels;
    s->block.resize(piece);
    std::lock_guard<std::mutex> lock(s->readyMutex);
    s->ready.assign(std::min(request, piece), 0);
    s->readyStart = 0;
    s->readyCount = 0;
    s->starved = true;
    s->stopRender = false;
}

bool Start(void* stream)
{
    auto* s = static_cast<Stream*>(stream);
    if (s->alsa)
        return QelAudioAlsaStart(s->alsa);
    if (!Connected())
        return false;
    LoopLock lock;
    if (s->stream)
        return true;
    s->stream = pa_stream_new(g_pulse.context, s->capture ? "Capture" : "Playback",
                              &s->sampleFormat, nullptr);
    if (!s->stream)
        return false;
    // Fixed buffering: 10 ms fragments, 40 ms of playback queued at most.
    const uint32_t ms10 = static_cast<uint32_t>(pa_usec_to_bytes(10000, &s->sampleFormat));
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = s->capture ? static_cast<uint32_t>(-1) : 4 * ms10;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = s->capture ? static_cast<uint32_t>(-1) : ms10;
    attr.fragsize = s->capture ? ms10 : static_cast<uint32_t>(-1);
    // A stream stays on its device: when the device goes, the stream ends
    // instead of moving to another.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    pa_stream_set_state_callback(s->stream, OnStreamState, nullptr);
    int result;
    if (s->capture)
    {
        pa_stream_set_read_callback(s->stream, OnStreamEvent, s);
        result = pa_stream_connect_record(s->stream, s->device.c_str(), &attr, flags);
    }
    else
    {
        pa_stream_set_write_callback(s->stream, OnWritable, s);
        result = pa_stream_connect_playback(s->stream, s->device.c_str(), &attr, flags, nullptr,
                                            nullptr);
    }
    if (result == 0)
    {
        for (;;)
        {
            const pa_stream_state_t state = pa_stream_get_state(s->stream);
            if (state == PA_STREAM_READY)
            {
                if (!s->capture)
                    PrepareReady(s);
                s->stopping = false;
                s->worker = std::thread(s->capture ? CaptureLoop : PlaybackLoop, s);
                return true;
            }
            if (!PA_STREAM_IS_GOOD(state))
                break;
            pa_threaded_mainloop_wait(g_pulse.loop);
        }
    }
    DisconnectLocked(s);
    return false;
}

void Stop(void* stream)
{
    auto* s = static_cast<Stream*>(stream);
    if (s->alsa)
        return QelAudioAlsaStop(s->alsa);
    if (!g_pulse.loop)
        return;
    {
        LoopLock lock;
        s->stopping = true;
        pa_threaded_mainloop_signal(g_pulse.loop, 0);
    }
    {
        std::lock_guard<std::mutex> lock(s->readyMutex);
        s->stopRender = true;
        s->readyWake.notify_one();
    }
    // The worker may be in the owner's callback: wait without the lock.
    if (s->worker.joinable())
        s->worker.join();
    LoopLock lock;
    DisconnectLocked(s);
    std::lock_guard<std::mutex> ready(s->readyMutex);
    s->readyCount = 0; // never played by a later start
}

void Close(void* stream)
{
    auto* s = static_cast<Stream*>(stream);
    if (s->alsa)
        QelAudioAlsaClose(s->alsa);
    else
        Stop(stream);
    delete s;
}

// Element 0 is every channel at once, element i channel i - 1.
bool GetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element, uint32_t* percent)
{
    if (deviceId >= kQelAudioAlsaFirstId)
        return QelAudioAlsaGetVolume(deviceId, direction, element, percent);
    DeviceInfo d;
    if (!FindDevice(direction, deviceId, &d) || element > d.volume.channels)
        return false;
    const pa_volume_t v = element == 0 ? pa_cvolume_max(&d.volume) : d.volume.values[element - 1];
    *percent = static_cast<uint32_t>((uint64_t(v) * 100 + PA_VOLUME_NORM / 2) / PA_VOLUME_NORM);
    return true;
}

bool SetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element, uint32_t percent)
{
    if (deviceId >= kQelAudioAlsaFirstId)
        return QelAudioAlsaSetVolume(deviceId, direction, element, percent);
    DeviceInfo d;
    if (percent > 100 || !FindDevice(direction, deviceId, &d) || element > d.volume.channels)
        return false;
    const auto v = static_cast<pa_volume_t>((uint64_t(percent) * PA_VOLUME_NORM + 50) / 100);
    pa_cvolume volume = d.volume;
    if (element == 0)
        pa_cvolume_set(&volume, volume.channels, v);
    else
        volume.values[element - 1] = v;
    LoopLock lock;
    auto done = [](pa_context*, int, void*) { Signal(nullptr); };
    pa_operation* op =
        direction == QEL_AUDIO_OUTPUT
            ? pa_context_set_sink_volume_by_index(g_pulse.context, d.index, &volume, done, nullptr)
            : pa_context_set_source_volume_by_index(g_pulse.context, d.index, &volume, done,
                                                    nullptr);
    return Finish(op);
}

// Echo cancellation comes from the sound server's echo-cancel module
// (QelAudioVoiceUnitPulse.cpp); ALSA alone has none.
bool VoiceProcessingAvailable(const char** reason)
{
    if (!Connected())
    {
        *reason = "no sound server";
        return false;
    }
    return QelAudioVoiceUnitPulseAvailable(reason);
}

} // namespace

const QelAudioOps kQelAudioLinuxOps = {
    "linux",
    ListDevices,
    GetDefaultDevice,
    SetChangeListener,
    OpenCapture,
    OpenPlayback,
    Start,
    Stop,
    Close,
    GetVolume,
    SetVolume,
    VoiceProcessingAvailable,
    &kQelAudioVoiceUnitPulseOps,
};
