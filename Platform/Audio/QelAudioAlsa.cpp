// The ALSA half of the Linux sound layer (see QelAudioAlsa.h).
#include "QelAudioAlsa.h"

#include <pthread.h>
#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Largest block handed to a render callback, in samples over all channels.
constexpr uint32_t kMaxRenderSamples = 8192;
// Period and buffer of a stream.
constexpr unsigned kPeriodMs = 10;
// Start asks ALSA for kPeriodMs * kBufferPeriods * 1000 = 40000 microseconds of buffer, so four
// periods can queue before a late worker causes an overrun or underrun.
constexpr unsigned kBufferPeriods = 4;

// PCMs of the configuration that stand for something other than a device of
// their own: a card's raw or routed variants, the defaults, sound servers,
// rate converters and mixers.
const char* const kNotDevices[] = {
    "hw:",     "sysdefault", "front:",   "rear:", "center_lfe:", "side:",      "surround",
    "iec958:", "spdif",      "hdmi:",    "dmix",  "dsnoop",      "usbstream:", "default",
    "null",    "pulse",      "pipewire", "jack",  "oss",         "lavrate",    "samplerate",
    "speex",   "upmix",      "vdownmix", "a52",   "modem",       "phoneline",
};

// A PCM that serves both directions appears in both device lists under the same id, because ids go
// by name alone.
struct Pcm
{
    std::string name;
    std::string description;
    bool input;
    bool output;
};

std::mutex g_idsMutex;
// Entries are never erased, so a device that is unplugged and returns under the same name gets its
// old id back. The map itself is never freed, so a thread still running at process exit finds it
// whole.
std::map<std::string, uint32_t>& g_ids = *new std::map<std::string, uint32_t>;

// Since nothing is erased, the map's size is the next free offset: with two names known, a third
// gets 0x40000002. Search and insertion share one lock, so two threads cannot give one name two
// ids.
uint32_t IdOfName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_idsMutex);
    auto it = g_ids.find(name);
    if (it != g_ids.end())
        return it->second;
    const uint32_t id = kQelAudioAlsaFirstId + static_cast<uint32_t>(g_ids.size());
    g_ids.emplace(name, id);
    return id;
}

// Names are matched by prefix, so "default" also rejects "default:CARD=x", while "hw:" leaves
// "plughw:" alone. A name that matches no prefix counts as a device, which lets in PCMs the user
// has configured.
bool IsDevice(const char* name)
{
    if (std::strncmp(name, "plughw:", 7) == 0)
        return true;
    for (const char* prefix : kNotDevices)
        if (std::strncmp(name, prefix, std::strlen(prefix)) == 0)
            return false;
    return true;
}

// A hint list that cannot be read gives an empty vector, which callers see as no devices rather
// than as an error.
std::vector<Pcm> Enumerate()
{
    std::vector<Pcm> out;
    void** hints = nullptr;
    if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints)
        return out;
    for (void** h = hints; *h; ++h)
    {
        // Each hint string is a heap copy owned by the caller and may be NULL; the three frees
        // below accept that, also for skipped entries.
        char* name = snd_device_name_get_hint(*h, "NAME");
        char* description = snd_device_name_get_hint(*h, "DESC");
        char* ioid = snd_device_name_get_hint(*h, "IOID");
        if (name && IsDevice(name))
        {
            Pcm pcm;
            pcm.name = name;
            // The first line of the description names the device.
            pcm.description = description ? description : name;
            pcm.description = pcm.description.substr(0, pcm.description.find('\n'));
            // ALSA leaves IOID out for a PCM that works in both directions, so NULL sets both
            // flags.
            pcm.input = !ioid || std::strcmp(ioid, "Input") == 0;
            pcm.output = !ioid || std::strcmp(ioid, "Output") == 0;
            out.push_back(std::move(pcm));
        }
        std::free(name);
        std::free(description);
        std::free(ioid);
    }
    snd_device_name_free_hint(hints);
    return out;
}

