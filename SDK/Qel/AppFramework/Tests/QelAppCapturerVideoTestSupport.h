/*
 * Builds a capturer over virtual cameras and a virtual network inside whichever fixture it is
 * given as base, and takes it all down again. SetUp switches the process-wide layers to their
 * virtual versions; the helpers then make cameras, encoders, a renderer and one capturer, which
 * the fixture owns, so a test frees none of them. The capturer gets the fixture as user data, and
 * OnInfo uses that to record its reports for the test to read. TearDown releases the capturer
 * before the objects it may be using, and the framework after all of them.
 */
#pragma once
// The capturer's video tests: virtual cameras over the camera layer, a
// capturer that records its encode reports, encoder plug-in instances over
// the encoder stand-in, and for the preview's tests (on the drawing tests'
// fixture) a renderer whose preview stream is watched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Camera/QelCameraTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppCapturer.h"
#include "QelAppCapturerInternal.h"
#include "QelAppFramework.h"
#include "QelAppParticipantTestSupport.h"
#include "QelAppPreviewTestSupport.h"
#include "QelSvcEncoderTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Video/H264/PlugIn/Client/QelH264SvcEncoderPlugIn.h"

namespace qeltest
{

// Goes through the media format's own constructor, so the result compares equal to the codes held
// in formats.
inline uint32_t FourCc(const char* text)
{
    QelMediaFormat f;
    QelMediaFormatConstructFromCStr(&f, text);
    return f.code;
}

// A second in nanoseconds divided by 30, rounded down.
constexpr int64_t kInterval30 = 33333333;

// The base is a parameter so that the same helpers serve plain tests and tests that need a drawing
// fixture. Its members depend on the parameter, which is why calls such as IsSkipped go through
// this.
template <typename Base> class CapturerVideoTestOn : public Base
{
  protected:
    void SetUp() override
    {
        Base::SetUp();
        if (this->IsSkipped())
            return;
        // Chosen before the framework starts; TearDown switches it back only after the framework
        // has stopped.
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        Script({Entry("lo0", ""), Entry("lo0", "127.0.0.1")});
        QelCameraInitialize(&kQelCameraVirtualOps);
        QelCameraVirtualReset();
    }
    void TearDown() override
    {
        // A skipped SetUp returned before it touched the virtual layers, so only the base has
        // something to undo.
        if (this->IsSkipped())
        {
            Base::TearDown();
            return;
        }
        if (constructed_)
            QelAppCapturerDestruct(&capturer_);
        constructed_ = false;
        renderer_.reset(); // after the capturer, which stops its preview
        for (QelEncoder* e : encoders_)
        {
            // Each instance is stopped before it is destroyed, and by now the capturer that could
            // feed it is gone.
            e->plugIn->stop(e);
            e->plugIn->destroy(e);
        }
        for (QelVideoCapturer* camera : cameras_)
        {
            QelVideoCapturerDestruct(camera);
            std::free(camera);
        }
        if (participant_)
            QelAppParticipantDestruct(&participant_);
        QelCameraVirtualReset();
        QelCameraInitialize(nullptr);
        // Clears a clock that a test may have set by hand; it is process-wide and would otherwise
        // leak into the next test.
        QelTimeClearManualMonotonicTimeForTesting();
        QelNetworkVirtualAnswerEmptyAfter(SIZE_MAX);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
        Base::TearDown();
    }

    // The renderer that shows the preview (made on first use).
    PreviewRenderer* Renderer()
    {
        if (!renderer_)
            renderer_ = std::make_unique<PreviewRenderer>();
        return renderer_.get();
    }

    // The capturer with this budget and aspect, attached to a loopback
    // participant when asked.
    QelAppCapturer* Construct(uint32_t maxPixelRate, uint32_t aspectWidth = 16,
                              uint32_t aspectHeight = 9, bool attach = false)
    {
        if (attach)
        {
            EXPECT_EQ(ConstructLoopbackParticipant(&participant_, 0, nullptr), 0);
        }
        // The constructor returns its first argument on success, which is what the comparison
        // checks. There is one storage for the capturer, so a second call needs the first one
        // destructed.
        EXPECT_EQ(QelAppCapturerConstruct(
                      &capturer_, aspectWidth, aspectHeight, maxPixelRate, nullptr, 0, nullptr,
                      &OnInfo, attach ? &participant_ : nullptr, this, QelMallocAllocatorGet()),
                  &capturer_);
        constructed_ = true;
        return &capturer_;
    }

    // A virtual camera with these modes and its object.
    QelVideoCapturer* Camera(const char* id, const std::vector<QelCameraMode>& modes)
    {
        const QelCameraVirtualCamera cam = {id, id, "Maker", 0};
        QelCameraVirtualAdd(&cam);
        QelCameraVirtualSetModes(id, modes.data(), modes.size());
        QelAllocator* a = QelMallocAllocatorGet();
        QelString n, i, m;
        QelStringConstructCStr(&n, id, a);
        QelStringConstructCStr(&i, id, a);
        QelStringConstructCStr(&m, "Maker", a);
        // Storage of exactly the object's size, released with free after the destructor in
        // TearDown.
        auto* camera = static_cast<QelVideoCapturer*>(std::malloc(sizeof(QelVideoCapturer)));
        EXPECT_EQ(QelVideoCapturerConstruct(camera, &n, &i, &m, a), camera);
        QelStringDestruct(&n);
        QelStringDestruct(&i);
        QelStringDestruct(&m);
        cameras_.push_back(camera);
        return camera;
    }

    QelVideoCapturerInfo* Info() { return QelAppCapturerCurrentVideoSource_(&capturer_); }

    // An encoder plug-in instance over the encoder stand-in.
    QelEncoder* Encoder()
    {
        QelEncoder* e = MakeSvcVideoEncoder();
        EXPECT_NE(e, nullptr);
        // A failed instance is not kept, since TearDown calls through each stored pointer.
        if (e != nullptr)
            encoders_.push_back(e);
        return e;
    }

    static void OnInfo(QelAppCapturer*, QelAppCapturerInfo kind, const void* record, void* self)
    {
        auto* t = static_cast<CapturerVideoTestOn*>(self);
        if (kind == QEL_APP_CAPTURER_INFO_WINDOW_GONE)
            ++t->windowGoneReports;
        if (kind == QEL_APP_CAPTURER_INFO_VIDEO_ENCODE)
        {
            // Copied by value, so the entry stays valid after the callback returns. The record is
            // cast only for this kind of report.
            t->encodeReports.push_back(
                *static_cast<const QelAppCapturerVideoEncodeChangeParams*>(record));
        }
    }

    QelAppCapturer capturer_;
    bool constructed_ = false;
    QelAppParticipant* participant_ = nullptr;
    std::vector<QelVideoCapturer*> cameras_;
    std::vector<QelEncoder*> encoders_;
    std::vector<QelAppCapturerVideoEncodeChangeParams> encodeReports;
    std::atomic<int> windowGoneReports{0}; // reported on the window capturer's thread
    std::unique_ptr<PreviewRenderer> renderer_;
};

using CapturerVideoTest = CapturerVideoTestOn<::testing::Test>;

} // namespace qeltest
