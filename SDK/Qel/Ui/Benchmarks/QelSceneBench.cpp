// The scene's render loop against a minimal loop, in one run: process CPU
// time per delivered frame (llvmpipe's threads included) and frames
// delivered per second, each loop paced at 30 frames per second for 3 s,
// the two interleaved twice. The scene shows one 1280 x 720 YUV screen fed
// at 30 frames per second with read-back through pixel-pack buffers on; the
// minimal loop uploads the same three planes with glTexSubImage2D, draws one
// quad with the same conversion shader and reads back the same way. Nine
// 640 x 360 screens are measured beside it. A second benchmark composes
// the scene a three-party conference shows (BM_ConferenceScene). Run under
// Xvfb (started here), ideally on two pinned cores (taskset -c 2,3);
// llvmpipe rasterizes on the drawing thread, as in the endpoint, unless
// LP_NUM_THREADS says otherwise.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Gl/Tests/QelGlTestSupport.h"
#include "QelOpenGlContext.h"
#include "QelOpenGlScene.h"
#include "QelScene.h"
#include "QelSceneTesting.h"
#include "QelSceneLabel.h"
#include "QelVideoScreen.h"
#include "QelWindow.h"

namespace
{

constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr QelTime kPeriod = 1000000000 / 30;
constexpr auto kRun = std::chrono::seconds(3);

double ProcessCpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Result
{
    double cpuMsPerFrame;
    double framesPerSecond;
};

// A smooth picture, the same for every loop.
struct Picture
{
    Picture(uint32_t w, uint32_t h)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelYuv420ImageConstruct(&image, w, h, a, a);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                QelYuv420ImageGetStartPixelY(&image)[y * QelYuv420ImageGetPitchY(&image) + x] =
                    static_cast<uint8_t>((x + y) / 8);
        for (uint32_t y = 0; y < h / 2; ++y)
        {
            std::memset(QelYuv420ImageGetStartPixelU(&image) + y * QelYuv420ImageGetPitchU(&image),
                        100, w / 2);
            std::memset(QelYuv420ImageGetStartPixelV(&image) + y * QelYuv420ImageGetPitchV(&image),
                        150, w / 2);
        }
    }
    ~Picture() { QelYuv420ImageDestruct(&image); }
    QelYuv420Image image;
};

// What the loops read back goes here, so that no read is left out.
std::atomic<uint32_t> g_sink{0};

// ---------------------------------------------------------------- the minimal loop

const char* const kVertex = "attribute vec2 p;\n"
                            "varying vec2 t;\n"
                            "uniform vec2 s;\n"
                            "void main()\n"
                            "{\n"
                            "    t = vec2(p.x * s.x, (1.0 - p.y) * s.y);\n"
                            "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
                            "}\n";
const char* const kFragment = "uniform sampler2D textureY;\n"
                              "uniform sampler2D textureU;\n"
                              "uniform sampler2D textureV;\n"
                              "varying vec2 t;\n"
                              "void main()\n"
                              "{\n"
                              "    float y = texture2D(textureY, t).r;\n"
                              "    float u = texture2D(textureU, t).r;\n"
                              "    float v = texture2D(textureV, t).r;\n"
                              "    float yy = 1.164 * y;\n"
                              "    gl_FragColor = vec4(yy + 1.59375 * v - 0.8672,\n"
                              "                        yy - 0.390625 * u - 0.8125 * v + 0.53125,\n"
                              "                        yy + 2.015625 * u - 1.078125, 1.0);\n"
                              "}\n";