bool Listed(const Pcm& pcm, QelAudioDirection direction)
{
    return direction == QEL_AUDIO_INPUT ? pcm.input : pcm.output;
}

// The lookup lists the devices afresh, so an id whose device has gone is not found although the id
// stays reserved. An id of the other direction fails too, unless the PCM serves both.
bool FindPcm(uint32_t id, QelAudioDirection direction, Pcm* out)
{
    for (Pcm& pcm : Enumerate())
        if (Listed(pcm, direction) && IdOfName(pcm.name) == id)
        {
            *out = std::move(pcm);
            return true;
        }
    return false;
}

// ------------------------------------------------------------ streams

struct AlsaStream
{
    bool capture;
    std::string device;
    QelAudioStreamFormat format;
    QelAudioCaptureFn captureFn;
    QelAudioRenderFn renderFn;
    void* context;
    snd_pcm_t* pcm = nullptr; // while started
    // Frames per period as ALSA granted them at start; capture reads this much at a time and
    // playback writes at most this much.
    snd_pcm_uframes_t periodFrames = 0;
    // Set by the thread that stops the stream and polled by the worker without a lock, hence
    // atomic.
    std::atomic<bool> stopping{false};
    std::thread worker;
    std::vector<int16_t> block;
};

// Waits for the device up to a period at a time so that a stop is seen;
// false when the stream cannot go on.
bool WaitReady(AlsaStream* s)
{
    // The wait lasts at most 10 * 5 = 50 ms. A timeout returns 0 and passes as ready; the
    // nonblocking read or write that follows then answers -EAGAIN, and the loop gets to look at
    // stopping again.
    const int ready = snd_pcm_wait(s->pcm, int(kPeriodMs * 5));
    if (ready >= 0)
        return true;
    return snd_pcm_recover(s->pcm, ready, 1) == 0;
}

void CaptureLoop(AlsaStream* s)
{
    // Linux limits thread names to 15 characters; a longer one is refused and the thread keeps its
    // old name.
    pthread_setname_np(pthread_self(), "AlsaCapture");
    const uint32_t channels = s->format.channels;
    s->block.resize(s->periodFrames * channels);
    while (!s->stopping.load())
    {
        if (!WaitReady(s))
            break;
        const snd_pcm_sframes_t n = snd_pcm_readi(s->pcm, s->block.data(), s->periodFrames);
        if (n == -EAGAIN || n == 0)
            continue;
        if (n < 0)
        {
            // An overrun or a suspend: start again; anything else ends the
            // stream.
            if (snd_pcm_recover(s->pcm, int(n), 1) < 0)
                break;
            continue;
        }
        // The span follows the frames actually read, which can be less than a period: 480 frames
        // at 48000 Hz last 10000000 ns. It is taken off the time after the read to stamp the first
        // sample.
        const QelTime span =
            static_cast<QelTime>(uint64_t(n) * 1000000000ull / s->format.sampleRate);
        // The count covers all channels, so 480 stereo frames are passed as 960 samples. The next
        // read overwrites the block, so the receiver must copy what it wants to keep.
        s->captureFn(s->context, s->block.data(), uint32_t(n) * channels,
                     QelTimeGetCurrentMonotonicTime() - span);
    }
}

void PlaybackLoop(AlsaStream* s)
{
    pthread_setname_np(pthread_self(), "AlsaPlayback");
    const uint32_t channels = s->format.channels;
    // The cap is per block over all channels: 4096 frames for stereo, 256 for 32 channels. Open
    // refuses more than 32 channels, so the division never yields 0.
    const snd_pcm_uframes_t frames =
        std::min<snd_pcm_uframes_t>(s->periodFrames, kMaxRenderSamples / channels);
    s->block.resize(frames * channels);
    while (!s->stopping.load())
    {
        if (!WaitReady(s))
            break;
        // When the callback declines, the whole block is cleared, so neither the previous block
        // nor a half-written one is played.
        if (!s->renderFn(s->context, s->block.data(), uint32_t(frames * channels)))
            std::fill(s->block.begin(), s->block.end(), 0);
        size_t done = 0;
        // A nonblocking write may take only part of the block. done counts frames, while the
        // pointer moves in samples, hence done * channels.
        while (done < frames && !s->stopping.load())
        {
            const snd_pcm_sframes_t n =
                snd_pcm_writei(s->pcm, s->block.data() + done * channels, frames - done);
            // The device's buffer is full: wait and offer the same remainder again, so no rendered
            // audio is skipped.
            if (n == -EAGAIN)
            {
                if (!WaitReady(s))
                    return;
                continue;
            }
            if (n < 0)
            {
                // After a recovery done is unchanged, so the rest of the block is written again.
                if (snd_pcm_recover(s->pcm, int(n), 1) < 0)
                    return;
                continue;
            }
            done += size_t(n);
        }
    }
}

