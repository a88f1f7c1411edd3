// The virtual voice-processing unit: a duplex unit on the manual clock. Its
// recording is a near-end level plus an echo of what it played (delayed, at
// half amplitude); echo cancellation removes the echo exactly, bypass keeps
// it. The pump mutex is held while a slice's callbacks run, which is what
// lets stop return only once no callback runs; it is taken before the
// state mutex, never under it.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "QelAudio.h"
#include "QelAudioTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

// Runs voice units without sound hardware: QelAudioVirtualVoiceUnitRun advances the manual clock
// in 10 ms steps and, on the calling thread, lets RunSlice ask the running unit's render callback
// for sound, compute a recording and announce it to the input callback. RenderInput, called from
// there, converts that recording to the owner's format. What was played is also gathered in
// g_played for inspection. Most operations first ask Fail whether a failure has been ordered for
// them, so error paths can be triggered at will.
constexpr uint32_t kMaxFramesPerSlice = 4096;
// The clock's step per slice; it has to match SliceFrames, which takes a hundredth of the sample
// rate.
constexpr QelTime kSlice = QelTimeMsecs(10);

// One virtual unit. played, recorded and echo hold one value per frame, whatever the channel
// count; only the byte buffers are interleaved.
struct Unit
{
    QelAudioVoiceFormat formats[2] = {};
    uint32_t devices[2] = {};
    QelAudioVoiceRenderFn renderFn = nullptr;
    void* renderContext = nullptr;
    QelAudioVoiceInputFn inputFn = nullptr;
    void* inputContext = nullptr;
    bool initialized = false;
    bool running = false; // under g_mutex
    uint32_t bypass = 0;
    uint32_t gainControl = 0;
    // Set up at initialise: one slice each, and the echo line.
    std::vector<float> played;
    std::vector<float> recorded;
    std::vector<uint8_t> renderBytes;
    std::vector<uint8_t> inputBytes;
    std::vector<float> echo; // the last kQelAudioVirtualVoiceEchoDelayFrames played
    // The next slot of the ring to be read and then overwritten, hence the oldest value.
    size_t echoPosition = 0;
};

std::mutex g_pumpMutex;
std::mutex g_mutex;
// Units created and not yet disposed. RunningLocked searches them for the one to drive.
std::set<Unit*> g_units;
uint32_t g_created = 0;
// How many of the coming calls of each kind are still to fail.
uint32_t g_failures[QEL_AUDIO_VIRTUAL_VOICE_FAIL_COUNT] = {};
float g_nearEnd = 0;
// Grows by every slice played, by whichever unit, until the reset empties it.
std::vector<float> g_played;

// Uses up one ordered failure: with a count of 2, the next two calls return true and the third
// false. It locks g_mutex, so callers must not hold that mutex already.
bool Fail(QelAudioVirtualVoiceFailure f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_failures[f] == 0)
        return false;
    --g_failures[f];
    return true;
}

Unit* Of(void* unit)
{
    return static_cast<Unit*>(unit);
}

bool Find()
{
    return !Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_FIND);
}

void* NewInstance()
{
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_NEW))
        return nullptr;
    auto* u = new Unit;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_units.insert(u);
    ++g_created;
    return u;
}

void Dispose(void* unit)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_units.erase(Of(unit));
    }
    delete Of(unit);
}

int32_t SetCurrentDevice(void* unit, QelAudioVoiceBus bus, uint32_t deviceId)
{
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_SELECT_DEVICE))
        return -1;
    QelAudioDeviceEntry entries[32];
    size_t count = 0;
    const QelAudioDirection direction =
        bus == QEL_AUDIO_VOICE_BUS_INPUT ? QEL_AUDIO_INPUT : QEL_AUDIO_OUTPUT;
    if (!kQelAudioVirtualOps.listDevices(direction, entries, 32, &count))
        return -1;
    // The count is capped at the array's size, so no entry beyond the 32 is read even if more
    // devices are reported.
    for (size_t i = 0; i < std::min<size_t>(count, 32); ++i)
        if (entries[i].id == deviceId)
        {
            Of(unit)->devices[bus] = deviceId;
            return 0;
        }
    return -1;
}

int32_t SetFormat(void* unit, QelAudioVoiceBus bus, const QelAudioVoiceFormat* format)
{
    // Fail comes first, so an ordered failure is used up even when the format would be refused
    // anyway. The rate limits keep a slice between 80 and 480 frames, well below
    // kMaxFramesPerSlice.
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_FORMAT) || format->channels == 0 ||
        format->sampleRate < 8000 || format->sampleRate > 48000 ||
        format->bitsPerChannel != (format->isFloat ? 32u : 16u))
        return -1;
    Of(unit)->formats[bus] = *format;
    Of(unit)->formats[bus].bytesPerFrame = format->bitsPerChannel / 8 * format->channels;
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

uint32_t SliceFrames(const Unit* u)
{
    return static_cast<uint32_t>(u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT].sampleRate / 100);
}

