// The glyph cache: display lists or buffers by version, measurement with a
// small font file of known metrics, a glyph that fails to load, and text
// drawn through both scene kinds against FreeType's rendering of the same
// DejaVu Sans string.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "QelGlTestFixture.h"
#include "QelSmallFontTestSupport.h"
#include "QelOpenGlFont.h"
#include "QelOpenGlScene.h"
#include "QelUiTestSupport.h"
#include "QelSceneTesting.h"

namespace qelui
{
namespace
{

class OpenGlFontTest : public GlTest
{
  protected:
    void SetUp() override
    {
        GlTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        QelOpenGlContextCapabilities caps;
        QelOpenGlContextCapabilitiesConstruct(&caps);
        ASSERT_EQ(
            QelOpenGlContextConstructOffScreen(&context_, 64, 64, &caps, QelMallocAllocatorGet()),
            &context_);
        made_ = true;
        QelOpenGlContextMakeCurrent(&context_);
    }
    void TearDown() override
    {
        if (smallOpen_)
        {
            QelOpenGlFontDestruct(&smallCache_);
            QelFontDestruct(&smallFont_);
            std::remove(smallPath_.c_str());
        }
        if (made_)
        {
            QelOpenGlContextClearCurrent(&context_);
            QelOpenGlContextDestruct(&context_);
        }
        GlTest::TearDown();
    }
    // The small font file and its glyph cache on the fixture's context.
    bool OpenSmallFont()
    {
        smallPath_ = WriteSmallFont();
        if (!QelFontConstruct(&smallFont_, smallPath_.c_str(), 0, QelMallocAllocatorGet()))
            return false;
        if (!QelOpenGlFontConstruct(&smallCache_, &context_, &smallFont_, QelMallocAllocatorGet()))
        {
            QelFontDestruct(&smallFont_);
            return false;
        }
        smallOpen_ = true;
        return true;
    }
    QelOpenGlContext context_{};
    bool made_ = false;
    std::string smallPath_;
    QelFont smallFont_;
    QelOpenGlFont smallCache_;
    bool smallOpen_ = false;
};

// Without the fixture's context: the overrides must meet the process's first
// context.
class OpenGlFontVersionTest : public GlTest
{
};

TEST_F(OpenGlFontVersionTest, TheVersionChoosesDisplayListsOrBuffers)
{
    struct Case
    {
        const char* version;
        bool lists;
    };
    for (const Case& k : {Case{"1.4", true}, Case{"1.5", false}, Case{"2.1", false}})
        InFreshProcess(
            [k]
            {
                GlEnvironment environment(k.version);
                QelOpenGlContext c;
                QelOpenGlContextConstruct(&c, nullptr, QelMallocAllocatorGet());
                QelOpenGlContextMakeCurrent(&c);
                QelOpenGlFont cache;
                ASSERT_EQ(QelOpenGlFontConstruct(&cache, &c, nullptr, QelMallocAllocatorGet()),
                          &cache);
                EXPECT_EQ(cache.displayListMode, k.lists) << k.version;
                const QelOpenGlCharacter* a = QelOpenGlFontGetCharacter(&cache, 'A');
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->displayList != 0, k.lists) << k.version;
                EXPECT_EQ(a->vertexBuffer != 0, !k.lists) << k.version;
                EXPECT_EQ(QelOpenGlFontGetCharacter(&cache, 'A'), a); // cached
                const QelOpenGlCharacter* space = QelOpenGlFontGetCharacter(&cache, ' ');
                ASSERT_NE(space, nullptr);
                EXPECT_EQ(space->vertexBuffer, 0u);
                EXPECT_GT(space->metrics->advance, 0.0f);
                QelOpenGlFontDestruct(&cache);
                QelOpenGlContextClearCurrent(&c);
                QelOpenGlContextDestruct(&c);
            });
}

TEST_F(OpenGlFontTest, MeasuringAddsBoxesAndAdvancesThePen)
{
    ASSERT_TRUE(OpenSmallFont());
    QelOpenGlFont& cache = smallCache_;
    QelTextRectangle r;
    QelTextRectangleConstruct(&r);
    EXPECT_EQ(r.empty, 1);
    QelTextRectangleAddText(&r, &cache, "AB");
    EXPECT_EQ(r.empty, 0);
    EXPECT_NEAR(QelTextRectangleGetOriginX(&r), 1.02, 1e-3);
    EXPECT_EQ(QelTextRectangleGetOriginY(&r), 0.0);
    EXPECT_NEAR(QelTextRectangleGetXPosition(&r), 0.0, 1e-3);
    EXPECT_NEAR(QelTextRectangleGetYPosition(&r), -0.1, 1e-3);
    EXPECT_NEAR(QelTextRectangleGetWidth(&r), 0.52 + 0.45, 1e-3);
    EXPECT_NEAR(QelTextRectangleGetHeight(&r), 0.82, 1e-3);

    // A space extends the box by a point at the pen and moves the pen on.
    QelTextRectangleClear(&r);
    const uint16_t spaceFirst[] = {' ', 'A', 0};
    QelTextRectangleAddTextWide(&r, &cache, spaceFirst);
    EXPECT_NEAR(QelTextRectangleGetOriginX(&r), 0.25 + 0.52, 1e-3);
    EXPECT_NEAR(QelTextRectangleGetXPosition(&r), 0.0, 1e-3);
    EXPECT_NEAR(QelTextRectangleGetWidth(&r), 0.25 + 0.5, 1e-3);

    // Drawing a space moves the pen only.
    const QelGlApi* gl = QelGlGetApi();
    gl->MatrixMode(GL_MODELVIEW);
    gl->LoadIdentity();
    QelOpenGlFontDrawString(&cache, "  ");
    GLfloat m[16];
    gl->GetFloatv(GL_MODELVIEW_MATRIX, m);
    EXPECT_NEAR(m[12], 0.5, 1e-3);
}

// A glyph whose outline cannot be read yields no character, and the next
// request builds it again (the font then gives it without triangles).
TEST_F(OpenGlFontTest, AGlyphThatFailedIsBuiltAgainOnTheNextRequest)
{
    ASSERT_TRUE(OpenSmallFont());
    QelOpenGlFont& cache = smallCache_;
    LogCapture log("QelUi");
    const std::string error = "Error reading font file: " + smallPath_;
    QelTextRectangle r;
    QelTextRectangleConstruct(&r);
    QelTextRectangleAddText(&r, &cache, "CA"); // C is skipped
    EXPECT_NEAR(QelTextRectangleGetOriginX(&r), 0.52, 1e-3);
    EXPECT_EQ(log.CountEqual(error), 1u);
    const QelOpenGlCharacter* c = QelOpenGlFontGetCharacter(&cache, 'C');
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->outlineByteCount, 0u);
    EXPECT_EQ(c->vertexBuffer, 0u);
    EXPECT_NEAR(c->metrics->advance, 0.4, 1e-3);
    EXPECT_EQ(QelOpenGlFontGetCharacter(&cache, 'C'), c);
    EXPECT_EQ(log.CountEqual(error), 1u);
}

