/*
 * Builds slabs for a test, fills their scene with participants and streams, draws frames and
 * collects what comes back. Make has to succeed before anything touches the scene; then Frame
 * renders on the calling thread and returns the reports of that one frame, while Pixel looks into
 * the buffer the off-screen scene is read back to. Reports arrive through OnReport, which first
 * lets a derived fixture react and then stores them under mutex_, because a started scene reports
 * from its own thread. Tests that try several set-ups call TearDown and SetUp between them, so the
 * two must leave the fixture ready for another Make.
 */
#pragma once
// Slabs on Xvfb's GLX (the drawing tests' fixture), off screen or in a
// window, whose stream and slot reports are recorded, with flat-coloured
// test frames, their colours as ffmpeg converts them, the runtime's layout
// and read-back of what the off-screen scene drew.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Window/QelWindow.h"
#include "QelSlabs.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Ui/QelSceneTesting.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

namespace qelslabs
{

struct Yuv
{
    uint8_t y, u, v;
};

// One colour for each tile of the largest layout drawn with frames. The count 9 is also written
// out in RgbFromFfmpeg and in the tests, so it has to change everywhere together.
inline const Yuv kColours[9] = {{81, 90, 240},   {145, 54, 34},  {41, 240, 110},
                                {210, 16, 146},  {170, 166, 16}, {106, 202, 222},
                                {128, 128, 128}, {60, 150, 100}, {190, 100, 160}};

// Each colour as RGB, converted by ffmpeg from a 2x2 yuv420p picture.
inline std::vector<std::array<uint8_t, 3>> RgbFromFfmpeg()
{
    const std::string dir = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    // The process id keeps test processes running at the same time from overwriting each other's
    // files.
    const std::string in = dir + "/qel-slabs-colours-" + std::to_string(getpid()) + ".yuv";
    const std::string out = in + ".rgb";
    {
        // The block closes the stream, so that the bytes are on file before ffmpeg reads them.
        std::ofstream f(in, std::ios::binary);
        for (const Yuv& c : kColours)
        {
            // A 2x2 picture in yuv420p is four Y bytes, one U and one V, six in all.
            const char frame[6] = {char(c.y), char(c.y), char(c.y),
                                   char(c.y), char(c.u), char(c.v)};
            f.write(frame, 6);
        }
    }
    const std::string command =
        "ffmpeg -v error -y -f rawvideo -pix_fmt yuv420p -s 2x2 -i " + in +
        " -vf scale=flags=bilinear+full_chroma_int+accurate_rnd:in_range=tv:in_color_matrix=bt601"
        " -f rawvideo -pix_fmt rgb24 " +
        out;
    std::vector<std::array<uint8_t, 3>> rgb;
    // If ffmpeg is absent or fails, the result stays empty; callers check its size before indexing
    // it.
    if (std::system(command.c_str()) == 0)
    {
        std::ifstream f(out, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(f)),
                                      std::istreambuf_iterator<char>());
        // Each picture comes back as 4 pixels of 3 bytes, all of one colour, so the first pixel of
        // every 12 bytes is enough. Nine pictures need 108 bytes; shorter output ends the list at
        // the last whole picture.
        for (size_t i = 0; i < 9 && bytes.size() >= (i + 1) * 12; ++i)
            rgb.push_back(
                {uint8_t(bytes[i * 12]), uint8_t(bytes[i * 12 + 1]), uint8_t(bytes[i * 12 + 2])});
    }
    std::remove(in.c_str());
    std::remove(out.c_str());
    return rgb;
}

inline std::vector<QelRectangle> RuntimeLayout(uint32_t n, uint32_t width, uint32_t height)
{
    QelLayoutMaker maker;
    // Expected rectangles come from this maker, so its arguments must match those the slabs use,
    // or every size and position check would be off.
    QelLayoutMakerConstruct(&maker, 16, 9, 30, 0, true, true, true, QelMallocAllocatorGet());
    std::vector<QelRectangle> rects(n);
    EXPECT_TRUE(QelLayoutMakerGetLayout(&maker, n, ~0u, width, height, rects.data(), nullptr));
    QelLayoutMakerDestruct(&maker);
    return rects;
}

// Copies of the arrays passed to the report callback, so that a test can read them after the
// callback has returned.
struct Report
{
    std::vector<QelConferenceSceneStreamChange> streams;
    std::vector<QelConferenceSceneSlotChange> slots;
};