// The index counts samples, not frames. A 16-bit value of -16384 becomes -0.5.
float ToFloat(const QelAudioVoiceFormat& f, const uint8_t* bytes, size_t i)
{
    if (f.isFloat)
    {
        float v;
        std::memcpy(&v, bytes + 4 * i, 4);
        return v;
    }
    int16_t v;
    std::memcpy(&v, bytes + 2 * i, 2);
    return v / 32768.0f;
}

void FromFloat(const QelAudioVoiceFormat& f, float v, uint8_t* bytes, size_t i)
{
    if (f.isFloat)
        std::memcpy(bytes + 4 * i, &v, 4);
    else
    {
        // Clamping keeps the cast in range: 0.5 becomes 16384, while 1.0 would give 32768 and is
        // held at 32767.
        const auto s = static_cast<int16_t>(std::clamp(v * 32768.0f, -32768.0f, 32767.0f));
        std::memcpy(bytes + 2 * i, &s, 2);
    }
}

int32_t RenderInput(void* unit, QelTime, uint32_t frames, QelAudioVoiceBufferList* list)
{
    Unit* u = Of(unit);
    // Fewer frames than a slice are allowed and are taken from its start; a repeated call within
    // the callback returns the same frames again.
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_RENDER_INPUT) || list->count == 0 ||
        frames > SliceFrames(u))
        return -1;
    const QelAudioVoiceFormat& f = u->formats[QEL_AUDIO_VOICE_BUS_INPUT];
    QelAudioVoiceBuffer& b = list->buffers[0];
    const uint32_t samples = frames * f.channels;
    // Spreads the single recorded value over all channels: in stereo, samples 0 and 1 both come
    // from frame 0, samples 2 and 3 from frame 1.
    for (uint32_t i = 0; i < samples; ++i)
        FromFloat(f, u->recorded[i / f.channels], u->inputBytes.data(), i);
    const uint32_t bytes = frames * f.bytesPerFrame;
    // The memory lent here belongs to the unit and is overwritten by the next call.
    if (b.data == nullptr)
        b.data = u->inputBytes.data();
    else if (b.bytes >= bytes)
        std::memcpy(b.data, u->inputBytes.data(), bytes);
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
    // Rates must match because one slice size serves both sides, but the channel counts may
    // differ. Clearing the echo line means that a freshly initialised unit starts without echo
    // from an earlier run.
    Unit* u = Of(unit);
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_INITIALIZE) || u->formats[0].channels == 0 ||
        u->formats[1].channels == 0 || u->formats[0].sampleRate != u->formats[1].sampleRate)
        return -1;
    const uint32_t frames = SliceFrames(u);
    u->played.assign(frames, 0);
    u->recorded.assign(frames, 0);
    u->renderBytes.assign(size_t(frames) * u->formats[0].bytesPerFrame, 0);
    u->inputBytes.assign(size_t(frames) * u->formats[1].bytesPerFrame, 0);
    u->echo.assign(kQelAudioVirtualVoiceEchoDelayFrames, 0);
    u->echoPosition = 0;
    u->initialized = true;
    return 0;
}

int32_t Start(void* unit)
{
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_START) || !Of(unit)->initialized)
        return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    Of(unit)->running = true;
    return 0;
}

int32_t Stop(void* unit)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Cleared before waiting for the pump, so that no further slice picks this unit once the
        // current one has ended. Stop must not be called from a callback: that thread already
        // holds the pump mutex and would wait for itself.
        Of(unit)->running = false;
    }
    // A slice in progress holds this mutex: wait for it to end.
    std::lock_guard<std::mutex> wait(g_pumpMutex);
    return 0;
}

int32_t Uninitialize(void* unit)
{
    Of(unit)->initialized = false;
    return 0;
}

int32_t IsPropertySettable(void*, QelAudioVoiceProperty, bool* settable)
{
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY))
        return -1;
    *settable = true;
    return 0;
}

int32_t SetProperty(void* unit, QelAudioVoiceProperty property, uint32_t value)
{
    // The general property failure is shared with IsPropertySettable and GetProperty, the second
    // one belongs to this call alone. If the first applies, the second count is left untouched.
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY) ||
        Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_SET_PROPERTY))
        return -1;
    (property == QEL_AUDIO_VOICE_BYPASS ? Of(unit)->bypass : Of(unit)->gainControl) = value;
    return 0;
}

int32_t GetProperty(void* unit, QelAudioVoiceProperty property, uint32_t* value)
{
    if (Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_PROPERTY) ||
        Fail(QEL_AUDIO_VIRTUAL_VOICE_FAIL_GET_PROPERTY))
        return -1;
    *value = property == QEL_AUDIO_VOICE_BYPASS ? Of(unit)->bypass : Of(unit)->gainControl;
    return 0;
}

