// The virtual back end of the sound layer: scripted devices driven by the
// manual clock. Streams are shared between the lists and a running pump, so
// that closing one while QelAudioVirtualRun is about to call it is safe; a
// stream's callback mutex is held while its callback runs, which is what
// lets stop return only once no callback runs.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "QelAudio.h"
#include "QelAudioTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"

namespace
{

struct Device
{
    // The name pointers in here stay the caller's; the two strings below hold the copies that
    // listing reads.
    QelAudioVirtualDevice config;
    std::string name;
    std::string manufacturer;
    // Generator.
    double sineFrequency = 0;
    // Linear peak in 16-bit sample units, not dB; 0 leaves the generator silent.
    double sineAmplitude = 0;
    std::vector<int16_t> wav; // interleaved at the device's channel count
    // Counts samples, not frames, so it moves on by the channel count per frame.
    size_t wavPosition = 0;
    // Carries the sine's phase from one block to the next. It belongs to the device, so two
    // capture streams on one device take turns at a single signal instead of each getting a copy.
    uint64_t generated = 0; // frames made so far
    std::vector<int16_t> recording;
    // Keyed by direction and element; a missing entry reads as 100 percent.
    std::map<std::pair<int, uint32_t>, uint32_t> volume;
};

struct Stream
{
    uint32_t deviceId;
    bool capture;
    QelAudioCaptureFn captureFn;
    QelAudioRenderFn renderFn;
    void* context;
    uint32_t rate;
    // Sets only when blocks fall due. The sine is computed from the claimed rate, so 1000 Hz at a
    // claimed 48000 is 48 samples per cycle whatever this says.
    double trueRate;
    uint32_t channels;
    uint32_t blockFrames;
    bool running = false;  // under g_mutex
    QelTime startTime = 0; // of the current run
    uint64_t blocks = 0;   // blocks handed over in the current run
    // Taken before g_mutex wherever both are held, so g_mutex must be released before waiting for
    // this one.
    std::mutex callbackMutex;
    std::vector<int16_t> block;
};

// Guards all the globals below and the running, startTime and blocks fields of the streams. It is
// not recursive, so it is released before a stream callback or the change listener is called; both
// may then call back into this back end.
std::mutex g_mutex;
std::map<uint32_t, Device> g_devices;
// Owns the streams. The handles given out are raw pointers into it, valid until Close or a reset.
std::vector<std::shared_ptr<Stream>> g_streams;
// Indexed by direction; 0 means no default, which is why a device may not have id 0.
uint32_t g_default[2] = {0, 0};
uint32_t g_failures[QEL_AUDIO_VIRTUAL_FAIL_COUNT] = {};
QelAudioChangeFn g_changeFn = nullptr;
void* g_changeContext = nullptr;
uint64_t g_changes = 0;
bool g_voiceProcessing = false;

// Uses up one injected failure. Callers place it after their own argument checks, if they have
// any, so a call that would fail anyway does not consume one.
bool TakeFailureLocked(QelAudioVirtualFailure f)
{
    if (g_failures[f] == 0)
        return false;
    --g_failures[f];
    return true;
}

// Copies the listener under the lock and calls it after the lock is gone, so that it can list
// devices or open streams. The change is counted even when nobody listens.
void SignalChange()
{
    QelAudioChangeFn fn;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_changes;
        fn = g_changeFn;
        context = g_changeContext;
    }
    if (fn)
        fn(context);
}

bool HasDirection(const Device& d, QelAudioDirection direction)
{
    return direction == QEL_AUDIO_INPUT ? d.config.input : d.config.output;
}

// Due time of the end of block k + 1 of a run.
QelTime DueTime(const Stream& s, uint64_t blocksDone)
{
    // Computed from the start of the run rather than added up block by block, so rounding errors
    // do not pile up. With 480 frames at 48000 the first block is due 10 ms after the start and
    // the third 30 ms after; at a true rate of 48048 the first comes after about 9.99 ms.
    const double seconds = double(blocksDone + 1) * s.blockFrames / s.trueRate;
    return s.startTime + static_cast<QelTime>(std::llround(seconds * 1e9));
}

