#pragma once
// The scene stand-in's scripting interface: a scene of the given size seen
// orthographically in pixels (half extents width/2 x height/2, depth -10..10).
#include "SDK/Qel/Ui/QelScene.h"

QelScene* QelSceneStandInCreate(uint32_t width, uint32_t height);
void QelSceneStandInSetView(QelScene* scene, const QelSceneView_* view);
void QelSceneStandInDestroy(QelScene* scene);
