// The conference window as a user sees it: the slabs draw nine named tiles
// into a real native window on Xvfb, and ImageMagick's import reads what
// the X server shows. The screenshot is kept in the build tree
// (artefacts/ConferenceNineTiles.png) for a human look; the test checks
// that every tile shows its own frame's colour (as ffmpeg converts it)
// where the runtime's layout maker puts it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/Window/Tests/QelXvfbTestSupport.h"
#include "QelSlabsTestSupport.h"

namespace qelslabs
{
namespace
{

constexpr int32_t kWidth = 960, kHeight = 540;

TEST_F(SlabsTest, NineTilesShowInTheConferenceWindow)
{
    if (!XvfbServer::HaveProgram("import") || !XvfbServer::HaveProgram("convert"))
        GTEST_SKIP() << "ImageMagick is not installed";
    const std::vector<std::array<uint8_t, 3>> rgb = RgbFromFfmpeg();
    ASSERT_EQ(rgb.size(), 9u) << "ffmpeg converted no colours";
    QelWindow* window = OpenWindow(kWidth, kHeight);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(Make(kWidth, kHeight, false, window));
    // The map request travels on another connection than the drawing.
    usleep(100000);

    std::vector<QelConferenceSceneParticipant*> people;
    std::vector<QelConferenceSceneStream*> streams;
    std::vector<std::unique_ptr<FlatFrame>> frames;
    for (int i = 0; i < 9; ++i)
    {
        people.push_back(Participant(("Participant " + std::to_string(i + 1)).c_str()));
        streams.push_back(Stream(people.back(), QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true));
        frames.push_back(
            std::make_unique<FlatFrame>(64, 36, kColours[i].y, kColours[i].u, kColours[i].v));
    }
    QelConferenceSceneSetPreference(Scene(), people.data(), 9);
    QelSlabsEnableLabels(&slabs_, true);
    Frame();
    for (int i = 0; i < 9; ++i)
        QelConferenceSceneStreamRender(streams[i], frames[i]->get());
    Frame();
    Frame();

    const std::string artefacts = std::string(QEL_TEST_BINARY_DIR) + "/artefacts";
    const std::string png = artefacts + "/ConferenceNineTiles.png";
    ASSERT_EQ(std::system(("mkdir -p '" + artefacts + "'").c_str()), 0);
    const auto id = reinterpret_cast<uintptr_t>(window->windowId);
    ASSERT_EQ(std::system(("import -window " + std::to_string(id) + " '" + png + "'").c_str()), 0);
    const std::string shown = XvfbCommandOutput("convert '" + png + "' -depth 8 rgb:-");
    ASSERT_EQ(shown.size(), size_t(kWidth) * kHeight * 3);

    // The middle of each tile (its name label sits at the bottom edge).
    const std::vector<QelRectangle> rects = RuntimeLayout(9, kWidth, kHeight);
    for (int i = 0; i < 9; ++i)
    {
        SCOPED_TRACE(i);
        const int32_t index = getConferenceSceneLayoutIndex(streams[i]);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, 9);
        const QelRectangle& r = rects[size_t(index)];
        const int32_t x = (r.minX + r.maxX) / 2, y = (r.minY + r.maxY) / 2;
        const auto* p = reinterpret_cast<const uint8_t*>(&shown[(size_t(y) * kWidth + x) * 3]);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(p[k], rgb[size_t(i)][size_t(k)], 3) << "channel " << k;
    }
}

} // namespace
} // namespace qelslabs