// Writes interleaved samples and moves the device's generator on. A loaded WAV wins over the sine,
// and once it has run out the value stays 0. Needs g_mutex held and room for frames times the
// device's channels.
void Generate(Device& d, int16_t* out, uint32_t frames)
{
    const uint32_t channels = d.config.channels;
    for (uint32_t f = 0; f < frames; ++f)
    {
        for (uint32_t c = 0; c < channels; ++c)
        {
            int16_t value = 0;
            if (!d.wav.empty())
            {
                if (d.wavPosition < d.wav.size())
                    value = d.wav[d.wavPosition++];
            }
            else if (d.sineAmplitude > 0)
            {
                const double phase =
                    2 * M_PI * d.sineFrequency * double(d.generated) / double(d.config.sampleRate);
                value = static_cast<int16_t>(std::lround(d.sineAmplitude * std::sin(phase)));
            }
            out[f * channels + c] = value;
        }
        // Advances once per frame, after all channels, so that every channel gets the same sine
        // sample.
        ++d.generated;
    }
}

// The stream with the earliest due block not later than `until`, or none.
std::shared_ptr<Stream> NextDueLocked(QelTime until, QelTime* due)
{
    std::shared_ptr<Stream> best;
    for (const auto& s : g_streams)
    {
        if (!s->running)
            continue;
        const QelTime t = DueTime(*s, s->blocks);
        // The strict comparison lets the stream opened first win a tie, which keeps the order of
        // callbacks repeatable. A block due exactly at the limit is included.
        if (t <= until && (!best || t < *due))
        {
            best = s;
            *due = t;
        }
    }
    return best;
}

// ---------------------------------------------------------------- ops

bool ListDevices(QelAudioDirection direction, QelAudioDeviceEntry* entries, size_t capacity,
                 size_t* count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (TakeFailureLocked(QEL_AUDIO_VIRTUAL_FAIL_LIST))
        return false;
    size_t n = 0;
    // The map is sorted by id, so the order of the list does not depend on the order in which
    // devices were added.
    for (const auto& [id, d] : g_devices)
    {
        if (!HasDirection(d, direction))
            continue;
        // Entries beyond the capacity are counted but not written: with three devices and room for
        // two, two entries are filled and the count is 3.
        if (n < capacity)
        {
            QelAudioDeviceEntry& e = entries[n];
            std::memset(&e, 0, sizeof(e));
            e.id = id;
            std::snprintf(e.name, sizeof(e.name), "%s", d.name.c_str());
            std::snprintf(e.manufacturer, sizeof(e.manufacturer), "%s", d.manufacturer.c_str());
            e.sampleRate = d.config.sampleRate;
            e.channels = d.config.channels;
            e.builtIn = d.config.builtIn;
        }
        ++n;
    }
    *count = n;
    return true;
}

bool GetDefaultDevice(QelAudioDirection direction, uint32_t* id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_default[direction] == 0)
        return false;
    *id = g_default[direction];
    return true;
}

void SetChangeListener(QelAudioChangeFn fn, void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_changeFn = fn;
    g_changeContext = context;
}

// Shared by both directions; the callback of the other direction is null. An unknown device or one
// without the direction fails before an injected failure is consumed. The stream copies the
// device's format, so a later change of block size does not touch its buffer.
void* Open(uint32_t deviceId, bool capture, QelAudioStreamFormat* actual,
           QelAudioCaptureFn captureFn, QelAudioRenderFn renderFn, void* context)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(deviceId);
    if (it == g_devices.end() ||
        !HasDirection(it->second, capture ? QEL_AUDIO_INPUT : QEL_AUDIO_OUTPUT))
        return nullptr;
    if (TakeFailureLocked(QEL_AUDIO_VIRTUAL_FAIL_OPEN))
        return nullptr;
    const QelAudioVirtualDevice& c = it->second.config;
    auto s = std::make_shared<Stream>();
    s->deviceId = deviceId;
    s->capture = capture;
    s->captureFn = captureFn;
    s->renderFn = renderFn;
    s->context = context;
    s->rate = c.sampleRate;
    s->trueRate = c.trueRate > 0 ? c.trueRate : c.sampleRate;
    s->channels = c.channels;
    s->blockFrames = c.blockFrames;
    s->block.resize(size_t(c.blockFrames) * c.channels);
    // The requested format is ignored by both callers: a stream runs in the device's claimed
    // format, and the client has to convert.
    actual->sampleRate = c.sampleRate;
    actual->channels = c.channels;
    g_streams.push_back(s);
    return s.get();
}

