// OpenGL contexts: version texts, the extension test, real contexts on Mesa
// (software rendering under Xvfb, with the version and extensions it reports
// overridden to reach the older paths) and the stub's scripted failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "QelGlTestFixture.h"
#include "QelOpenGlContext.h"
#include "QelUiTestSupport.h"
#include "SDK/Qel/Os/QelAllocator.h"

// Mesa's software driver and LLVM keep per-screen memory until the process
// ends.
extern "C" const char* __lsan_default_suppressions()
{
    // LeakSanitizer looks this hook up by its unmangled name, hence the extern "C". Each
    // newline-separated entry drops the leaks whose allocation stack has a frame matching that
    // text in its module, function or source name.
    return "leak:swrast_dri.so\nleak:libLLVM\nleak:libgallium\nleak:libGLX_mesa\n";
}

namespace qelui
{
namespace
{

TEST(OpenGlVersion, ParsesTheVersionTextsDriversReport)
{
    struct Case
    {
        const char* text;
        uint32_t major, minor, release;
    };
    // Each component is a whole number: "1.20" has minor 20, not 2. A missing release reads as 0,
    // text after the numbers is ignored, and an empty or NULL text gives 0.0.0.
    const Case cases[] = {
        {"4.5 (Compatibility Profile) Mesa 22.3.6", 4, 5, 0},
        {"1.4.0", 1, 4, 0},
        {"2.1 Mesa 22.3.6", 2, 1, 0},
        {"3.3.1 NVIDIA 535.1", 3, 3, 1},
        {"1.20", 1, 20, 0},
        {"", 0, 0, 0},
        {nullptr, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        // Left uninitialised, so the zeros expected for "" and NULL have to be written by the
        // constructor itself.
        QelOpenGlVersion v;
        QelOpenGlVersionConstructFromString(&v, c.text);
        EXPECT_EQ(QelOpenGlVersionGetMajor(&v), c.major) << (c.text ? c.text : "NULL");
        EXPECT_EQ(QelOpenGlVersionGetMinor(&v), c.minor) << (c.text ? c.text : "NULL");
        EXPECT_EQ(QelOpenGlVersionGetRelease(&v), c.release) << (c.text ? c.text : "NULL");
    }
    // The major number decides before the minor: 2.1 supports 1.9 although 9 is greater than 1,
    // and does not support 3.0 although 0 is less than 1.
    QelOpenGlVersion v{2, 1, 0};
    EXPECT_TRUE(QelOpenGlVersionSupports(&v, 2, 0));
    EXPECT_TRUE(QelOpenGlVersionSupports(&v, 2, 1));
    EXPECT_FALSE(QelOpenGlVersionSupports(&v, 2, 2));
    EXPECT_TRUE(QelOpenGlVersionSupports(&v, 1, 9));
    EXPECT_FALSE(QelOpenGlVersionSupports(&v, 3, 0));
}

TEST(OpenGlContextExtensions, MatchOnlyWholeWords)
{
    struct Case
    {
        const char* extensions;
        bool has;
    };
    // A match needs a space or an end of the text on both sides. The sixth case has a false hit
    // (followed by _sRGB) ahead of the real name, so the search must go on after rejecting a
    // candidate instead of giving up at the first one.
    const Case cases[] = {
        {"GL_ARB_framebuffer_objectX", false},
        {"GL_EXT_texture GL_ARB_framebuffer_object", true},
        {"GL_ARB_framebuffer_object GL_EXT_texture", true},
        {"GL_ARB_framebuffer_object", true},
        {"XGL_ARB_framebuffer_object", false},
        {"GL_ARB_framebuffer_object_sRGB GL_ARB_framebuffer_object", true},
        {"GL_ARB_framebuffer_object_sRGB XGL_ARB_framebuffer_object", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        // A zeroed context with just the extension text filled in is enough for the lookup, so
        // this test needs no display and has nothing to destruct.
        QelOpenGlContext context{};
        context.extensions = c.extensions;
        EXPECT_EQ(QelOpenGlContextHasExtension(&context, "GL_ARB_framebuffer_object"), c.has)
            << c.extensions;
    }
}

// GoogleTest runs suites whose names end in DeathTest ahead of the others, before they can start
// threads that would make the child process unreliable.
TEST(OpenGlContextDeathTest, MakingAContextWithoutAPlatformContextCurrentStops)
{
    QelOpenGlContext context{};
    // The statement runs in a child process, and the pattern is searched for in what that child
    // writes to its standard error; here it is the text of the failed condition.
    EXPECT_DEATH(QelOpenGlContextMakeCurrent(&context), "c->context != NULL");
}

class OpenGlContextTest : public GlTest
{
  protected:
    // Construct fills in the defaults first, so a test states just the two sizes that choose the
    // depth and stencil buffers.
    QelOpenGlContextCapabilities Capabilities(int32_t depth, int32_t stencil)
    {
        QelOpenGlContextCapabilities c;
        QelOpenGlContextCapabilitiesConstruct(&c);
        QelOpenGlContextCapabilitiesSetDepthBits(&c, depth);
        QelOpenGlContextCapabilitiesSetStencilBits(&c, stencil);
        return c;
    }
    // A 64x48 top-level X window for a window context; NULL on failure.
    static QelNativeView MakeView()
    {
        // The Xlib operations have to be installed before a window is made. The caller owns the
        // returned view and gives it back with kQelWindowXlibOps.destroy; events sent to it are
        // dropped by the empty callback.
        QelWindowPlatformInitialize(&kQelWindowXlibOps);
        const QelNativeRect client = {0, 0, 64, 48};
        QelNativeRect frame{};
        return kQelWindowXlibOps.createTopLevel(
            "gl", &client, [](void*, const QelNativeEvent*) {}, nullptr, &frame);
    }
    QelAllocator* allocator_ = QelMallocAllocatorGet();
};

TEST_F(OpenGlContextTest, IdentifiesTheContextAndLogsWhatWasCreated)
{
    // Must exist before the context does, because the lines checked below are logged during
    // construction.
    LogCapture log("QelUi");
    QelOpenGlContext c;
    ASSERT_EQ(QelOpenGlContextConstruct(&c, nullptr, allocator_), &c);
    ASSERT_NE(c.context, nullptr);
    EXPECT_TRUE(QelOpenGlVersionSupports(QelOpenGlContextGetVersion(&c), 3, 0));
    EXPECT_GE(QelOpenGlContextGetShaderLanguageVersion(&c)->major, 1u);
    EXPECT_TRUE(QelOpenGlContextHasExtension(&c, "GL_ARB_framebuffer_object"));
    // CountEqual gets whole lines whose text is known in advance; Count gets just the fixed part
    // where the rest, such as the sample count, depends on the driver.
    EXPECT_EQ(log.CountEqual("Created OpenGL context:"), 1u);
    EXPECT_EQ(log.Count("Shading Language Version: "), 1u);
    EXPECT_EQ(log.CountEqual("Double buffered"), 1u);
    EXPECT_EQ(log.CountEqual("Color bits: Red = 8, Green = 8, Blue = 8"), 1u);
    EXPECT_EQ(log.Count("Samples = "), 1u);
    // Taken before the context is destructed, so that the last entry belongs to construction.
    // Ending in clearCurrent means a new context is not current: code that draws has to call
    // QelOpenGlContextMakeCurrent first.
    const auto calls = QelGlVirtualCalls();
    EXPECT_TRUE(Has(calls, "swapInterval 1"));
    EXPECT_EQ(calls.back(), "clearCurrent");
    QelOpenGlContextDestruct(&c);
}

TEST_F(OpenGlContextTest, AVersionOneContextHasNoShadingLanguage)
{
    // Mesa's overrides have to be in place for the first context of a process, and earlier tests
    // may already have made one here. The body therefore runs in a process of its own.
    InFreshProcess(
        [this]
        {
            GlEnvironment environment("1.4");
            LogCapture log("QelUi");
            QelOpenGlContext c;
            QelOpenGlContextConstruct(&c, nullptr, allocator_);
            ASSERT_NE(c.context, nullptr);
            EXPECT_EQ(c.version.major, 1u);
            EXPECT_EQ(c.version.minor, 4u);
            EXPECT_EQ(c.version.release, 0u);
            // Shading language versions stay at zero for a 1.x context, and the log then leaves
            // their line out instead of printing 0.0.
            EXPECT_EQ(c.shadingLanguageVersion.major, 0u);
            EXPECT_EQ(c.shadingLanguageVersion.minor, 0u);
            EXPECT_EQ(log.Count("Shading Language Version"), 0u);
            EXPECT_EQ(log.Count("Version: 1.4"), 1u);
            QelOpenGlContextDestruct(&c);
        });
}

TEST_F(OpenGlContextTest, OffScreenWithoutFramebuffersIsRefused)
{
    InFreshProcess(
        [this]
        {
            // Framebuffer objects belong to the core from 3.0 on, so both a lower version and the
            // loss of the two extensions are needed to reach the refusal. A leading minus removes
            // a name from the list Mesa reports.
            GlEnvironment environment("2.1",
                                      "-GL_ARB_framebuffer_object -GL_EXT_framebuffer_object");
            LogCapture log("QelUi");
            QelOpenGlContext c;
            const auto caps = Capabilities(0, 0);
            // A refused construction returns NULL and has already destroyed its platform context,
            // as the "destroy" entry shows, so no QelOpenGlContextDestruct follows.
            EXPECT_EQ(QelOpenGlContextConstructOffScreen(&c, 64, 32, &caps, allocator_), nullptr);
            EXPECT_EQ(log.CountEqual("Frame buffer not available: Version 2.1"), 1u);
            EXPECT_EQ(log.FunctionOf("Frame buffer not available"),
                      "QelOpenGlContextAttachFrameBuffer");
            EXPECT_TRUE(Has(QelGlVirtualCalls(), "destroy"));
        });
}

TEST_F(OpenGlContextTest, OffScreenBuffersFollowTheCapabilities)
{
    struct Case
    {
        int32_t depth, stencil;
        std::vector<std::string> storage; // what the framebuffer is made of
    };
    // Any request for stencil gives one combined buffer: 0/8 ends up with the same storage as
    // 24/8. Depth alone gets a different format, and 0/0 leaves the colour buffer by itself.
    const Case cases[] = {
        {24, 8, {"RenderbufferStorage 0x1908 64x32", "RenderbufferStorage 0x88f0 64x32"}},
        {0, 8, {"RenderbufferStorage 0x1908 64x32", "RenderbufferStorage 0x88f0 64x32"}},
        {24, 0, {"RenderbufferStorage 0x1908 64x32", "RenderbufferStorage 0x81a6 64x32"}},
        {0, 0, {"RenderbufferStorage 0x1908 64x32"}},
    };
    for (const Case& k : cases)
    {
        LogCapture log("QelUi");
        // The record runs on across contexts; without clearing it, the storage lines of the
        // previous case would be counted for this one.
        QelGlVirtualClearCalls();
        QelOpenGlContext c;
        const auto caps = Capabilities(k.depth, k.stencil);
        ASSERT_EQ(QelOpenGlContextConstructOffScreen(&c, 64, 32, &caps, allocator_), &c);
        EXPECT_EQ(c.samples, 1);
        std::vector<std::string> storage;
        for (const std::string& line : QelGlVirtualCalls())
        {
            if (line.rfind("RenderbufferStorage", 0) == 0)
                storage.push_back(line);
        }
        EXPECT_EQ(storage, k.storage) << k.depth << "/" << k.stencil;
        const auto calls = QelGlVirtualCalls();
        // The combined buffer and the depth-only buffer go to different attachment points, and at
        // most one of the two is used. With neither depth nor stencil, both calls must be absent.
        EXPECT_EQ(Has(calls, "FramebufferRenderbuffer 0x821a"), k.stencil != 0);
        EXPECT_EQ(Has(calls, "FramebufferRenderbuffer 0x8d00"), k.stencil == 0 && k.depth != 0);
        // The framebuffer stays bound: drawing reaches it.
        QelOpenGlContextMakeCurrent(&c);
        const QelGlApi* gl = QelGlGetApi();
        gl->ClearColor(1.0f, 0.0f, 0.0f, 1.0f);
        gl->Clear(GL_COLOR_BUFFER_BIT);
        const auto pixels = ReadRgba(64, 32);
        // Index (31 * 64 + 63) * 4 = 8188 is the last of the 2048 pixels, in the corner opposite
        // the first one, so the clear must have reached the full 64x32 size.
        EXPECT_EQ(pixels[(31 * 64 + 63) * 4], 255);
        EXPECT_EQ(pixels[(31 * 64 + 63) * 4 + 1], 0);
        // The context is released from the thread before it is destructed; the other tests here
        // keep the same order.
        QelOpenGlContextClearCurrent(&c);
        QelOpenGlContextDestruct(&c);
    }
}

TEST_F(OpenGlContextTest, AnIncompleteFramebufferIsReportedAndRefused)
{
    struct Case
    {
        GLenum status;
        const char* text;
    };
    // The first three statuses have a text of their own; the last one stands for those without,
    // which fall back to "unknown error".
    const Case cases[] = {
        {GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT, "bad attachment"},
        {GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT, "no attachments"},
        {GL_FRAMEBUFFER_UNSUPPORTED, "unsupported combination of formats"},
        {GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER, "unknown error"},
    };
    for (const Case& k : cases)
    {
        LogCapture log("QelUi");
        // Scripted before construction, because the status is queried while the framebuffer is
        // being attached. The stub then answers in place of Mesa, which would report this
        // framebuffer as complete.
        QelGlVirtualSetFramebufferStatus(k.status);
        QelOpenGlContext c;
        const auto caps = Capabilities(0, 0);
        EXPECT_EQ(QelOpenGlContextConstructOffScreen(&c, 16, 16, &caps, allocator_), nullptr);
        EXPECT_EQ(
            log.CountEqual(std::string("Failed to make complete framebuffer object: ") + k.text),
            1u)
            << k.text;
        EXPECT_EQ(log.FunctionOf("Failed to make complete"), "QelOpenGlContextAttachFrameBuffer");
    }
}

TEST_F(OpenGlContextTest, ShaderAndLinkFailuresLogTheDriversText)
{
    QelOpenGlContext c;
    const auto caps = Capabilities(0, 0);
    ASSERT_EQ(QelOpenGlContextConstructOffScreen(&c, 16, 16, &caps, allocator_), &c);
    QelOpenGlContextMakeCurrent(&c);
    // Starts after the context is made, so the counts below cover shader and link messages alone.
    LogCapture log("QelUi");
    GLuint broken = 0;
    // The statement lacks its semicolon, which gives the driver a syntax error to report. "syntax
    // error" is the driver's wording and shows that its text reaches the log behind our own
    // prefix.
    EXPECT_FALSE(QelOpenGlContextBuildShader(&c, &broken, GL_FRAGMENT_SHADER,
                                             "void main() { gl_FragColor = vec4(1.0) }\n"));
    EXPECT_NE(broken, 0u); // left for the caller
    EXPECT_EQ(log.Count("Error loading shader: "), 1u);
    EXPECT_EQ(log.Count("syntax error"), 1u);

    // Each shader compiles; the pair does not link (a varying read but never
    // written).
    GLuint vertex = 0, fragment = 0;
    // OpenGL joins the pieces of a source in order, so the declaration in the first piece is
    // visible to the main function in the second.
    const char* parts[] = {"attribute vec4 p;\n", "void main() { gl_Position = p; }\n"};
    ASSERT_TRUE(QelOpenGlContextBuildShaderEx(&c, &vertex, GL_VERTEX_SHADER, parts, 2));
    ASSERT_TRUE(QelOpenGlContextBuildShader(
        &c, &fragment, GL_FRAGMENT_SHADER,
        "varying vec4 missing;\nvoid main() { gl_FragColor = missing; }\n"));
    const GLuint program = QelOpenGlContextCreateProgram(&c);
    QelOpenGlContextAttachShader(&c, program, vertex);
    QelOpenGlContextAttachShader(&c, program, fragment);
    EXPECT_FALSE(QelOpenGlContextLinkProgramAndCheck(&c, program));
    EXPECT_EQ(log.Count("Error linking program: "), 1u);
    // The linker names the offending varying, which shows that the program's own log was passed
    // on.
    EXPECT_EQ(log.Count("missing"), 1u);
    QelOpenGlContextClearCurrent(&c);
    QelOpenGlContextDestruct(&c);
}

TEST_F(OpenGlContextTest, TheStubAnswersWhatMesaWillNot)
{
    QelOpenGlContext c;
    QelOpenGlContextConstruct(&c, nullptr, allocator_);
    QelOpenGlContextMakeCurrent(&c);
    const QelGlApi* gl = QelGlGetApi();
    GLint units = 0;
    gl->GetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
    // More than two units to begin with, so that the 2 read below can come from the stub alone.
    EXPECT_GT(units, 2);
    QelGlVirtualSetTextureUnits(2);
    gl->GetIntegerv(GL_MAX_TEXTURE_UNITS, &units);
    EXPECT_EQ(units, 2);
    QelGlVirtualInjectError(GL_OUT_OF_MEMORY);
    // Like OpenGL's own error flag, an injected error is handed out once and reading it clears it:
    // the second call finds none.
    EXPECT_EQ(gl->GetError(), static_cast<GLenum>(GL_OUT_OF_MEMORY));
    EXPECT_EQ(gl->GetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_STREQ(QelGlPlatformGetOps()->errorString(GL_OUT_OF_MEMORY), "out of memory");
    QelOpenGlContextClearCurrent(&c);
    QelOpenGlContextDestruct(&c);
}

TEST_F(OpenGlContextTest, AWindowContextAttachesItsViewOnTheFirstSwap)
{
    QelNativeView view = MakeView();
    ASSERT_NE(view, nullptr);
    QelOpenGlContext c;
    // Construction takes the view but does not attach it; viewAttached stays 0 until the first
    // swap, and the second swap must not attach it again.
    QelOpenGlContextConstruct(&c, &view, allocator_);
    ASSERT_NE(c.context, nullptr);
    EXPECT_EQ(c.viewAttached, 0);
    QelOpenGlContextMakeCurrent(&c);
    QelOpenGlContextUpdate(&c);
    QelGlGetApi()->Clear(GL_COLOR_BUFFER_BIT);
    EXPECT_TRUE(QelOpenGlContextSwapBuffers(&c));
    EXPECT_EQ(c.viewAttached, 1);
    QelOpenGlContextSwapBuffers(&c);
    QelOpenGlContextClearCurrent(&c);
    const auto calls = QelGlVirtualCalls();
    EXPECT_EQ(CountPrefix(calls, "attachView"), 1u);
    EXPECT_EQ(CountPrefix(calls, "swap"), 3u); // swapInterval and two swaps
    QelOpenGlContextDestruct(&c);
    // The window goes last, after the context that draws into it has been destructed.
    kQelWindowXlibOps.destroy(view);
}

// A window's context keeps eight bits of alpha, so that the BGRA read-back
// of what it draws is a plain copy; blending over it leaves the picture
// opaque.
TEST_F(OpenGlContextTest, AWindowContextKeepsAnOpaqueAlphaChannelUnderBlending)
{
    QelNativeView view = MakeView();
    ASSERT_NE(view, nullptr);
    QelOpenGlContext c;
    QelOpenGlContextConstruct(&c, &view, allocator_);
    ASSERT_NE(c.context, nullptr);
    QelOpenGlContextMakeCurrent(&c);
    QelOpenGlContextUpdate(&c);
    EXPECT_TRUE(QelOpenGlContextSwapBuffers(&c)); // the view is drawn into from here on
    const QelGlApi* gl = QelGlGetApi();
    GLint alphaBits = 0;
    gl->GetIntegerv(GL_ALPHA_BITS, &alphaBits);
    EXPECT_EQ(alphaBits, 8);
    gl->Viewport(0, 0, 64, 48);
    // With both matrices at identity, the rectangle from -1 to 1 drawn below covers the whole
    // viewport.
    gl->MatrixMode(GL_PROJECTION);
    gl->LoadIdentity();
    gl->MatrixMode(GL_MODELVIEW);
    gl->LoadIdentity();
    gl->ClearColor(0.0f, 0.0f, 1.0f, 1.0f);
    gl->Clear(GL_COLOR_BUFFER_BIT);
    gl->Enable(GL_BLEND);
    // Alpha 64 of 255 leaves blue at 255 * (1 - 64/255) = 191 and adds 64 of red. Alpha must be
    // blended as 64 + 191 = 255; weighting the source alpha by itself, as for the colours, would
    // give about 16 + 191 = 207 and a translucent window.
    QelOpenGlContextBlendOver();
    gl->Color4ub(255, 0, 0, 64); // a quarter-opaque red over the whole view
    gl->Rectf(-1.0f, -1.0f, 1.0f, 1.0f);
    gl->Disable(GL_BLEND);
    // Nothing has been swapped since the drawing, so the result is still in the back buffer.
    gl->ReadBuffer(GL_BACK);
    uint8_t bgra[4] = {};
    gl->ReadPixels(32, 24, 1, 1, GL_BGRA, GL_UNSIGNED_BYTE, bgra);
    EXPECT_NEAR(bgra[0], 191, 1); // blue, three quarters
    EXPECT_EQ(bgra[1], 0);
    EXPECT_NEAR(bgra[2], 64, 1);
    EXPECT_EQ(bgra[3], 255);
    QelOpenGlContextClearCurrent(&c);
    QelOpenGlContextDestruct(&c);
    kQelWindowXlibOps.destroy(view);
}

// Mesa's software rasterizer draws on the drawing thread itself: the layer
// asks it for no threads of its own before main, unless the environment
// already says how many.
TEST_F(OpenGlContextTest, MesasRasterizerStartsNoThreadsOfItsOwn)
{
    const char* asked = std::getenv("LP_NUM_THREADS");
    ASSERT_NE(asked, nullptr);
    if (std::string(asked) != "0")
        GTEST_SKIP() << "LP_NUM_THREADS=" << asked << " was set by the environment";
    QelOpenGlContext c;
    ASSERT_EQ(QelOpenGlContextConstruct(&c, nullptr, allocator_), &c);
    QelOpenGlContextMakeCurrent(&c);
    const QelGlApi* gl = QelGlGetApi();
    gl->Clear(GL_COLOR_BUFFER_BIT);
    // Waits until the clear has really been carried out, so that worker threads, if the rasterizer
    // used them, would exist by the time they are counted.
    gl->Finish();
    int rasterizers = 0;
    std::error_code error;
    // Linux lists one directory per thread here, and its comm file holds the thread's name. With
    // the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // Adds 1 when the name could be read and begins with "llvmpipe"; a thread that ended in
        // the meantime fails the read and adds 0.
        rasterizers += std::getline(comm, name) && name.rfind("llvmpipe", 0) == 0;
    }
    EXPECT_EQ(rasterizers, 0);
    QelOpenGlContextClearCurrent(&c);
    QelOpenGlContextDestruct(&c);
}

} // namespace
} // namespace qelui