// ------------------------------------------------------------ mixer

// The simple mixer of the card a "plughw:CARD=x,DEV=n" device belongs to,
// and the element that carries its volume in the direction.
struct Mixer
{
    // Owned here and closed by the destructor, also when OpenMixer fails halfway. The element
    // belongs to the handle and is invalid once it closes; a copy of this struct would close the
    // handle twice.
    snd_mixer_t* handle = nullptr;
    snd_mixer_elem_t* element = nullptr;
    ~Mixer()
    {
        if (handle)
            snd_mixer_close(handle);
    }
};

// The card is cut out of the PCM name: "plughw:CARD=PCH,DEV=0" becomes "PCH" and then "hw:PCH",
// and "plughw:0,0" becomes "hw:0". PCMs of other kinds name no card this way and have no volume
// here.
bool OpenMixer(uint32_t id, QelAudioDirection direction, Mixer* m)
{
    Pcm pcm;
    if (!FindPcm(id, direction, &pcm) || pcm.name.compare(0, 7, "plughw:") != 0)
        return false;
    std::string card = pcm.name.substr(7);
    card = card.substr(0, card.find(','));
    if (card.compare(0, 5, "CARD=") == 0)
        card = card.substr(5);
    const std::string control = "hw:" + card;
    if (snd_mixer_open(&m->handle, 0) < 0)
        return false;
    // The order matters: the simple elements exist only after the card is attached, the simple
    // element class is registered and the mixer is loaded.
    if (snd_mixer_attach(m->handle, control.c_str()) < 0 ||
        snd_mixer_selem_register(m->handle, nullptr, nullptr) < 0 || snd_mixer_load(m->handle) < 0)
        return false;
    const bool capture = direction == QEL_AUDIO_INPUT;
    // The names are tried in order of preference. An element without a volume in this direction,
    // such as a "Master" that is only a switch, is passed over for the next name.
    for (const char* name : capture ? std::vector<const char*>{"Capture", "Mic"}
                                    : std::vector<const char*>{"Master", "PCM", "Speaker"})
    {
        snd_mixer_selem_id_t* sid;
        snd_mixer_selem_id_alloca(&sid);
        snd_mixer_selem_id_set_name(sid, name);
        snd_mixer_elem_t* e = snd_mixer_find_selem(m->handle, sid);
        if (e && (capture ? snd_mixer_selem_has_capture_volume(e)
                          : snd_mixer_selem_has_playback_volume(e)))
        {
            m->element = e;
            return true;
        }
    }
    return false;
}

} // namespace

// Entries beyond capacity are counted but not written, so a caller can learn the needed size from
// *count, even with a capacity of 0.
bool QelAudioAlsaListDevices(QelAudioDirection direction, QelAudioDeviceEntry* entries,
                             size_t capacity, size_t* count)
{
    size_t n = 0;
    for (const Pcm& pcm : Enumerate())
    {
        if (!Listed(pcm, direction))
            continue;
        if (n < capacity)
        {
            QelAudioDeviceEntry& e = entries[n];
            std::memset(&e, 0, sizeof(e));
            e.id = IdOfName(pcm.name);
            std::snprintf(e.name, sizeof(e.name), "%s", pcm.description.c_str());
            std::snprintf(e.manufacturer, sizeof(e.manufacturer), "[Unknown]");
            // Rate and channels are fixed values, not asked of the device; they equal the format
            // QelAudioAlsaOpen uses when the caller wishes for none.
            e.sampleRate = 48000;
            e.channels = direction == QEL_AUDIO_INPUT ? 1 : 2;
            e.builtIn = false;
        }
        ++n;
    }
    *count = n;
    return true;
}

