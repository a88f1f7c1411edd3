// The V4L2 camera back end over the camera layer: the device's formats
// become modes (ranges of rates offered at the usual rates inside them, a
// format the converter cannot read offered in the first format it can), a
// start is matched against the formats (exactly, else by size alone, with
// the device asked to deliver the requested format), the automatic
// adjustments are switched on, and frames are stamped, turned, mirrored and
// converted where their rows are padded or their planes lie apart.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "QelVideoCapturerImplementationInternal.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

using Implementation = QelVideoCapturerImplementation;

// The rates offered inside a range: 5, 10, 15, 20, 25, 30 and 60 per second.
constexpr int64_t kStandardIntervals[] = {200000000, 100000000, 66666666, 50000000,
                                          40000000,  33333333,  16666666};

// Size and interval of a DV camcorder's stream by its codec code.
struct DvMode
{
    const char* codes[4];
    int32_t width, height;
    int64_t interval;
};
constexpr DvMode kDvModes[] = {
    {{"dv  ", "dv1n", "dv5n", "dvc "}, 720, 480, 33366700},
    {{"dv1p", "dv5p", "dvcp", "dvpp"}, 720, 576, 40000000},
    {{"dvh2"}, 1440, 1080, 40000000},
    {{"dvh3"}, 1280, 1080, 33333333},
    {{"dvh5"}, 1440, 1080, 20000000},
    {{"dvh6"}, 1280, 1080, 16666666},
    {{"dvhp"}, 960, 720, 16666666},
    {{"dvhq"}, 960, 720, 20000000},
};

const DvMode* FindDv(uint32_t code)
{
    for (const DvMode& mode : kDvModes)
        for (const char* text : mode.codes)
            if (text && QelVideoCapturerCode(text) == code)
                return &mode;
    return nullptr;
}

const char* Name(const QelVideoCapturer* c)
{
    return QelStringGetCStr(&c->name);
}

const char* Id(const QelVideoCapturer* c)
{
    return QelStringGetCStr(&c->id);
}

// The device's pixel formats, in its order, as the formats it can deliver.
std::vector<uint32_t> Deliverable(const Implementation* b)
{
    std::vector<uint32_t> out;
    for (const QelCameraFormat& f : b->formats)
        if (std::find(out.begin(), out.end(), f.format) == out.end())
            out.push_back(f.format);
    return out;
}

void ListModes(Implementation* b)
{
    QelVideoCapturer* c = b->capturer;
    const std::vector<uint32_t> deliverable = Deliverable(b);
    for (const QelCameraFormat& f : b->formats)
    {
        if (const DvMode* dv = FindDv(f.format))
        {
            for (size_t i = 0; i < deliverable.size() && i < 2; ++i)
                QelVideoCapturerAddMode(c, deliverable[i], dv->width, dv->height, dv->interval);
            continue;
        }
        uint32_t native = QelVideoCapturerNativeFormat(f.format);
        if (native == 0)
        {
            QEL_LOG_WARNING(QelVideoCapturerLogCategory(),
                            "The raw media format for device %s is obsolete or undefined, "
                            "assuming '2vuy'",
                            Name(c));
            native = QelVideoCapturerCode("2vuy");
        }
        std::vector<uint32_t> candidates;
        for (uint32_t code : deliverable)
            if (QelVideoCapturerNativeFormat(code) != 0)
                candidates.push_back(QelVideoCapturerNativeFormat(code));
        uint32_t chosen = 0;
        if (QelVideoCapturerIsConvertible(native) &&
            std::find(candidates.begin(), candidates.end(), native) != candidates.end())
            chosen = native;
        else
            for (uint32_t code : candidates)
                if (code != native && QelVideoCapturerIsConvertible(code))
                {
                    chosen = code;
                    break;
                }
        if (chosen == 0)
            continue;
        // A zero denominator is V4L2's way of giving no time at all.
        const bool maxFinite = f.maxInterval.denominator != 0;
        const bool minFinite = f.minInterval.denominator != 0;
        const int64_t longest = QelCameraFractionToNs(f.maxInterval);
        const int64_t shortest = QelCameraFractionToNs(f.minInterval);
        if (maxFinite)
            QelVideoCapturerAddMode(c, chosen, f.width, f.height, longest);
        if (shortest != longest && minFinite)
        {
            if (maxFinite)
                for (int64_t s : kStandardIntervals)
                    if (s - shortest > 1000 && longest - s > 1000)
                        QelVideoCapturerAddMode(c, chosen, f.width, f.height, s);
            QelVideoCapturerAddMode(c, chosen, f.width, f.height, shortest);
        }
    }
}