// The mask of the text as FreeType renders DejaVu Sans, unhinted, at em
// pixels per em, from the pen at (penX, baseline) counted from the
// bottom-left corner. The built-in glyphs are DejaVu's in em units, so the
// sizes agree; only the space is our own, narrower than DejaVu's, and the
// pen moves by spaceAdvance (em) over it.
std::vector<uint8_t> FreeTypeMask(const char* text, double spaceAdvance, int em, int width,
                                  int height, int penX, int baseline)
{
    std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
    FT_Library library;
    FT_Face face;
    if (FT_Init_FreeType(&library) != 0)
        return {};
    if (FT_New_Face(library, QEL_DEJAVU_SANS, 0, &face) != 0)
    {
        FT_Done_FreeType(library);
        return {};
    }
    FT_Set_Char_Size(face, 0, em * 64, 72, 72);
    double pen = penX;
    for (const char* p = text; *p; ++p)
    {
        FT_Vector offset{static_cast<FT_Pos>((pen - static_cast<int>(pen)) * 64), 0};
        FT_Set_Transform(face, nullptr, &offset);
        if (FT_Load_Char(face, static_cast<FT_ULong>(*p), FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0)
            continue;
        const FT_GlyphSlot g = face->glyph;
        for (unsigned row = 0; row < g->bitmap.rows; ++row)
            for (unsigned col = 0; col < g->bitmap.width; ++col)
            {
                const int x = static_cast<int>(pen) + g->bitmap_left + static_cast<int>(col);
                const int yTop =
                    (height - 1 - baseline) - g->bitmap_top + 1 + static_cast<int>(row);
                if (x >= 0 && x < width && yTop >= 0 && yTop < height &&
                    g->bitmap.buffer[row * g->bitmap.pitch + col] >= 128)
                    mask[static_cast<size_t>(yTop) * width + x] = 1;
            }
        pen += *p == ' ' ? spaceAdvance * em : g->linearHoriAdvance / 65536.0;
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    return mask;
}

// Both scene kinds draw the same string; the shader kind through its own
// matrix stack, the fixed-function kind through OpenGL's.
TEST_F(OpenGlFontTest, DrawnTextOverlapsFreeTypesRendering)
{
    const int width = 320, height = 64, em = 48, penX = 8, baseline = 16;
    QelFont font;
    ASSERT_NE(QelFontConstruct(&font, nullptr, 0, QelMallocAllocatorGet()), nullptr);
    const auto expected = FreeTypeMask("Hello Qel", QelFontGetGlyphMetrics(&font, ' ').advance, em,
                                       width, height, penX, baseline);
    ASSERT_FALSE(expected.empty());
    for (const QelOpenGlSceneOps* table : {&kQelOpenGlSceneV2Ops, &kQelOpenGlSceneV1Ops})
    {
        const char* kind = table == &kQelOpenGlSceneV2Ops ? "2.0" : "1.1";
        QelScene* scene = QelSceneCreateViewForTesting(width, height);
        QelSceneRendererProperties props;
        QelSceneRendererPropertiesConstruct(&props);
        QelSceneRendererPropertiesSetOffScreen(&props, true);
        QelOpenGlScene2 storage; // room for either kind
        QelOpenGlScene* b = QelOpenGlSceneConstruct(&storage.base, table, 1, 1, scene, nullptr,
                                                    width, height, &props, QelMallocAllocatorGet());
        ASSERT_NE(b, nullptr) << kind;
        QelOpenGlContextMakeCurrent(&b->context);
        const QelGlApi* gl = QelGlGetApi();
        gl->Viewport(0, 0, width, height);
        gl->ClearColor(0, 0, 0, 1);
        gl->Clear(GL_COLOR_BUFFER_BIT);
        ASSERT_TRUE(b->ops->InitContext(b)) << kind;
        b->ops->InitFrame(b);
        QelOpenGlFont* cache = QelOpenGlSceneGetFont_(b, &font);
        ASSERT_NE(cache, nullptr);
        EXPECT_EQ(QelOpenGlSceneGetFont_(b, &font), cache); // one entry per font
        const uint8_t white[3] = {255, 255, 255};
        b->ops->SetColorAndAlpha(b, white, 255);
        b->ops->PushMatrix(b);
        b->ops->Translate(b, penX - width / 2.0, baseline - height / 2.0, 0);
        b->ops->Scale(b, em, em, 1);
        const uint16_t text[] = {'H', 'e', 'l', 'l', 'o', ' ', 'Q', 'e', 'l', 0};
        b->ops->DrawText(b, text, cache);
        b->ops->PopMatrix(b);
        const auto pixels = ReadRgba(width, height);
        size_t both = 0, either = 0;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            const bool drawn = pixels[i * 4] >= 128;
            both += drawn && expected[i];
            either += drawn || expected[i];
        }
        ASSERT_GT(either, 0u);
        EXPECT_GE(static_cast<double>(both) / either, 0.85)
            << kind << ": " << both << " of " << either;
        QelOpenGlContextClearCurrent(&b->context);
        QelOpenGlSceneDestruct(b);
        QelSceneDestroyViewForTesting(scene);
    }
    QelFontDestruct(&font);
}

} // namespace
} // namespace qelui
