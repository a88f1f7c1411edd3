#pragma once
// The scene that owns a scene graph and draws it through an OpenGL back end
// (QelOpenGlScene). Until the scene object lands, a stand-in
// (StandIns/QelSceneStandIn.cpp) serves the back ends and their tests.
#include <cstdint>

struct QelScene;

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