// A "*420" frame of one colour.
class FlatFrame
{
  public:
    FlatFrame(uint32_t width, uint32_t height, uint8_t y, uint8_t u, uint8_t v, QelTime elapsed = 0)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        EXPECT_NE(QelYuv420ImageConstruct(&image_, width, height, a, a), nullptr);
        auto fill = [](uint8_t* p, int32_t pitch, uint32_t w, uint32_t h, uint8_t value)
        {
            // Row by row, because the pitch may be larger than the width.
            for (uint32_t row = 0; row < h; ++row)
                std::memset(p + row * pitch, value, w);
        };
        fill(QelYuv420ImageGetStartPixelY(&image_), QelYuv420ImageGetPitchY(&image_), width, height,
             y);
        // The chroma planes have half the width and height, rounded down, so frames should have
        // even sizes for the fill to reach every chroma sample.
        fill(QelYuv420ImageGetStartPixelU(&image_), QelYuv420ImageGetPitchU(&image_), width / 2,
             height / 2, u);
        fill(QelYuv420ImageGetStartPixelV(&image_), QelYuv420ImageGetPitchV(&image_), width / 2,
             height / 2, v);
        EXPECT_NE(QelVideoFrameConstruct(&frame_, &image_, 1, 1, elapsed, 0, a), nullptr);
    }
    ~FlatFrame()
    {
        // The frame was built on the image, so it goes first.
        QelVideoFrameDestruct(&frame_);
        QelYuv420ImageDestruct(&image_);
    }
    // A copy would destruct the same image and frame a second time.
    FlatFrame(const FlatFrame&) = delete;
    FlatFrame& operator=(const FlatFrame&) = delete;
    const QelVideoFrame* get() const { return &frame_; }

  private:
    QelYuv420Image image_;
    QelVideoFrame frame_;
};