bool KeepFrame(Implementation* b, QelTime time);

void OnFrame(void* context, const QelCameraFrame* f)
{
    auto* c = static_cast<QelVideoCapturer*>(context);
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const QelTime wall = QelTimeGetCurrentWallTime();
    QelVideoCapturerFrameRules rules = {};
    rules.planar420 = true;
    // The capture clock is the monotonic clock: a capture time becomes wall
    // time by the clocks' present offset.
    rules.elapsedTime = f->timeValid ? f->elapsedTime : now;
    rules.timestamp = f->timeValid ? f->elapsedTime + (wall - now) : wall;
    if (!KeepFrame(static_cast<Implementation*>(c->backEnd), rules.elapsedTime))
        return;
    const int32_t position = QelVideoCapturerGetPosition(c);
    switch (f->orientation)
    {
    case QEL_CAMERA_ORIENTATION_UNKNOWN:
        rules.rotation = 90;
        break;
    case QEL_CAMERA_ORIENTATION_TURNED_LEFT:
        rules.rotation = position == 1 ? 270 : 90;
        break;
    case QEL_CAMERA_ORIENTATION_TURNED_RIGHT:
        rules.rotation = position == 1 ? 90 : 270;
        break;
    case QEL_CAMERA_ORIENTATION_UPSIDE_DOWN:
        rules.rotation = 180;
        break;
    default:
        rules.rotation = 0;
    }
    rules.mirrored = position == 0;
    QelVideoCapturerImplementationDeliver(c, f, &rules);
}

const QelCameraSessionCallbacks kCallbacks = {OnFrame, QelVideoCapturerImplementationOnSuspended};

QelVideoCapturerImplementation* Construct(QelVideoCapturer* c)
{
    Implementation* b = QelVideoCapturerImplementationOpen(c, &kCallbacks);
    if (!b)
    {
        QEL_LOG_ERROR(QelVideoCapturerLogCategory(), "Unable to find device %s (ID=%s)", Name(c),
                      Id(c));
        return nullptr;
    }
    ListModes(b);
    return b;
}

// The duration a range gives the wanted interval (an end of the range or a
// time inside it); -1 when the range cannot give it.
int64_t Duration(const QelCameraFormat& f, int64_t wanted)
{
    if (f.minInterval.denominator == 0 || f.maxInterval.denominator == 0)
        return -1;
    const int64_t shortest = QelCameraFractionToNs(f.minInterval);
    const int64_t longest = QelCameraFractionToNs(f.maxInterval);
    return shortest <= wanted && wanted <= longest ? wanted : -1;
}

// The mode to ask the device for: a format of the wanted one and size with a
// range holding the interval, else one of the size alone, which the device
// is asked to deliver in the wanted format. False when neither is there.
bool Match(const Implementation* b, const QelVideoCapturerCapability& wanted, QelCameraMode* mode)
{
    const uint32_t code = wanted.mediaFormat.code;
    for (const QelCameraFormat& f : b->formats)
    {
        if (FindDv(f.format))
        {
            // A camcorder's stream has its own size and rate.
            *mode = {code, wanted.width, wanted.height, 0};
            return true;
        }
        if (f.format != code || f.width != wanted.width || f.height != wanted.height)
            continue;
        const int64_t duration = Duration(f, wanted.minFrameInterval);
        if (duration >= 0)
        {
            *mode = {f.format, f.width, f.height, duration};
            return true;
        }
    }
    for (const QelCameraFormat& f : b->formats)
    {
        if (f.width != wanted.width || f.height != wanted.height)
            continue;
        const int64_t duration = Duration(f, wanted.minFrameInterval);
        if (duration >= 0)
        {
            *mode = {code, f.width, f.height, duration};
            return true;
        }
    }
    return false;
}