// Needs g_mutex held. If several units run, only the first in the set's order is returned, so a
// slice drives a single unit.
Unit* RunningLocked()
{
    for (Unit* u : g_units)
        if (u->running)
            return u;
    return nullptr;
}

// One slice of the running unit: play, then record.
void RunSlice(Unit* u, QelTime hostTime)
{
    const uint32_t frames = SliceFrames(u);
    const QelAudioVoiceFormat& out = u->formats[QEL_AUDIO_VOICE_BUS_OUTPUT];
    QelAudioVoiceBuffer buffer = {out.channels, frames * out.bytesPerFrame, u->renderBytes.data()};
    QelAudioVoiceBufferList list = {1, &buffer};
    // g_mutex is not held here, because operations called from the callbacks, such as RenderInput,
    // lock it themselves.
    if (u->renderFn)
        u->renderFn(u->renderContext, frames, &list);
    // Takes the first channel of each frame; the others affect neither the echo nor g_played.
    for (uint32_t f = 0; f < frames; ++f)
        u->played[f] = ToFloat(out, u->renderBytes.data(), size_t(f) * out.channels);
    float near;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Read once, so the whole slice uses one level even if another thread changes it
        // meanwhile.
        near = g_nearEnd;
        g_played.insert(g_played.end(), u->played.begin(), u->played.end());
    }
    for (uint32_t f = 0; f < frames; ++f)
    {
        // Reading a slot before overwriting it delays the sound by the length of the ring: what
        // frame 0 stores is read again exactly echo.size() frames later. The line is kept up to
        // date without bypass too, so switching bypass on brings in the right echo.
        const float echo = u->echo[u->echoPosition];
        u->echo[u->echoPosition] = u->played[f];
        u->echoPosition = (u->echoPosition + 1) % u->echo.size();
        // With a near end of 0.1 and a delayed value of 0.4, bypass records 0.3, and cancellation
        // records 0.1. Gain control does not change the result.
        u->recorded[f] = near + (u->bypass ? 0.5f * echo : 0.0f);
    }
    if (u->inputFn)
        u->inputFn(u->inputContext, hostTime, QEL_AUDIO_VOICE_BUS_INPUT, frames);
}

} // namespace

const QelAudioVoiceUnitOps kQelAudioVirtualVoiceUnitOps = {
    "virtual",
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

// Leaves the units and the count of created ones alone, so callers have to compare that count with
// an earlier reading.
void QelAudioVirtualVoiceUnitReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fill(std::begin(g_failures), std::end(g_failures), 0u);
    g_nearEnd = 0;
    g_played.clear();
}

void QelAudioVirtualVoiceUnitFailNext(QelAudioVirtualVoiceFailure failure, uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces what is left of an earlier order instead of adding to it; 0 cancels it.
    g_failures[failure] = count;
}

void QelAudioVirtualVoiceUnitSetNearEnd(float level)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_nearEnd = level;
}

// Runs only whole slices. For 25 ms that means two, stamped 0 and 10 ms after the start, and the
// clock is then set to 25 ms. The remaining 5 ms are not carried over to the next call. The clock
// advances even when no unit runs.
void QelAudioVirtualVoiceUnitRun(QelTime duration)
{
    const QelTime until = QelTimeGetCurrentMonotonicTime() + duration;
    for (;;)
    {
        const QelTime start = QelTimeGetCurrentMonotonicTime();
        if (start + kSlice > until)
            break;
        // The clock moves to the slice's end before the callbacks run, while they are given its
        // start: a recording is announced once its last frame has passed.
        QelTimeSetManualMonotonicTimeForTesting(start + kSlice);
        // Taken anew for each slice, which lets a Stop on another thread finish between two of
        // them. The unit is chosen only afterwards, so a stopped one is not picked.
        std::lock_guard<std::mutex> pump(g_pumpMutex);
        Unit* u;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            u = RunningLocked();
        }
        if (u)
            RunSlice(u, start);
    }
    if (until > QelTimeGetCurrentMonotonicTime())
        QelTimeSetManualMonotonicTimeForTesting(until);
}

uint32_t QelAudioVirtualVoiceUnitCreated()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_created;
}

uint32_t QelAudioVirtualVoiceUnitLive()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<uint32_t>(g_units.size());
}

bool QelAudioVirtualVoiceUnitRunning()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return RunningLocked() != nullptr;
}

// Returns 0 when no unit runs, and also when the running one has had no device selected for this
// side.
uint32_t QelAudioVirtualVoiceUnitDevice(QelAudioVoiceBus bus)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Unit* u = RunningLocked();
    return u ? u->devices[bus] : 0;
}

// Copies from the oldest value on and removes nothing, so a repeated call starts at the same
// place. The result is the number copied, at most capacity.
size_t QelAudioVirtualVoiceUnitCopyPlayed(float* out, size_t capacity)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    const size_t n = std::min(capacity, g_played.size());
    std::copy_n(g_played.begin(), n, out);
    return n;
}