class SlabsTest : public qelui::GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before going on.
        if (IsSkipped())
            return;
        // Holds the clock still, so frames drawn through Frame do not depend on how fast the test
        // runs; Make gives real time back on request.
        QelTimeSetManualMonotonicTimeForTesting(1000000000000);
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown after a skipped SetUp too, and Make may have failed; slabs_ is
        // then not constructed and must not be destructed.
        if (made_)
        {
            // Reverse order of creation: streams, their participants, then the slabs that own the
            // scene, and last the window they drew into.
            for (QelConferenceSceneStream* s : streams_)
                QelConferenceSceneStreamDestroy(s);
            for (QelConferenceSceneParticipant* p : participants_)
                QelConferenceSceneParticipantDestroy(p);
            QelSlabsDestruct(&slabs_);
        }
        if (window_)
            QelWindowDestruct(window_.get());
        window_.reset();
        streams_.clear();
        participants_.clear();
        made_ = false;
        QelTimeClearManualMonotonicTimeForTesting();
        GlTest::TearDown();
    }

    // Off screen with read-back, or drawing into the window when one is given.
    bool Make(uint32_t width, uint32_t height, bool realTime = false, QelWindow* window = nullptr)
    {
        // Wanted by tests that start the scene's own thread, which would otherwise run against a
        // clock that stands still.
        if (realTime)
            QelTimeClearManualMonotonicTimeForTesting();
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesSetOffScreen(&p, window == nullptr);
        // Four bytes per pixel, 921600 for 640x360. The slabs get a pointer to this buffer, so it
        // is sized before they are constructed and must not be resized while they live.
        pixels_.assign(size_t{width} * height * 4, 0);
        const QelSlabsReadBack readBack = {pixels_.data(), static_cast<uint32_t>(pixels_.size()),
                                           this, OnReadBack};
        // With a window there is no read-back, so pixels_ stays zero and Pixel tells nothing.
        made_ = QelSlabsConstruct(&slabs_, window, width, height, &p, window ? nullptr : &readBack,
                                  this, QelMallocAllocatorGet()) != nullptr;
        if (made_)
        {
            QelConferenceSceneRegisterStreamParametersCallback(Scene(), OnReport);
            QelConferenceSceneSetMaxSlots(Scene(), 32);
        }
        return made_;
    }

    // A shown native window on the test's X server, as the renderer makes
    // its conference window; it goes after the slabs.
    QelWindow* OpenWindow(int32_t width, int32_t height)
    {
        QelWindowPlatformInitialize(&kQelWindowXlibOps);
        window_ = std::make_unique<QelWindow>();
        if (!QelWindowConstruct(window_.get(), "Conference", width, height, nullptr, nullptr,
                                QelMallocAllocatorGet()))
        {
            // Dropped at once, so that TearDown does not destruct a window that was never
            // constructed.
            window_.reset();
            return nullptr;
        }
        QelWindowShow(window_.get());
        return window_.get();
    }

    QelConferenceScene* Scene() { return QelSlabsGetConferenceScene(&slabs_); }

    QelConferenceSceneParticipant* Participant(const char* name)
    {
        // Remembered for TearDown, which destroys it; tests must not destroy it themselves.
        participants_.push_back(QelConferenceSceneCreateParticipant(Scene(), name, nullptr));
        return participants_.back();
    }
    QelConferenceSceneStream* Stream(QelConferenceSceneParticipant* p, uint32_t type, bool remote,
                                     bool dynamic = false)
    {
        streams_.push_back(
            QelConferenceSceneParticipantCreateStream(p, "", type, remote, dynamic, nullptr));
        return streams_.back();
    }
    // One participant and stream each; the participants ranked in this order.
    std::vector<QelConferenceSceneStream*> Streams(size_t n, uint32_t type, bool remote)
    {
        std::vector<QelConferenceSceneStream*> out;
        std::vector<QelConferenceSceneParticipant*> ps;
        for (size_t i = 0; i < n; ++i)
        {
            ps.push_back(Participant("p"));
            out.push_back(Stream(ps.back(), type, remote));
        }
        // Each call passes only its own participants, and with n = 0 it still passes an empty
        // list.
        QelConferenceSceneSetPreference(Scene(), ps.data(), static_cast<uint32_t>(ps.size()));
        return out;
    }

    // One frame on this thread; the reports it produced.
    Report Frame()
    {
        {
            // The lock is released before rendering, because OnReport takes the same mutex on this
            // thread during the render and would deadlock.
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.clear();
        }
        QelConferenceSceneRender(Scene());
        std::lock_guard<std::mutex> lock(mutex_);
        Report all;
        // A frame may report more than once, so everything it reported is joined in order.
        for (const Report& r : reports_)
        {
            all.streams.insert(all.streams.end(), r.streams.begin(), r.streams.end());
            all.slots.insert(all.slots.end(), r.slots.begin(), r.slots.end());
        }
        return all;
    }

    // RGB of the last read-back at (x, y) from the top left.
    std::array<uint8_t, 3> Pixel(int32_t x, int32_t y) const
    {
        // Rows are stored bottom up and pixels as blue, green, red: in a scene 360 high, y = 0 is
        // row 359. x and y are not checked against the size.
        const uint8_t* p = &pixels_[(size_t(slabs_.height - 1 - y) * slabs_.width + x) * 4];
        return {p[2], p[1], p[0]};
    }

    // Called before OnReport takes mutex_, so an override may block or call into the scene. The
    // report is not yet stored or counted at that point.
    virtual void OnReportSeen(const Report&) {}

    static uint32_t OnReport(QelConferenceScene*, const QelConferenceSceneStreamChange* streams,
                             uint32_t streamCount, const QelConferenceSceneSlotChange* slots,
                             uint32_t slotCount, void* data)
    {
        auto* t = static_cast<SlabsTest*>(data);
        Report r{{streams, streams + streamCount}, {slots, slots + slotCount}};
        t->OnReportSeen(r);
        std::lock_guard<std::mutex> lock(t->mutex_);
        t->reports_.push_back(r);
        t->reportCount_ += 1;
        return 0;
    }
    // Nothing to do, since tests read pixels_ directly once the frame is done.
    static void OnReadBack(QelScene*, const void*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {}

    std::unique_ptr<QelWindow> window_;
    QelSlabs slabs_;
    bool made_ = false;
    std::vector<uint8_t> pixels_;
    std::vector<QelConferenceSceneParticipant*> participants_;
    std::vector<QelConferenceSceneStream*> streams_;
    // Guards reports_ and reportCount_, which a running scene thread changes while the test reads
    // them.
    std::mutex mutex_;
    std::vector<Report> reports_;
    // Counts over the fixture's whole life: neither Frame nor TearDown sets it back.
    size_t reportCount_ = 0;
};

} // namespace qelslabs
