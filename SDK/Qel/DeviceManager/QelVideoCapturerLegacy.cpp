// The legacy camera back end over the camera layer: modes at the device's
// fixed rates up to 30 frames per second (faster ones are logged and left
// out), a camcorder's DV stream or five usual sizes when the device
// describes no mode, a start that asks for exactly the configured mode, and
// frames passed on unturned and unmirrored.
#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "QelVideoCapturerImplementationInternal.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelYuv420Convert.h"

namespace
{

using Implementation = QelVideoCapturerImplementation;

// The comparison is strict and leaves some room above 30, so a device that reports 30.01 is kept
// while 50 and 60 are left out.
constexpr double kFastestRate = 30.5; // frames per second

// The formats the camera is asked to deliver, in this order.
constexpr const char* kDeliverable[] = {"2vuy", "yuvs", "ARGB", "BGRA"};

// Sizes offered when the device describes no mode.
constexpr struct
{
    int32_t width, height;
} kFallbackSizes[] = {{1280, 720}, {960, 720}, {640, 480}, {352, 288}, {320, 240}};

// A camcorder stream by its codec code (all begin with "dv").
struct DvMode
{
    // Unused places are null, and FindDv skips them.
    const char* codes[3];
    int32_t width, height;
    // Nanoseconds between frames: 40000000 is 25 frames per second and 16666666 is about 60. These
    // modes are not held to kFastestRate.
    int64_t interval;
};
constexpr DvMode kDvModes[] = {
    {{"dv1p", "dv5p", "dvcp"}, 720, 576, 40000000},
    {{"dvh5"}, 1440, 1080, 20000000},
    {{"dvh6"}, 1280, 1080, 16666666},
    {{"dvhp"}, 960, 720, 16666666},
};
// Used for a "dv" code that the table lacks: 720x480 at about 29.97 frames per second.
constexpr DvMode kOtherDv = {{}, 720, 480, 33366700};

const DvMode* FindDv(uint32_t code)
{
    // The low 16 bits hold the first two characters, so "dvh5" passes on its "dv" whatever
    // follows. Null therefore means the format is no camcorder stream.
    if ((code & 0xFFFF) != (QelVideoCapturerCode("dv  ") & 0xFFFF))
        return nullptr;
    for (const DvMode& mode : kDvModes)
        for (const char* text : mode.codes)
            if (text && QelVideoCapturerCode(text) == code)
                return &mode;
    return &kOtherDv;
}

const char* Name(const QelVideoCapturer* c)
{
    return QelStringGetCStr(&c->name);
}

const char* Id(const QelVideoCapturer* c)
{
    return QelStringGetCStr(&c->id);
}

// The rates of one format, frames per second: its one rate, or both ends of
// its range.
std::vector<double> Rates(const QelCameraFormat& f)
{
    // A rate is the interval turned upside down: 1/30 of a second gives 30. A zero numerator would
    // divide by zero, hence the tests below.
    const auto rate = [](QelCameraFraction i) { return double(i.denominator) / i.numerator; };
    const bool range = f.minInterval.numerator != f.maxInterval.numerator ||
                       f.minInterval.denominator != f.maxInterval.denominator;
    std::vector<double> rates;
    // The longest interval comes first, so the slowest rate leads. A range from 1/30 to 1/15 gives
    // 15 and then 30, with nothing in between.
    if (f.maxInterval.numerator != 0)
        rates.push_back(rate(f.maxInterval));
    // Skipped when both ends are equal, so a fixed rate is not listed twice.
    if (range && f.minInterval.numerator != 0)
        rates.push_back(rate(f.minInterval));
    return rates;
}

int64_t IntervalOf(double rate)
{
    // Cuts off the fraction: 30 gives 33333333. FindRate uses this same function, so its exact
    // comparison still holds.
    return int64_t(1e9 / rate);
}

// Keeps the device's own format if it can be both delivered and converted. Otherwise the first
// convertible entry of kDeliverable is taken, so "24BG" becomes "2vuy" when the converter reads
// that. Zero means none fits.
uint32_t Chosen(uint32_t native)
{
    bool listed = false;
    for (const char* text : kDeliverable)
        listed = listed || QelVideoCapturerCode(text) == native;
    if (listed && QelVideoCapturerIsConvertible(native))
        return native;
    for (const char* text : kDeliverable)
        if (QelVideoCapturerCode(text) != native &&
            QelVideoCapturerIsConvertible(QelVideoCapturerCode(text)))
            return QelVideoCapturerCode(text);
    return 0;
}

void ListModes(Implementation* b)
{
    QelVideoCapturer* c = b->capturer;
    // Comparing against this size shows whether a stage added a mode, even if the list was not
    // empty beforehand.
    const size_t before = QelVector_QelVideoCapturerCapabilitySize(&c->capabilities);
    for (const QelCameraFormat& f : b->formats)
    {
        if (FindDv(f.format))
            continue; // a camcorder stream, below
        uint32_t native = QelVideoCapturerNativeFormat(f.format);
        if (native == 0)
        {
            QEL_LOG_WARNING(QelVideoCapturerLogCategory(),
                            "The raw media format for device %s is obsolete/undefined, assuming "
                            "'2vuy'",
                            Name(c));
            native = QelVideoCapturerCode("2vuy");
        }
        const uint32_t chosen = Chosen(native);
        if (chosen == 0)
            continue;
        // A range can be split here: from 15 to 60 frames per second, the 15 is added and the 60
        // is logged and left out.
        for (double rate : Rates(f))
        {
            if (rate < kFastestRate)
            {
                QelVideoCapturerAddMode(c, chosen, f.width, f.height, IntervalOf(rate));
                continue;
            }
            // Four characters of the code and the terminator.
            char text[5];
            QelMediaFormat format;
            QelMediaFormatConstruct(&format, chosen);
            QEL_LOG_INFO(QelVideoCapturerLogCategory(),
                         "Ignoring capability %dx%d@%.2f - %s of video capturer %s (%s), since "
                         "QTKit doesn't support frame rates above 30 FPS.",
                         f.width, f.height, rate, QelMediaFormatToCStr(&format, text), Name(c),
                         Id(c));
        }
    }
    // Camcorder streams count only when no ordinary mode was added, and the usual sizes only when
    // these add nothing either. A device whose formats are without exception too fast gets that
    // far too.
    if (QelVector_QelVideoCapturerCapabilitySize(&c->capabilities) == before)
        for (const QelCameraFormat& f : b->formats)
            if (const DvMode* dv = FindDv(f.format))
                QelVideoCapturerAddMode(c, QelVideoCapturerCode("2vuy"), dv->width, dv->height,
                                        dv->interval);
    if (QelVector_QelVideoCapturerCapabilitySize(&c->capabilities) == before)
        for (const auto& size : kFallbackSizes)
            QelVideoCapturerAddMode(c, QelVideoCapturerCode("2vuy"), size.width, size.height,
                                    33333333);
}

void OnFrame(void* context, const QelCameraFrame* f)
{
    auto* c = static_cast<QelVideoCapturer*>(context);
    // Both clocks are read back to back, because their difference is what carries a frame's time
    // over to the wall clock.
    const QelTime now = QelTimeGetCurrentMonotonicTime();
    const QelTime wall = QelTimeGetCurrentWallTime();
    const QelTime host = f->timeValid ? f->elapsedTime : now;
    QelVideoCapturerFrameRules rules = {};
    rules.planar420 = false;
    rules.elapsedTime = f->timeValid ? f->elapsedTime : now;
    // A frame captured 40 ms before now is stamped 40 ms before wall. Without a valid frame time,
    // host equals now and the stamp is the time of arrival.
    rules.timestamp = wall + (host - now);
    QelVideoCapturerImplementationDeliver(c, f, &rules);
}

const QelCameraSessionCallbacks kCallbacks = {OnFrame, QelVideoCapturerImplementationOnSuspended};

QelVideoCapturerImplementation* Construct(QelVideoCapturer* c)
{
    Implementation* b = QelVideoCapturerImplementationOpen(c, &kCallbacks);
    // The modes have to be listed during construction, since the camera's list is all a caller can
    // choose a configuration from.
    if (b)
        ListModes(b);
    return b;
}

// The first rate of the first format of this size whose interval is the
// wanted one, read from the device afresh; 0 when there is none.
double FindRate(const QelVideoCapturer* c, int32_t w, int32_t h, int64_t interval)
{
    std::vector<QelCameraFormat> formats(512);
    size_t count = 0;
    if (!QelCameraGetOps()->listFormats(Id(c), formats.data(), formats.size(), &count))
        return 0;
    // Cuts the vector to what was filled in, so the loop meets no empty entries when few formats
    // were reported.
    formats.resize(std::min(count, formats.size()));
    for (const QelCameraFormat& f : formats)
    {
        if (f.width != w || f.height != h || FindDv(f.format))
            continue;
        // The configured interval came from IntervalOf when the mode was listed, so the same rate
        // gives the same whole number again.
        for (double rate : Rates(f))
            if (IntervalOf(rate) == interval)
                return rate;
    }
    return 0;
}

bool Start(Implementation* b)
{
    QelVideoCapturer* c = b->capturer;
    const QelVideoCapturerCapability wanted = QelVideoCapturerGetConfiguration(c);
    // The interval stays 0 when FindRate has no match, as for a camcorder mode, whose format it
    // skips.
    QelCameraMode mode = {wanted.mediaFormat.code, wanted.width, wanted.height, 0};
    const double rate = FindRate(c, wanted.width, wanted.height, wanted.minFrameInterval);
    // The rate is rounded down to eight decimals before it is turned into an interval, so the
    // interval asked for is not shorter than the device's own. 30000/1001 becomes 29.97002997 and
    // gives 33366666.
    if (rate != 0)
        mode.interval = int64_t(1e9 / (std::floor(rate * 1e8) / 1e8));
    const int error = QelCameraGetOps()->start(b->session, &mode, b->drop);
    if (error != 0)
    {
        QEL_LOG_ERROR(QelVideoCapturerLogCategory(),
                      "Unable to open device %s. The device may have been opened exclusively by "
                      "a vdig-based application (error %ld)",
                      Name(c), long(error));
        return false;
    }
    return true;
}

// The layer's stop gives no result that is used here, so this reports success in each case.
bool Stop(Implementation* b)
{
    QelCameraGetOps()->stop(b->session);
    return true;
}

} // namespace

const QelVideoCapturerImplementationOps kQelVideoCapturerImplementationLegacy = {Construct, Start,
                                                                                 Stop};
