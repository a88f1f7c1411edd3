#pragma once
// An off-screen slabs on Xvfb's GLX (the drawing tests' fixture), whose
// stream and slot reports are recorded, with flat-coloured test frames and
// read-back of what the scene drew.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "QelSlabs.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Ui/QelSceneTesting.h"
#include "SDK/Qel/Ui/Tests/QelGlTestFixture.h"
#include "SDK/Qel/Video/Common/QelYuv420.h"

namespace qelslabs
{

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
            for (uint32_t row = 0; row < h; ++row)
                std::memset(p + row * pitch, value, w);
        };
        fill(QelYuv420ImageGetStartPixelY(&image_), QelYuv420ImageGetPitchY(&image_), width, height,
             y);
        fill(QelYuv420ImageGetStartPixelU(&image_), QelYuv420ImageGetPitchU(&image_), width / 2,
             height / 2, u);
        fill(QelYuv420ImageGetStartPixelV(&image_), QelYuv420ImageGetPitchV(&image_), width / 2,
             height / 2, v);
        EXPECT_NE(QelVideoFrameConstruct(&frame_, &image_, 1, 1, elapsed, 0, a), nullptr);
    }
    ~FlatFrame()
    {
        QelVideoFrameDestruct(&frame_);
        QelYuv420ImageDestruct(&image_);
    }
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
        if (IsSkipped())
            return;
        QelTimeSetManualMonotonicTimeForTesting(1000000000000);
    }
    void TearDown() override
    {
        if (made_)
        {
            for (QelConferenceSceneStream* s : streams_)
                QelConferenceSceneStreamDestroy(s);
            for (QelConferenceSceneParticipant* p : participants_)
                QelConferenceSceneParticipantDestroy(p);
            QelSlabsDestruct(&slabs_);
        }
        streams_.clear();
        participants_.clear();
        made_ = false;
        QelTimeClearManualMonotonicTimeForTesting();
        GlTest::TearDown();
    }

    bool Make(uint32_t width, uint32_t height, bool realTime = false)
    {
        if (realTime)
            QelTimeClearManualMonotonicTimeForTesting();
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesSetOffScreen(&p, true);
        pixels_.assign(size_t{width} * height * 4, 0);
        const QelSlabsReadBack readBack = {pixels_.data(), static_cast<uint32_t>(pixels_.size()),
                                           this, OnReadBack};
        made_ = QelSlabsConstruct(&slabs_, nullptr, width, height, &p, &readBack, this,
                                  QelMallocAllocatorGet()) != nullptr;
        if (made_)
        {
            QelConferenceSceneRegisterStreamParametersCallback(Scene(), OnReport);
            QelConferenceSceneSetMaxSlots(Scene(), 32);
        }
        return made_;
    }

    QelConferenceScene* Scene() { return QelSlabsGetConferenceScene(&slabs_); }

    QelConferenceSceneParticipant* Participant(const char* name)
    {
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
        QelConferenceSceneSetPreference(Scene(), ps.data(), static_cast<uint32_t>(ps.size()));
        return out;
    }

    // One frame on this thread; the reports it produced.
    Report Frame()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.clear();
        }
        QelConferenceSceneRender(Scene());
        std::lock_guard<std::mutex> lock(mutex_);
        Report all;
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
        const uint8_t* p = &pixels_[(size_t(slabs_.height - 1 - y) * slabs_.width + x) * 4];
        return {p[2], p[1], p[0]};
    }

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
    static void OnReadBack(QelScene*, const void*, uint32_t, uint32_t, uint32_t, uint32_t, void*) {}

    QelSlabs slabs_;
    bool made_ = false;
    std::vector<uint8_t> pixels_;
    std::vector<QelConferenceSceneParticipant*> participants_;
    std::vector<QelConferenceSceneStream*> streams_;
    std::mutex mutex_;
    std::vector<Report> reports_;
    size_t reportCount_ = 0;
};

} // namespace qelslabs
