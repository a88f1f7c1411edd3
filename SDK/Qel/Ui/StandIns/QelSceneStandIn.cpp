// Stand-in for the scene object, which has not landed yet: the renderer
// properties and the view that the OpenGL back ends read, set by tests.
#include "QelSceneTesting.h"

// Keeps one view record by value for tests to write and for renderers to read back as a copy,
// beside plain setters that store renderer options in a struct the caller owns. A scene comes from
// new in the create call and has to go back through the destroy call, which deletes it.
struct QelScene
{
    QelSceneView_ view;
};

QelSceneRendererProperties* QelSceneRendererPropertiesConstruct(QelSceneRendererProperties* p)
{
    *p = {true, true, false, false, 0};
    return p;
}

void QelSceneRendererPropertiesDestruct(QelSceneRendererProperties*) {}

void QelSceneRendererPropertiesAllowV1_1(QelSceneRendererProperties* p, bool allow)
{
    p->allowV1_1 = allow;
}

void QelSceneRendererPropertiesAllowV2_0(QelSceneRendererProperties* p, bool allow)
{
    p->allowV2_0 = allow;
}

void QelSceneRendererPropertiesAllowPBO(QelSceneRendererProperties* p, bool allow)
{
    p->allowPBO = allow;
}

void QelSceneRendererPropertiesSetOffScreen(QelSceneRendererProperties* p, bool offScreen)
{
    p->offScreen = offScreen;
}

void QelSceneRendererPropertiesMaxFPS(QelSceneRendererProperties* p, uint32_t fps)
{
    p->maxFPS = fps;
}

void QelSceneGetView_(const QelScene* scene, QelSceneView_* view)
{
    *view = scene->view;
}

QelScene* QelSceneStandInCreate(uint32_t width, uint32_t height)
{
    auto* scene = new QelScene;
    // Dividing by 2.0 keeps odd sizes exact: 641 x 360 gives half extents 320.5 and 180, where
    // integer division would lose the half.
    scene->view = {width / 2.0, height / 2.0, width, height, -10.0, 10.0, true};
    return scene;
}

void QelSceneStandInSetView(QelScene* scene, const QelSceneView_* view)
{
    scene->view = *view;
}

void QelSceneStandInDestroy(QelScene* scene)
{
    delete scene;
}
