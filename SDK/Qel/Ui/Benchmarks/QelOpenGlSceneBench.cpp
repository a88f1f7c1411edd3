// Upload and draw of a planar YUV picture through the scene's shader kind
// against a minimal loop on the same context: three glTexSubImage2D calls
// into textures made once and one quad drawn with the same YUV program.
// Both finish the frame (glFinish), so that llvmpipe's rendering threads
// are counted; the cost is the process's CPU time, all threads included.
//
// Each iteration draws one frame of each, in alternating order, timed
// apart; the counters give the CPU time per frame of both and their ratio,
// which should stay within 1.2.
// Two pictures alternate so that every upload carries new bytes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <cstring>

#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "QelOpenGlScene.h"
#include "QelWindow.h"
#include "SDK/Qel/Ui/QelSceneTesting.h"

namespace
{

double ProcessSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

struct Picture
{
    Picture(uint32_t width, uint32_t height, int phase)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelYuv420ImageConstruct(&image, width, height, a, a);
        uint8_t* y = QelYuv420ImageGetStartPixelY(&image);
        const uint64_t pitch = QelYuv420ImageGetPitchY(&image);
        for (uint32_t row = 0; row < height; ++row)
            for (uint32_t x = 0; x < width; ++x)
                y[row * pitch + x] =
                    static_cast<uint8_t>(126 + 80 * std::sin((x + 2 * row + phase) / 80.0));
        for (uint32_t row = 0; row < height / 2; ++row)
        {
            std::memset(QelYuv420ImageGetStartPixelU(&image) +
                            row * QelYuv420ImageGetPitchU(&image),
                        100 + phase, width / 2);
            std::memset(QelYuv420ImageGetStartPixelV(&image) +
                            row * QelYuv420ImageGetPitchV(&image),
                        150 - phase, width / 2);
        }
    }
    ~Picture() { QelYuv420ImageDestruct(&image); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    QelYuv420Image image;
};

struct Quad
{
    QelShape shape;
};

void DrawFan(QelShape*, QelScene*)
{
    QelGlGetApi()->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

const QelShapePlugIn kQuadPlugIn = {nullptr, nullptr, DrawFan, nullptr, nullptr};

// Maps the quad's scene units (also its texture coordinates) onto the
// picture, its first row at the top.
QelTransformationMatrix TexMatrix(float hw, float hh, float sx, float sy)
{
    QelTransformationMatrix m;
    QelTransformationMatrixConstructIdentity(&m);
    m.m[0] = sx / (2 * hw);
    m.m[12] = hw * m.m[0];
    m.m[5] = -sy / (2 * hh);
    m.m[13] = -hh * m.m[5];
    return m;
}

// Frames of both loops on the back end's context, which is current.
void UploadAndDraw(benchmark::State& state, QelOpenGlScene* b, uint32_t width, uint32_t height)
{
    const QelGlApi* gl = QelGlGetApi();
    gl->Viewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    b->ops->InitContext(b);

    const Picture pictures[2] = {{width, height, 0}, {width, height, 20}};
    const uint32_t pitch = static_cast<uint32_t>(QelYuv420ImageGetPitchY(&pictures[0].image));
    const float hw = width / 2.0f, hh = height / 2.0f;
    const float vertices[8] = {-hw, -hh, hw, -hh, hw, hh, -hw, hh};
    const QelTransformationMatrix texMatrix =
        TexMatrix(hw, hh, static_cast<float>(width) / pitch, 1.0f);

    // The scene's frame.
    QelOpenGlSceneTexture texture;
    QelOpenGlSceneTextureConstruct(&texture, QelMallocAllocatorGet());
    Quad quad{{&kQuadPlugIn}};
    auto sceneFrame = [&](const QelYuv420Image* image)
    {
        b->ops->InitFrame(b);
        b->ops->LoadYuvTexture(b, &texture, image);
        b->ops->LoadVertexData(b, vertices, sizeof(vertices));
        b->ops->DrawTexturedShape(b, &texture, &quad.shape, &texMatrix);
        b->ops->UnloadVertexData(b);
        gl->Finish();
    };

    // The minimal loop's state, made once: three luminance textures, one
    // buffer with the quad, the scene's YUV program with its uniforms set.
    QelOpenGlScene2* ogs2 = reinterpret_cast<QelOpenGlScene2*>(b);
    GLuint planes[3];
    gl->GenTextures(3, planes);
    for (int i = 0; i < 3; ++i)
    {
        gl->ActiveTexture(GL_TEXTURE0 + i);
        gl->BindTexture(GL_TEXTURE_2D, planes[i]);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        const GLsizei w = static_cast<GLsizei>(i ? pitch / 2 : pitch);
        const GLsizei h = static_cast<GLsizei>(i ? height / 2 : height);
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, w, h, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE,
                       nullptr);
    }
    GLuint quadBuffer;
    gl->GenBuffers(1, &quadBuffer);
    gl->BindBuffer(GL_ARRAY_BUFFER, quadBuffer);
    gl->BufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
    gl->BindBuffer(GL_ARRAY_BUFFER, 0);
    QelTransformationMatrix projection;
    QelTransformationMatrixAssignOrtho(&projection, -hw, hw, -hh, hh, -10, 10);
    auto minimalFrame = [&](const QelYuv420Image* image)
    {
        gl->UseProgram(ogs2->yuv.program);
        gl->UniformMatrix4fv(ogs2->yuv.matrixStack[0], 1, GL_FALSE, projection.m);
        gl->Uniform1i(ogs2->yuv.stackIndex, 0);
        gl->UniformMatrix4fv(ogs2->yuvTexMatrix, 1, GL_FALSE, texMatrix.m);
        const uint8_t* bytes[3] = {QelYuv420ImageGetStartPixelY(image),
                                   QelYuv420ImageGetStartPixelU(image),
                                   QelYuv420ImageGetStartPixelV(image)};
        for (int i = 0; i < 3; ++i)
        {
            gl->ActiveTexture(GL_TEXTURE0 + i);
            gl->BindTexture(GL_TEXTURE_2D, planes[i]);
            gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(i ? pitch / 2 : pitch),
                              static_cast<GLsizei>(i ? height / 2 : height), GL_LUMINANCE,
                              GL_UNSIGNED_BYTE, bytes[i]);
        }
        gl->ActiveTexture(GL_TEXTURE0);
        gl->BindBuffer(GL_ARRAY_BUFFER, quadBuffer);
        for (GLuint attribute : {0u, 1u})
        {
            gl->VertexAttribPointer(attribute, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
            gl->EnableVertexAttribArray(attribute);
        }
        gl->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
        gl->Finish();
    };

    // Both paths warmed up (allocation, first upload) before timing.
    sceneFrame(&pictures[0].image);
    minimalFrame(&pictures[0].image);
    gl->UseProgram(ogs2->flat.program);
    double sceneSeconds = 0, minimalSeconds = 0;
    uint64_t frames = 0;
    for (auto _ : state)
    {
        const QelYuv420Image* image = &pictures[frames & 1].image;
        const bool sceneFirst = (frames & 2) == 0;
        for (int half = 0; half < 2; ++half)
        {
            const bool scenePart = (half == 0) == sceneFirst;
            const double start = ProcessSeconds();
            if (scenePart)
                sceneFrame(image);
            else
                minimalFrame(image);
            (scenePart ? sceneSeconds : minimalSeconds) += ProcessSeconds() - start;
            if (!scenePart)
                QelGlGetApi()->UseProgram(ogs2->flat.program); // as the scene leaves it
        }
        ++frames;
    }
    state.counters["scene_cpu_ms"] = sceneSeconds * 1e3 / frames;
    state.counters["minimal_cpu_ms"] = minimalSeconds * 1e3 / frames;
    state.counters["ratio"] = sceneSeconds / minimalSeconds;

    gl->DeleteTextures(3, planes);
    gl->DeleteBuffers(1, &quadBuffer);
    QelOpenGlSceneReleaseTexture_(b, &texture);
    QelOpenGlSceneDeleteQueuedNames_(b);
    QelOpenGlSceneTextureDestruct(&texture);
}

void BM_YuvUploadAndDraw(benchmark::State& state)
{
    const uint32_t width = static_cast<uint32_t>(state.range(0));
    const uint32_t height = static_cast<uint32_t>(state.range(1));
    static XvfbForGl xvfb;
    static const bool started = xvfb.Start();
    if (!started || !QelUiInitialize())
    {
        state.SkipWithError("no Xvfb with GLX");
        return;
    }
    QelGlPlatformInitialize(nullptr);
    QelScene* scene = QelSceneCreateViewForTesting(width, height);
    QelSceneRendererProperties props;
    QelSceneRendererPropertiesConstruct(&props);
    QelSceneRendererPropertiesSetOffScreen(&props, true);
    QelOpenGlScene2 storage;
    QelOpenGlScene* b =
        QelOpenGlSceneConstruct(&storage.base, &kQelOpenGlSceneV2Ops, 2, 0, scene, nullptr, width,
                                height, &props, QelMallocAllocatorGet());
    if (!b)
    {
        state.SkipWithError("no context");
        QelSceneDestroyViewForTesting(scene);
        QelUiUninitialize();
        return;
    }
    QelOpenGlContextMakeCurrent(&b->context);
    UploadAndDraw(state, b, width, height);
    QelOpenGlContextClearCurrent(&b->context);
    QelOpenGlSceneDestruct(b);
    QelSceneDestroyViewForTesting(scene);
    QelUiUninitialize();
}
BENCHMARK(BM_YuvUploadAndDraw)
    ->Args({640, 360})
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
