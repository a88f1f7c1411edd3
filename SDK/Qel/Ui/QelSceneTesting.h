#pragma once
// Test hooks of the scene.
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Ui/QelScene.h"

// Replaces the render loop's pacing sleep (NULL restores QelThreadSleep), so
// that pacing runs on the manual clock.
typedef void (*QelSceneSleepFn)(QelTime nanoseconds);
void QelSceneSetSleepForTesting(QelSceneSleepFn sleep);

// A scene drawn through the given back end record (a spy's table, its locks
// and lists constructed by the caller); the scene's destruction calls the
// table's Delete with the allocator.
QelScene* QelSceneConstructWithBackEndForTesting(QelScene* scene, QelOpenGlScene* backEnd,
                                                 uint32_t width, uint32_t height,
                                                 const QelSceneRendererProperties* properties,
                                                 void* callbackData, QelAllocator* allocator);

// A scene record without a back end or graph, seen orthographically in
// pixels (half extents width/2 x height/2, depth -10..10): what a back end
// tested on its own reads.
QelScene* QelSceneCreateViewForTesting(uint32_t width, uint32_t height);
void QelSceneSetViewForTesting(QelScene* scene, const QelSceneView_* view);
void QelSceneDestroyViewForTesting(QelScene* scene);

// Pixel-sized pictures (QelOpenGlScene's picturesAtPixelSize) for back ends
// initialised from now on: 1 on, 0 off, -1 (the default) as the renderer
// decides.
void QelOpenGlSceneSetPixelSizedPicturesForTesting(int32_t mode);