Result MinimalLoop(const Picture& picture)
{
    QelOpenGlContext c;
    QelOpenGlContextCapabilities caps;
    QelOpenGlContextCapabilitiesConstruct(&caps);
    if (!QelOpenGlContextConstructOffScreen(&c, kWidth, kHeight, &caps, QelMallocAllocatorGet()))
        return {0, 0};
    QelOpenGlContextMakeCurrent(&c);
    const QelGlApi* gl = QelGlGetApi();
    GLuint vs = 0, fs = 0;
    QelOpenGlContextBuildShader(&c, &vs, GL_VERTEX_SHADER, kVertex);
    QelOpenGlContextBuildShader(&c, &fs, GL_FRAGMENT_SHADER, kFragment);
    const GLuint program = QelOpenGlContextCreateProgram(&c);
    QelOpenGlContextAttachShader(&c, program, vs);
    QelOpenGlContextAttachShader(&c, program, fs);
    QelOpenGlContextBindAttribLocation(&c, program, 0, "p");
    QelOpenGlContextLinkProgramAndCheck(&c, program);
    QelOpenGlContextUseProgram(&c, program);
    const char* samplers[] = {"textureY", "textureU", "textureV"};
    GLuint textures[3];
    gl->GenTextures(3, textures);
    const uint32_t pitch = static_cast<uint32_t>(QelYuv420ImageGetPitchY(&picture.image));
    const uint8_t* planes[3] = {QelYuv420ImageGetStartPixelY(&picture.image),
                                QelYuv420ImageGetStartPixelU(&picture.image),
                                QelYuv420ImageGetStartPixelV(&picture.image)};
    for (int i = 0; i < 3; ++i)
    {
        QelOpenGlContextUniform1i(&c, QelOpenGlContextGetUniformLocation(&c, program, samplers[i]),
                                  i);
        QelOpenGlContextActiveTexture(&c, GL_TEXTURE0 + i);
        gl->BindTexture(GL_TEXTURE_2D, textures[i]);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl->TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->TexImage2D(GL_TEXTURE_2D, 0, GL_LUMINANCE, i ? pitch / 2 : pitch,
                       i ? kHeight / 2 : kHeight, 0, GL_LUMINANCE, GL_UNSIGNED_BYTE, nullptr);
    }
    QelOpenGlContextUniform2f(&c, QelOpenGlContextGetUniformLocation(&c, program, "s"),
                              static_cast<float>(kWidth) / pitch, 1.0f);
    const float quad[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    GLuint vertices = 0;
    QelOpenGlContextGenBuffers(&c, 1, &vertices);
    QelOpenGlContextBindBuffer(&c, GL_ARRAY_BUFFER, vertices);
    QelOpenGlContextBufferData(&c, GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
    QelOpenGlContextVertexAttribPointer(&c, 0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
    QelOpenGlContextEnableVertexAttribArray(&c, 0);
    const GLsizeiptr bytes = GLsizeiptr{kWidth} * kHeight * 4;
    GLuint pack[2];
    QelOpenGlContextGenBuffers(&c, 2, pack);
    for (GLuint b : pack)
    {
        QelOpenGlContextBindBuffer(&c, GL_PIXEL_PACK_BUFFER, b);
        QelOpenGlContextBufferData(&c, GL_PIXEL_PACK_BUFFER, bytes, nullptr, GL_STREAM_READ);
    }
    gl->Viewport(0, 0, kWidth, kHeight);

    uint32_t frames = 0;
    const double cpu0 = ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start;
    while (std::chrono::steady_clock::now() - start < kRun)
    {
        for (int i = 0; i < 3; ++i)
        {
            QelOpenGlContextActiveTexture(&c, GL_TEXTURE0 + i);
            gl->TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, i ? pitch / 2 : pitch,
                              i ? kHeight / 2 : kHeight, GL_LUMINANCE, GL_UNSIGNED_BYTE, planes[i]);
        }
        gl->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
        QelOpenGlContextBindBuffer(&c, GL_PIXEL_PACK_BUFFER, pack[frames & 1]);
        gl->ReadPixels(0, 0, kWidth, kHeight, GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        QelOpenGlContextBindBuffer(&c, GL_PIXEL_PACK_BUFFER, pack[1 - (frames & 1)]);
        if (const auto* mapped = static_cast<const uint8_t*>(
                QelOpenGlContextMapBuffer(&c, GL_PIXEL_PACK_BUFFER, GL_READ_ONLY)))
        {
            g_sink += mapped[0];
            QelOpenGlContextUnmapBuffer(&c, GL_PIXEL_PACK_BUFFER);
        }
        QelOpenGlContextBindBuffer(&c, GL_PIXEL_PACK_BUFFER, 0);
        ++frames;
        deadline += std::chrono::nanoseconds(kPeriod);
        std::this_thread::sleep_until(deadline);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = ProcessCpuSeconds() - cpu0;
    QelOpenGlContextDeleteBuffers(&c, 2, pack);
    QelOpenGlContextDeleteBuffers(&c, 1, &vertices);
    gl->DeleteTextures(3, textures);
    QelOpenGlContextClearCurrent(&c);
    QelOpenGlContextDestruct(&c);
    return {cpu * 1000 / frames, frames / seconds};
}

// ---------------------------------------------------------------- the scene

std::atomic<uint32_t> g_delivered{0};
std::atomic<int64_t> g_lastDelivery{0}; // steady clock, ns

int64_t Now()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void OnReadBuffer(QelScene*, const void* buffer, uint32_t, uint32_t, uint32_t, uint32_t, void*)
{
    g_sink += *static_cast<const uint8_t*>(buffer);
    g_lastDelivery = Now();
    g_delivered += 1;
}

// Runs the scene's thread while feed(elapsed, n) hands the screens their
// n-th pictures every 1/30 s, and measures from the first delivered frame
// on: the context's set-up (shader builds) is not part of the loop. The
// scene is stopped on return.
template <typename Feed> Result RunScene(QelScene* scene, Feed feed)
{
    std::atomic<bool> feeding{true};
    g_delivered = 0;
    QelSceneStart(scene);
    std::thread feeder(
        [&]
        {
            auto deadline = std::chrono::steady_clock::now();
            uint32_t n = 0;
            for (QelTime elapsed = 0; feeding; elapsed += kPeriod, ++n)
            {
                feed(elapsed, n);
                deadline += std::chrono::nanoseconds(kPeriod);
                std::this_thread::sleep_until(deadline);
            }
        });
    while (g_delivered < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint32_t delivered0 = g_delivered;
    const int64_t first = g_lastDelivery;
    const double cpu0 = ProcessCpuSeconds();
    std::this_thread::sleep_for(kRun);
    const double cpu = ProcessCpuSeconds() - cpu0;
    const uint32_t delivered = g_delivered - delivered0;
    // The rate between deliveries, whatever the window's phase.
    const double seconds = (g_lastDelivery - first) / 1e9;
    feeding = false;
    feeder.join();
    QelSceneStop(scene);
    return {cpu * 1000 / (delivered ? delivered : 1), delivered / seconds};
}

// An off-screen 1280 x 720 scene paced at 30 frames per second whose
// group's points are the window's pixels, origin at the bottom left.
struct Stage
{
    bool Make(bool pixelBuffers, bool depthTest)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelSceneRendererProperties p;
        QelSceneRendererPropertiesConstruct(&p);
        QelSceneRendererPropertiesSetOffScreen(&p, true);
        QelSceneRendererPropertiesAllowPBO(&p, pixelBuffers);
        QelSceneRendererPropertiesMaxFPS(&p, 30);
        if (!QelSceneConstructEx(&scene, nullptr, kWidth, kHeight, &p, nullptr, a))
            return false;
        QelSceneEnableDepthTest(&scene, depthTest);
        QelSceneSetViewOrtho(&scene, true, kWidth, kHeight, -10, 10);
        QelViewpointConstruct(&viewpoint, a, kWidth / 2.0, kHeight / 2.0, 0, kWidth / 2.0,
                              kHeight / 2.0, -1, 0, 1, 0);
        QelSceneGroupConstruct(&group, a);
        QelSceneItemSetTransform(QelSceneGroupGetItem(&group),
                                 QelViewpointGetTransform(&viewpoint));
        QelSceneAddItem(&scene, QelSceneGroupGetItem(&group));
        return true;
    }
    // After the group's items have left it.
    void Destroy()
    {
        QelSceneRemoveItem(&scene, QelSceneGroupGetItem(&group));
        QelSceneGroupDestruct(&group);
        QelViewpointDestruct(&viewpoint);
        QelSceneDestruct(&scene);
    }
    QelScene scene;
    QelViewpoint viewpoint;
    QelSceneGroup group;
};

// screens x screens video screens of w x h pictures, tiled over the scene.
Result SceneLoop(uint32_t tiles, uint32_t w, uint32_t h)
{
    QelAllocator* a = QelMallocAllocatorGet();
    Stage stage;
    if (!stage.Make(true, false))
        return {0, 0};
    QelScene& scene = stage.scene;
    QelSceneGroup& group = stage.group;
    std::vector<QelVideoScreen> screens(tiles * tiles);
    const double tw = static_cast<double>(kWidth) / tiles,
                 th = static_cast<double>(kHeight) / tiles;
    for (uint32_t i = 0; i < screens.size(); ++i)
    {
        QelVideoScreenConstruct(&screens[i], a);
        const double x = (i % tiles) * tw, y = (i / tiles) * th;
        QelVideoScreenSetRect(&screens[i], x, y, x + tw, y + th, 0);
        QelSceneGroupAddItem(&group, QelVideoScreenGetItem(&screens[i]));
    }
    std::vector<uint8_t> buffer(size_t{kWidth} * kHeight * 4);
    const QelSceneReadFrameWithSceneSizeConfig config = {
        buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, OnReadBuffer};
    QelSceneSetReadFrameWithSceneSizeConfig(&scene, &config);

    Picture picture(w, h);
    // The decoders' side: a picture for every screen at 30 per second.
    const Result result =
        RunScene(&scene,
                 [&](QelTime elapsed, uint32_t)
                 {
                     QelVideoFrame frame;
                     QelVideoFrameConstruct(&frame, &picture.image, 1, 1, elapsed, 0, a);
                     for (QelVideoScreen& s : screens)
                         QelVideoScreenSetImage(&s, &frame);
                     QelVideoFrameDestruct(&frame);
                 });
    for (QelVideoScreen& s : screens)
    {
        QelSceneGroupRemoveItem(&group, QelVideoScreenGetItem(&s));
        QelVideoScreenDestruct(&s);
    }
    stage.Destroy();
    return result;
}

// The conference's composition: a 1280 x 720 scene with two remote tiles
// of 640 x 514 side by side, each filled (cropped) from its own 1280 x 720 stream at 30 frames per
// second, a one-pixel border and a name label over the bottom of each. Each
// stream's pictures move (a new picture each time, uploaded each time).
// With depth testing (as the tiles draw under a preview) or without, and
// with the pictures drawn through the YUV shader or scaled and converted on
// the CPU to the pixels they cover.
Result ConferenceLoop(bool depthTest, bool pixelSized)
{
    QelOpenGlSceneSetPixelSizedPicturesForTesting(pixelSized ? 1 : 0);
    QelAllocator* a = QelMallocAllocatorGet();
    // As the conference's renderer makes it: no pixel buffers for uploads.
    Stage stage;
    if (!stage.Make(false, depthTest))
        return {0, 0};
    QelScene& scene = stage.scene;
    QelSceneGroup& group = stage.group;
    constexpr int kTiles = 2;
    QelVideoScreen screens[kTiles];
    QelSceneLabel labels[kTiles];
    QelText names[kTiles];
    const uint8_t screenColor[3] = {32, 32, 32}, labelColor[3] = {50, 50, 50};
    for (int i = 0; i < kTiles; ++i)
    {
        QelVideoScreenConstruct(&screens[i], a);
        QelVideoScreenSetBackgroundColor(&screens[i], screenColor);
        QelVideoScreenSetBorderWidth(&screens[i], 1);
        QelVideoScreenEnableBorder(&screens[i], true);
        const double x0 = i * 640.0, y0 = 103, x1 = x0 + 640, y1 = y0 + 514;
        QelVideoScreenSetRect(&screens[i], x0, y0, x1, y1, 0);
        QelVideoScreenSetImageScaling(&screens[i], QEL_VIDEO_SCREEN_FILL);
        QelSceneGroupAddItem(&group, QelVideoScreenGetItem(&screens[i]));
        QelSceneLabelConstruct(&labels[i], a);
        QelSceneLabelSetBackgroundColor(&labels[i], labelColor);
        QelSceneLabelSetBackgroundOpacity(&labels[i], 64);
        QelSceneLabelSetJustification(&labels[i], QEL_SCENE_LABEL_CENTRE);
        QelSceneLabelSetRect(&labels[i], x0 + 64, y0 + 0.02 * 514, x1 - 64, y0 + 0.1 * 514, 1);
        QelTextConstruct(&names[i], i ? "Endpoint 3" : "Endpoint 2", nullptr, {250, 250, 250}, a);
        QelSceneLabelSetText(&labels[i], &names[i], 1);
        QelSceneGroupAddItem(&group, QelSceneLabelGetItem(&labels[i]));
    }
    std::vector<uint8_t> buffer(size_t{kWidth} * kHeight * 4);
    const QelSceneReadFrameWithSceneSizeConfig config = {
        buffer.data(), static_cast<uint32_t>(buffer.size()), nullptr, OnReadBuffer};
    QelSceneSetReadFrameWithSceneSizeConfig(&scene, &config);

    // Two pictures a stream, alternated, so that every frame is new.
    std::vector<std::unique_ptr<Picture>> pictures;
    for (int i = 0; i < 2 * kTiles; ++i)
    {
        pictures.push_back(std::make_unique<Picture>(kWidth, kHeight));
        uint8_t* y = QelYuv420ImageGetStartPixelY(&pictures.back()->image);
        for (size_t k = 0; k < size_t{kWidth} * kHeight; k += 97)
            y[k] = static_cast<uint8_t>(y[k] + 17 * (i + 1));
    }
    const Result result =
        RunScene(&scene,
                 [&](QelTime elapsed, uint32_t n)
                 {
                     for (int i = 0; i < kTiles; ++i)
                     {
                         QelVideoFrame frame;
                         QelVideoFrameConstruct(&frame, &pictures[size_t(2 * i + (n & 1))]->image,
                                                1, 1, elapsed, 0, a);
                         QelVideoScreenSetImage(&screens[i], &frame);
                         QelVideoFrameDestruct(&frame);
                     }
                 });
    for (int i = 0; i < kTiles; ++i)
    {
        QelSceneGroupRemoveItem(&group, QelSceneLabelGetItem(&labels[i]));
        QelSceneGroupRemoveItem(&group, QelVideoScreenGetItem(&screens[i]));
        QelSceneLabelDestruct(&labels[i]);
        QelTextDestruct(&names[i]);
        QelVideoScreenDestruct(&screens[i]);
    }
    stage.Destroy();
    return result;
}

// The conference's composition three ways, interleaved over three rounds:
// through the YUV shader, from pixel-sized pictures, and from pixel-sized
// pictures with depth testing. Processor time per frame (the render
// thread, llvmpipe's and the feeder) and frames per second.
void BM_ConferenceScene(benchmark::State& state)
{
    static XvfbForGl xvfb;
    static const bool started = xvfb.Start();
    if (!started || !QelUiInitialize())
    {
        state.SkipWithError("no Xvfb with GLX");
        return;
    }
    struct Way
    {
        const char* name;
        bool depthTest, pixelSized;
        Result sum;
    } ways[] = {{"shader", false, false, {0, 0}},
                {"pixel_sized", false, true, {0, 0}},
                {"pixel_sized_depth", true, true, {0, 0}}};
    constexpr int kRounds = 3;
    for (auto _ : state)
    {
        for (int round = 0; round < kRounds; ++round)
        {
            for (Way& way : ways)
            {
                const Result r = ConferenceLoop(way.depthTest, way.pixelSized);
                way.sum = {way.sum.cpuMsPerFrame + r.cpuMsPerFrame / kRounds,
                           way.sum.framesPerSecond + r.framesPerSecond / kRounds};
            }
        }
    }
    QelOpenGlSceneSetPixelSizedPicturesForTesting(-1);
    for (const Way& way : ways)
    {
        state.counters[std::string(way.name) + "_cpu_ms_per_frame"] = way.sum.cpuMsPerFrame;
        state.counters[std::string(way.name) + "_fps"] = way.sum.framesPerSecond;
    }
    state.counters["shader_over_pixel_sized"] =
        ways[1].sum.cpuMsPerFrame > 0 ? ways[0].sum.cpuMsPerFrame / ways[1].sum.cpuMsPerFrame : 0;
    QelUiUninitialize();
}
BENCHMARK(BM_ConferenceScene)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SceneAgainstMinimalLoop(benchmark::State& state)
{
    static XvfbForGl xvfb;
    static const bool started = xvfb.Start();
    if (!started || !QelUiInitialize())
    {
        state.SkipWithError("no Xvfb with GLX");
        return;
    }
    Result minimal{0, 0}, scene{0, 0}, nine{0, 0};
    for (auto _ : state)
    {
        const Picture picture(kWidth, kHeight);
        for (int round = 0; round < 2; ++round)
        {
            const Result m = MinimalLoop(picture);
            const Result s = SceneLoop(1, kWidth, kHeight);
            minimal = {minimal.cpuMsPerFrame + m.cpuMsPerFrame / 2,
                       minimal.framesPerSecond + m.framesPerSecond / 2};
            scene = {scene.cpuMsPerFrame + s.cpuMsPerFrame / 2,
                     scene.framesPerSecond + s.framesPerSecond / 2};
        }
        nine = SceneLoop(3, 640, 360);
    }
    state.counters["minimal_cpu_ms_per_frame"] = minimal.cpuMsPerFrame;
    state.counters["minimal_fps"] = minimal.framesPerSecond;
    state.counters["scene_cpu_ms_per_frame"] = scene.cpuMsPerFrame;
    state.counters["scene_fps"] = scene.framesPerSecond;
    state.counters["scene_to_minimal"] = scene.cpuMsPerFrame / minimal.cpuMsPerFrame;
    state.counters["nine_cpu_ms_per_frame"] = nine.cpuMsPerFrame;
    state.counters["nine_fps"] = nine.framesPerSecond;
    QelUiUninitialize();
}
BENCHMARK(BM_SceneAgainstMinimalLoop)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