// A rate slower than every one the device has at the size (a camera that
// only films 30 frames a second asked for 15): the size's slowest interval
// still faster than the wanted one, in the wanted format when the device has
// it there; the frames in between are dropped as they arrive. False when the
// device has no such rate.
bool MatchSlower(const Implementation* b, const QelVideoCapturerCapability& wanted,
                 QelCameraMode* mode)
{
    const uint32_t code = wanted.mediaFormat.code;
    bool found = false;
    int64_t best = 0;
    for (int pass = 0; pass < 2 && !found; ++pass)
        for (const QelCameraFormat& f : b->formats)
        {
            if (f.width != wanted.width || f.height != wanted.height ||
                (pass == 0 && f.format != code) || FindDv(f.format))
                continue;
            if (f.minInterval.denominator == 0 || f.maxInterval.denominator == 0)
                continue;
            const int64_t longest = QelCameraFractionToNs(f.maxInterval);
            if (longest <= 0 || longest >= wanted.minFrameInterval || (found && longest <= best))
                continue;
            *mode = {pass == 0 ? f.format : code, f.width, f.height, longest};
            best = longest;
            found = true;
        }
    return found;
}

// Whether a frame captured at `time` is passed on, for a device running
// faster than the rate it was asked for: one frame per wanted interval, a
// frame counted on time when it is within half the device's interval of its
// due time (so that 30 frames a second asked for 20 keep two of three).
bool KeepFrame(Implementation* b, QelTime time)
{
    if (b->keepInterval <= 0)
        return true;
    const int64_t half = b->deviceInterval / 2;
    if (b->nextKeep != 0 && time + half < b->nextKeep)
        return false;
    // After a gap (or at the first frame) the schedule starts again here.
    const bool late = b->nextKeep == 0 || time - b->nextKeep >= b->keepInterval;
    b->nextKeep = (late ? time : b->nextKeep) + b->keepInterval;
    return true;
}

void SwitchOnAutomatic(Implementation* b)
{
    const QelCameraOps* ops = QelCameraGetOps();
    const char* name = Name(b->capturer);
    if (ops->setAutomatic(b->session, QEL_CAMERA_AUTO_WHITE_BALANCE))
        QEL_LOG_INFO(QelVideoCapturerLogCategory(),
                     "Continuous auto white balance supported and enabled on device %s", name);
    if (ops->setAutomatic(b->session, QEL_CAMERA_AUTO_EXPOSURE))
        QEL_LOG_INFO(QelVideoCapturerLogCategory(),
                     "Continuous auto exposure supported and enabled on device %s", name);
    if (ops->setAutomatic(b->session, QEL_CAMERA_AUTO_FOCUS))
        QEL_LOG_INFO(QelVideoCapturerLogCategory(),
                     "Continuous%s auto focus supported and enabled on device %s", "", name);
}

bool Start(Implementation* b)
{
    QelVideoCapturer* c = b->capturer;
    const QelVideoCapturerCapability wanted = QelVideoCapturerGetConfiguration(c);
    SwitchOnAutomatic(b);
    QelCameraMode mode;
    b->keepInterval = 0;
    b->nextKeep = 0;
    if (!Match(b, wanted, &mode))
    {
        if (wanted.minFrameInterval <= 0 || !MatchSlower(b, wanted, &mode))
            return false;
        b->keepInterval = wanted.minFrameInterval;
        b->deviceInterval = mode.interval;
        QEL_LOG_INFO(QelVideoCapturerLogCategory(),
                     "Video capturer %s (%s) films at %lld ns a frame and keeps one frame every "
                     "%lld ns",
                     Name(c), Id(c), static_cast<long long>(mode.interval),
                     static_cast<long long>(b->keepInterval));
    }
    const QelCameraOps* ops = QelCameraGetOps();
    int error = ops->start(b->session, &mode, b->drop);
    if (error == ENODEV)
    {
        // The node may be a stale one of a camera plugged in again: open the
        // camera anew by its id and try once more.
        QelCameraSession* fresh = ops->open(Id(c), &kCallbacks, c);
        if (!fresh)
        {
            QEL_LOG_ERROR(QelVideoCapturerLogCategory(), "Unable to find video capturer %s (%s)",
                          Name(c), Id(c));
            return false;
        }
        ops->close(b->session);
        b->session = fresh;
        error = ops->start(b->session, &mode, b->drop);
    }
    if (error != 0)
    {
        QEL_LOG_ERROR(QelVideoCapturerLogCategory(),
                      "Unable to initialize video input from video capturer %s (%s).  The device "
                      "may have been opened exclusively by a vDig-based application (error %ld)",
                      Name(c), Id(c), long(error));
        return false;
    }
    return true;
}

bool Stop(Implementation* b)
{
    QelCameraGetOps()->stop(b->session);
    return true;
}

} // namespace

const QelVideoCapturerImplementationOps kQelVideoCapturerImplementationV4l2 = {Construct, Start,
                                                                               Stop};