void* OpenCapture(uint32_t deviceId, const QelAudioStreamFormat*, QelAudioStreamFormat* actual,
                  QelAudioCaptureFn fn, void* context)
{
    return Open(deviceId, true, actual, fn, nullptr, context);
}

void* OpenPlayback(uint32_t deviceId, const QelAudioStreamFormat*, QelAudioStreamFormat* actual,
                   QelAudioRenderFn fn, void* context)
{
    return Open(deviceId, false, actual, nullptr, fn, context);
}

bool Start(void* stream)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (TakeFailureLocked(QEL_AUDIO_VIRTUAL_FAIL_START))
        return false;
    Stream* s = static_cast<Stream*>(stream);
    // Starting a running stream leaves its timing alone. A fresh start counts blocks from the
    // present time, so the time spent stopped is not made up with a burst of late blocks.
    if (!s->running)
    {
        s->running = true;
        s->startTime = QelTimeGetCurrentMonotonicTime();
        s->blocks = 0;
    }
    return true;
}

// Clears the flag first, so the pump skips a block it has already picked, then waits for a
// callback in progress. It must not be called from the stream's own callback, whose thread already
// holds the callback mutex.
void Stop(void* stream)
{
    Stream* s = static_cast<Stream*>(stream);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        s->running = false;
    }
    // A callback in progress holds this mutex: wait for it to end.
    std::lock_guard<std::mutex> wait(s->callbackMutex);
}

void Close(void* stream)
{
    // Stopping comes first and outside g_mutex: the pump needs g_mutex while it holds the callback
    // mutex, so waiting with it held would deadlock.
    Stop(stream);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_streams.erase(std::remove_if(g_streams.begin(), g_streams.end(),
                                   [&](const std::shared_ptr<Stream>& s)
                                   { return s.get() == stream; }),
                    g_streams.end());
}

// Elements run from 0 to the channel count inclusive, so a stereo device accepts 0, 1 and 2. The
// volume is only stored and read back; it scales neither generated nor recorded samples.
bool GetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element, uint32_t* percent)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(deviceId);
    if (it == g_devices.end() || element > it->second.config.channels)
        return false;
    auto v = it->second.volume.find({int(direction), element});
    *percent = v == it->second.volume.end() ? 100 : v->second;
    return true;
}

bool SetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element, uint32_t percent)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(deviceId);
    if (it == g_devices.end() || element > it->second.config.channels || percent > 100)
        return false;
    it->second.volume[{int(direction), element}] = percent;
    return true;
}

bool VoiceProcessingAvailable(const char** reason)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    *reason = g_voiceProcessing ? "" : "not offered by the virtual devices";
    return g_voiceProcessing;
}

} // namespace

const QelAudioOps kQelAudioVirtualOps = {
    "virtual",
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
    &kQelAudioVirtualVoiceUnitOps,
};

void QelAudioVirtualSetVoiceProcessing(bool available)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_voiceProcessing = available;
}

// Sends no change signal. Stream handles opened before are no longer valid afterwards.
void QelAudioVirtualReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_devices.clear();
    g_streams.clear();
    g_default[0] = g_default[1] = 0;
    std::fill(std::begin(g_failures), std::end(g_failures), 0u);
    g_changes = 0;
    g_voiceProcessing = false;
    // Runs with g_mutex held, so it must not call back into functions here that take that lock.
    QelAudioVirtualVoiceUnitReset();
}