bool QelAudioAlsaGetDefaultDevice(QelAudioDirection direction, uint32_t* id)
{
    for (const Pcm& pcm : Enumerate())
        if (Listed(pcm, direction))
        {
            *id = IdOfName(pcm.name);
            return true;
        }
    return false;
}

// One line per PCM, with "<" for input and ">" for output, so a changed direction alters the text
// as well. Text beyond size is cut off.
void QelAudioAlsaDescribeDevices(char* text, size_t size)
{
    std::string all;
    for (const Pcm& pcm : Enumerate())
        all += pcm.name + (pcm.input ? "<" : "") + (pcm.output ? ">" : "") + "\n";
    std::snprintf(text, size, "%s", all.c_str());
}

// Only records the settings; the PCM itself is opened by QelAudioAlsaStart, so a busy device or a
// refused format shows up there. A zero field in wanted means the default, and *actual is written
// only on success.
void* QelAudioAlsaOpen(uint32_t deviceId, bool capture, const QelAudioStreamFormat* wanted,
                       QelAudioStreamFormat* actual, QelAudioCaptureFn captureFn,
                       QelAudioRenderFn renderFn, void* context)
{
    Pcm pcm;
    if (!FindPcm(deviceId, capture ? QEL_AUDIO_INPUT : QEL_AUDIO_OUTPUT, &pcm))
        return nullptr;
    QelAudioStreamFormat format = {48000, capture ? 1u : 2u};
    if (wanted && wanted->sampleRate)
        format.sampleRate = wanted->sampleRate;
    if (wanted && wanted->channels)
        format.channels = wanted->channels;
    if (format.channels > 32 || format.sampleRate < 1000 || format.sampleRate > 384000)
        return nullptr;
    // The caller owns the stream until QelAudioAlsaClose deletes it.
    auto* s = new AlsaStream;
    s->capture = capture;
    s->device = pcm.name;
    s->format = format;
    s->captureFn = captureFn;
    s->renderFn = renderFn;
    s->context = context;
    *actual = format;
    return s;
}

bool QelAudioAlsaStart(void* stream)
{
    auto* s = static_cast<AlsaStream*>(stream);
    // An open handle counts as started. Going on would assign a new thread over a joinable one,
    // which ends the process.
    if (s->pcm)
        return true;
    const snd_pcm_stream_t direction =
        s->capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    // Nonblocking mode keeps the worker from hanging inside a read or write, where it could not
    // see stopping.
    if (snd_pcm_open(&s->pcm, s->device.c_str(), direction, SND_PCM_NONBLOCK) < 0)
    {
        s->pcm = nullptr;
        return false;
    }
    snd_pcm_uframes_t bufferFrames = 0;
    // The 1 allows ALSA to resample, so the wanted rate need not be native. The period is read
    // back because the granted one may differ, and 0 would leave the loops with empty blocks.
    // Capture is started by hand, since nothing arrives to wait for until it runs; playback starts
    // once enough has been written.
    if (snd_pcm_set_params(s->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           s->format.channels, s->format.sampleRate, 1,
                           kPeriodMs * kBufferPeriods * 1000) < 0 ||
        snd_pcm_get_params(s->pcm, &bufferFrames, &s->periodFrames) < 0 || s->periodFrames == 0 ||
        (s->capture && snd_pcm_start(s->pcm) < 0))
    {
        // Clearing the handle lets a later start try again and leaves stop nothing to close.
        snd_pcm_close(s->pcm);
        s->pcm = nullptr;
        return false;
    }
    // Must come before the thread is made: after an earlier stop the flag is still true, and the
    // worker would leave at once.
    s->stopping = false;
    s->worker = std::thread(s->capture ? CaptureLoop : PlaybackLoop, s);
    return true;
}

