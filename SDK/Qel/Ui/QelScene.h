#pragma once
// A scene: one scene graph, one OpenGL drawing back end (QelOpenGlScene)
// with a context of its own, and an optional render thread, "Scene", that
// draws the graph at a capped frame rate. Frames can also be drawn once on
// the caller's thread, and every drawn frame can be read back to the owner
// (as an RGBA video frame or as BGRA bytes into the owner's buffer,
// optionally through two pixel-pack buffers).
//
// Locks, always in this order: the back end's lock (around a whole frame,
// one-shot drawing and picking), the scene's state lock (the GL work of a
// frame, resize, the view, read-back into the owner's buffer), group and
// item locks; the back end's delete-list lock is innermost.
#include <atomic>
#include <cstdint>

#include "Platform/Window/QelWindow.h"
#include "QelFont.h"
#include "QelSceneItem.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelThread.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Video/Common/QelVideoFrame.h"

struct QelScene;
struct QelOpenGlScene;
struct QelWindow;
struct QelOpenGlFont;

// Construction options of a scene's drawing back end.
struct QelSceneRendererProperties
{
    bool allowV1_1;  // default true
    bool allowV2_0;  // default true
    bool allowPBO;   // default false
    bool offScreen;  // default false
    uint32_t maxFPS; // default 0 (60)
};

QelSceneRendererProperties* QelSceneRendererPropertiesConstruct(QelSceneRendererProperties* p);
void QelSceneRendererPropertiesDestruct(QelSceneRendererProperties* p);
void QelSceneRendererPropertiesAllowV1_1(QelSceneRendererProperties* p, bool allow);
void QelSceneRendererPropertiesAllowV2_0(QelSceneRendererProperties* p, bool allow);
void QelSceneRendererPropertiesAllowPBO(QelSceneRendererProperties* p, bool allow);
void QelSceneRendererPropertiesSetOffScreen(QelSceneRendererProperties* p, bool offScreen);
void QelSceneRendererPropertiesMaxFPS(QelSceneRendererProperties* p, uint32_t fps);

typedef void (*QelSceneFrameCallback)(QelScene* scene, uint32_t frameNumber, void* data);
typedef void (*QelSceneReadFrameCallback)(QelScene* scene, const QelVideoFrame* frame,
                                          uint32_t frameNumber, void* data);
// BGRA bytes, rows from the bottom up.
typedef void (*QelSceneReadBufferCallback)(QelScene* scene, const void* buffer, uint32_t bytes,
                                           uint32_t width, uint32_t height, uint32_t frameNumber,
                                           void* data);

struct QelSceneReadFrameWithSceneSizeConfig
{
    void* buffer;
    uint32_t bufferSize;
    void* data;
    QelSceneReadBufferCallback callback;
};

enum
{
    QEL_SCENE_THREAD_STOPPED = 0,
    QEL_SCENE_THREAD_RUNNING = 1,
    QEL_SCENE_THREAD_STOPPING = 2,
};

struct QelScene
{
    QelMutex stateLock;
    uint8_t backgroundColor[3];
    QelNativeView window; // NULL without a window
    QelSceneGroup root;
    uint32_t width; // points; under the state lock
    uint32_t height;
    bool viewportDirty;
    std::atomic<int> threadState; // written under the state lock
    QelThread thread;
    uint32_t frameNumber; // the drawing side's, under the back end's lock
    uint32_t framesSinceLog;
    uint32_t pixelsSinceLog;
    QelTime lastFrameTime;
    QelTime lastRateLogTime;
    QelTime framePeriod;
    std::atomic<QelSceneFrameCallback> frameCallback;
    std::atomic<QelSceneReadFrameCallback> readFrameCallback;
    QelSceneReadFrameWithSceneSizeConfig readBuffer; // under the state lock
    void* callbackData;
    QelOpenGlScene* backEnd;
    QelAllocator* allocator;
    // The view, under the state lock.
    double viewExtentX;
    double viewExtentY;
    double nearValue;
    double farValue;
    bool fitWholeView;
    bool orthographic;
    double halfWidth; // of the last drawn frame
    double halfHeight;
    std::atomic<bool> depthTest;
    // Read-back through pixel-pack buffers (the render thread's).
    bool readBackThroughPixelBuffers;
    uint32_t pixelBuffers[2];
    uint32_t pixelBufferWidth; // the size the buffers were made for
    uint32_t pixelBufferHeight;
    uint32_t pixelBufferErrors[4]; // one log-thinning counter per call site
};

QelScene* QelSceneConstructEx(QelScene* scene, QelWindow* window, uint32_t width, uint32_t height,
                              const QelSceneRendererProperties* properties, void* callbackData,
                              QelAllocator* allocator);
QelScene* QelSceneConstruct(QelScene* scene, QelWindow* window, uint32_t width, uint32_t height,
                            void* callbackData, QelAllocator* allocator);
// Items the owner added are not destroyed.
void QelSceneDestruct(QelScene* scene);

bool QelSceneStart(QelScene* scene);
void QelSceneStop(QelScene* scene);

// One frame on the caller's thread.
void QelSceneRender(QelScene* scene);
void QelSceneUpdate(QelScene* scene); // with a context update
void QelSceneRenderInCurrentContext(QelScene* scene);

void QelSceneResize(QelScene* scene, uint32_t width, uint32_t height);
// A new context: the next frame initialises the back end again.
void QelSceneReset(QelScene* scene);

void QelSceneSetViewOrtho(QelScene* scene, bool fit, double extentX, double extentY,
                          double nearValue, double farValue);
void QelSceneSetViewPerspective(QelScene* scene, bool fit, double extentX, double extentY,
                                double nearValue, double farValue);
void QelSceneSetBackgroundColor(QelScene* scene, const uint8_t rgb[3]);
void QelSceneEnableDepthTest(QelScene* scene, bool on);
void QelSceneRegisterFrameCallback(QelScene* scene, QelSceneFrameCallback callback);
void QelSceneRegisterReadFrameCallback(QelScene* scene, QelSceneReadFrameCallback callback);
void QelSceneRegisterReadFrameWithSceneSizeCallback(QelScene* scene,
                                                    QelSceneReadBufferCallback callback);
void QelSceneSetReadFrameWithSceneSizeConfig(QelScene* scene,
                                             const QelSceneReadFrameWithSceneSizeConfig* config);

void QelSceneAddItem(QelScene* scene, QelSceneItem* item);
void QelSceneRemoveItem(QelScene* scene, QelSceneItem* item);
// x, y: window coordinates from the top left, in the scene's size units.
// True when an item was hit; its picked callback gets data and the scene's
// callback data.
bool QelScenePickItem(QelScene* scene, int32_t x, int32_t y, void* data);

void QelSceneDeleteFonts(QelScene* scene);
// The back end's OpenGL font for a font, made on first use (NULL when it
// cannot be).
QelOpenGlFont* QelSceneGetFont(QelScene* scene, const QelFont* font);

// What a back end reads of its scene to set up a frame: the half extents of
// the view, the scene size, the depth range and the projection kind.
struct QelSceneView_
{
    double halfWidth;
    double halfHeight;
    uint32_t width;
    uint32_t height;
    double nearValue;
    double farValue;
    bool orthographic;
};
void QelSceneGetView_(const QelScene* scene, QelSceneView_* view);