bool QelAudioVirtualAddDevice(const QelAudioVirtualDevice* device)
{
    if (device->id == 0 || device->channels == 0 || device->blockFrames == 0 ||
        device->sampleRate == 0)
        return false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Device& d = g_devices[device->id];
        // Replacing a device starts it afresh: generator, recording and volumes of the old one
        // with this id are dropped.
        d = Device();
        d.config = *device;
        d.name = device->name ? device->name : "";
        d.manufacturer = device->manufacturer ? device->manufacturer : "";
        if (device->input && g_default[QEL_AUDIO_INPUT] == 0)
            g_default[QEL_AUDIO_INPUT] = device->id;
        if (device->output && g_default[QEL_AUDIO_OUTPUT] == 0)
            g_default[QEL_AUDIO_OUTPUT] = device->id;
    }
    SignalChange();
    return true;
}

// Streams of the device stop but stay in the list, so their handles can still be closed. A default
// that pointed at it becomes none; no other device moves up until one is added or set.
void QelAudioVirtualRemoveDevice(uint32_t id)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_devices.erase(id);
        for (auto& s : g_streams)
            if (s->deviceId == id)
                s->running = false;
        for (uint32_t& d : g_default)
            if (d == id)
                d = 0;
    }
    SignalChange();
}

void QelAudioVirtualSetDefault(QelAudioDirection direction, uint32_t id)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_default[direction] = id;
    }
    SignalChange();
}

void QelAudioVirtualSetBlockFrames(uint32_t id, uint32_t blockFrames)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(id);
    if (it != g_devices.end() && blockFrames > 0)
        it->second.config.blockFrames = blockFrames;
}

void QelAudioVirtualSetSine(uint32_t id, double frequency, double dbfs)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(id);
    if (it == g_devices.end())
        return;
    // Generate prefers a WAV whenever there is one, so it has to go for the sine to be heard.
    it->second.wav.clear();
    it->second.sineFrequency = frequency;
    // 0 dB gives a peak of 32767, and -20 dB a tenth of that, about 3277.
    it->second.sineAmplitude = 32767.0 * std::pow(10.0, dbfs / 20.0);
}