// The worker uses the handle without a lock, so it is joined before the handle is closed. Calling
// this from the stream's own callback would make the worker join itself. A stream that was never
// started passes through unharmed.
void QelAudioAlsaStop(void* stream)
{
    auto* s = static_cast<AlsaStream*>(stream);
    s->stopping = true;
    if (s->worker.joinable())
        s->worker.join();
    if (s->pcm)
    {
        // Throws away queued audio instead of playing it out, so stop does not wait for the buffer
        // to empty.
        snd_pcm_drop(s->pcm);
        snd_pcm_close(s->pcm);
        s->pcm = nullptr;
    }
}

void QelAudioAlsaClose(void* stream)
{
    // Stopping first is required: destroying a joinable std::thread ends the process.
    QelAudioAlsaStop(stream);
    delete static_cast<AlsaStream*>(stream);
}

// Element 0 is every channel at once, element i channel i - 1.
bool QelAudioAlsaGetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element,
                           uint32_t* percent)
{
    Mixer m;
    if (!OpenMixer(deviceId, direction, &m))
        return false;
    const bool capture = direction == QEL_AUDIO_INPUT;
    long low = 0, high = 0, best = -1;
    (capture ? snd_mixer_selem_get_capture_volume_range
             : snd_mixer_selem_get_playback_volume_range)(m.element, &low, &high);
    // Element 0 reports the loudest channel; element 2 looks only at channel 1, the front right.
    for (int c = 0; c <= SND_MIXER_SCHN_LAST; ++c)
    {
        const auto channel = static_cast<snd_mixer_selem_channel_id_t>(c);
        const bool has = capture ? snd_mixer_selem_has_capture_channel(m.element, channel)
                                 : snd_mixer_selem_has_playback_channel(m.element, channel);
        if (!has || (element != 0 && uint32_t(c) != element - 1))
            continue;
        long v = 0;
        if ((capture ? snd_mixer_selem_get_capture_volume
                     : snd_mixer_selem_get_playback_volume)(m.element, channel, &v) == 0)
            best = std::max(best, v);
    }
    // An empty range would divide by zero below. The result is rounded to the nearest percent: raw
    // 44 in a range of 0 to 87 gives (4400 + 43) / 87 = 51.
    if (best < 0 || high <= low)
        return false;
    *percent = static_cast<uint32_t>(((best - low) * 100 + (high - low) / 2) / (high - low));
    return true;
}

bool QelAudioAlsaSetVolume(uint32_t deviceId, QelAudioDirection direction, uint32_t element,
                           uint32_t percent)
{
    Mixer m;
    // The percent is checked first, so a bad value opens no mixer and the raw value cannot exceed
    // high.
    if (percent > 100 || !OpenMixer(deviceId, direction, &m))
        return false;
    const bool capture = direction == QEL_AUDIO_INPUT;
    long low = 0, high = 0;
    (capture ? snd_mixer_selem_get_capture_volume_range
             : snd_mixer_selem_get_playback_volume_range)(m.element, &low, &high);
    // Rounded to the nearest raw step: 50 percent of 0 to 87 gives (4350 + 50) / 100 = 44. Reading
    // that back gives 51, so on a coarse mixer a set value may not return exactly.
    const long v = low + ((high - low) * long(percent) + 50) / 100;
    if (element == 0)
        return (capture ? snd_mixer_selem_set_capture_volume_all
                        : snd_mixer_selem_set_playback_volume_all)(m.element, v) == 0;
    const auto channel = static_cast<snd_mixer_selem_channel_id_t>(element - 1);
    const bool has = capture ? snd_mixer_selem_has_capture_channel(m.element, channel)
                             : snd_mixer_selem_has_playback_channel(m.element, channel);
    return has && (capture ? snd_mixer_selem_set_capture_volume
                           : snd_mixer_selem_set_playback_volume)(m.element, channel, v) == 0;
}