// Parses the file before taking the lock, and replaces the generator only when everything fits.
// The file's sample rate is not looked at: one WAV frame goes out per device frame.
bool QelAudioVirtualSetWav(uint32_t id, const char* path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    // Put together byte by byte, as WAV fields are little-endian and may lie at odd addresses.
    auto u16 = [&](size_t at) { return uint32_t(bytes[at] | (bytes[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    uint32_t channels = 0, bits = 0;
    size_t dataAt = 0, dataSize = 0;
    // Walk the chunks: tools write LIST and other chunks before "data".
    for (size_t at = 12; at + 8 <= bytes.size();)
    {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && at + 24 <= bytes.size())
        {
            // Offsets count from the chunk's header of 8 bytes: the channel count is 2 bytes into
            // the format data, the sample width 14 bytes in.
            channels = u16(at + 10);
            bits = u16(at + 22);
        }
        else if (std::memcmp(bytes.data() + at, "data", 4) == 0)
        {
            dataAt = at + 8;
            // A size that reaches past the end of the file is cut to the bytes present.
            dataSize = std::min<size_t>(size, bytes.size() - dataAt);
            break;
        }
        // Chunks are padded to an even length: one of 27 bytes takes 8 + 27 + 1 = 36 bytes, one of
        // 26 takes 34.
        at += 8 + size + (size & 1);
    }
    // The walk ends at the data chunk, so a format chunk behind it is not seen and leaves bits at
    // 0, which fails here.
    if (bits != 16 || channels == 0 || dataAt == 0)
        return false;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(id);
    if (it == g_devices.end())
        return false;
    const uint32_t deviceChannels = it->second.config.channels;
    if (channels != 1 && channels != deviceChannels)
        return false;
    // A partial frame at the end is dropped: 9 bytes of stereo make 2 frames.
    const size_t frames = dataSize / (2 * channels);
    std::vector<int16_t> samples(frames * deviceChannels);
    for (size_t f = 0; f < frames; ++f)
        for (uint32_t c = 0; c < deviceChannels; ++c)
            samples[f * deviceChannels + c] =
                static_cast<int16_t>(u16(dataAt + 2 * (f * channels + (channels == 1 ? 0 : c))));
    it->second.wav = std::move(samples);
    it->second.wavPosition = 0;
    return true;
}

void QelAudioVirtualFailNext(QelAudioVirtualFailure failure, uint32_t count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces the number of failures still pending rather than adding to it; 0 cancels them.
    g_failures[failure] = count;
}

// With 10 ms blocks from a stream just started, a run of 25 ms hands over the blocks due at 10 and
// 20 ms and leaves the clock at 25; a further run of 5 ms hands over the one due at 30.
void QelAudioVirtualRun(QelTime duration)
{
    const QelTime until = QelTimeGetCurrentMonotonicTime() + duration;
    for (;;)
    {
        QelTime due = 0;
        // This reference keeps the stream alive if it is closed meanwhile. Declared before the
        // callback lock, it is released after it, so the mutex is not destroyed while held.
        std::shared_ptr<Stream> s;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            s = NextDueLocked(until, &due);
            if (!s)
                break;
            // Counted before the callback, in the same locked section that picked it, so the block
            // is not picked twice.
            ++s->blocks;
        }
        // A callback may itself have moved the clock past this block; the clock is never set back
        // for it.
        if (due > QelTimeGetCurrentMonotonicTime())
            QelTimeSetManualMonotonicTimeForTesting(due);
        std::lock_guard<std::mutex> callback(s->callbackMutex);
        const uint32_t frames = s->blockFrames;
        const uint32_t count = frames * s->channels;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            // The stream may have been stopped between being picked and its callback mutex being
            // taken. This second look is what keeps callbacks from starting after Stop has
            // returned.
            if (!s->running)
                continue;
            if (s->capture)
            {
                auto it = g_devices.find(s->deviceId);
                if (it == g_devices.end())
                    continue;
                Generate(it->second, s->block.data(), frames);
            }
        }
        if (s->capture)
        {
            // The block's first sample was taken one block before it is due.
            const QelTime hostTime =
                due - static_cast<QelTime>(std::llround(frames / s->trueRate * 1e9));
            // Called without g_mutex but with the callback mutex held. The first block of a run
            // carries the start time of the stream as its host time.
            s->captureFn(s->context, s->block.data(), count, hostTime);
            continue;
        }
        // A render function that returns false has its block replaced by silence, which is still
        // recorded, so the recording keeps its timing.
        if (!s->renderFn(s->context, s->block.data(), count))
            std::fill(s->block.begin(), s->block.end(), 0);
        // The callback ran unlocked, so the device is looked up again; if it has been removed, the
        // block is dropped. Two streams on one device have their blocks appended in turn, not
        // mixed.
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_devices.find(s->deviceId);
        if (it != g_devices.end())
            it->second.recording.insert(it->second.recording.end(), s->block.begin(),
                                        s->block.end());
    }
    // Covers the rest after the last block, or the whole duration when no stream runs.
    if (until > QelTimeGetCurrentMonotonicTime())
        QelTimeSetManualMonotonicTimeForTesting(until);
}

size_t QelAudioVirtualRecordingSize(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(id);
    return it == g_devices.end() ? 0 : it->second.recording.size();
}

// Copies from the start of the recording and leaves it in place; the result counts samples, not
// frames, and is 0 for an unknown device.
size_t QelAudioVirtualCopyRecording(uint32_t id, int16_t* out, size_t capacity)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(id);
    if (it == g_devices.end())
        return 0;
    const size_t n = std::min(capacity, it->second.recording.size());
    std::copy_n(it->second.recording.begin(), n, out);
    return n;
}

void QelAudioVirtualClearRecording(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_devices.find(id);
    if (it != g_devices.end())
        it->second.recording.clear();
}

// Counts stopped streams as well, including those whose device was removed, until they are closed.
size_t QelAudioVirtualOpenStreams(uint32_t id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::count_if(g_streams.begin(), g_streams.end(),
                         [&](const std::shared_ptr<Stream>& s) { return s->deviceId == id; });
}

uint64_t QelAudioVirtualChangeCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_changes;
}
