#pragma once
// The scene graph: items (groups, video screens, labels) that begin with a
// common header and carry a five-slot operation table, groups that hold
// other items in drawing order, transforms applied around an item's drawing
// and undone on picking rays.
//
// The render thread draws while owner threads add, remove and reconfigure
// items. A group's recursive mutex guards its list, index and attached scene
// (taken top-down: a child's operations run under its parent's mutex). The
// header fields an owner changes while a frame is drawn (visible, pickable,
// transform, picked callback) are atomics, and every transform keeps its
// matrices under a small lock of its own that is held only while they are
// copied or replaced, so a change shows whole from the next frame on.
#include <atomic>
#include <cstdint>

#include "QelTransformationMatrix.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Utils/QelContainer.h"
#include "SDK/Qel/Utils/QelUnordered.h"

struct QelScene;
struct QelSceneItem;
struct QelSceneTransform;

// Item identifiers come from one process-wide counter starting at 1; 0 is
// never handed out.
typedef uint32_t QelSceneItemId;
QEL_SCALAR_ELEMENT_DECLARE(QelSceneItemId)
inline size_t QelSceneItemIdHash(const QelSceneItemId* id)
{
    return *id;
}

// Picking follows a path of at most this many ids below the root.
#define QEL_SCENE_PICK_PATH_LENGTH 64

struct QelSceneItemPlugIn
{
    void (*Attach)(QelSceneItem* item, QelScene* scene);
    // Hands back graphics resources: the item leaves the scene.
    void (*Detach)(QelSceneItem* item, QelScene* scene);
    void (*Draw)(QelSceneItem* item, QelScene* scene);
    // The ray p0 + s (p1 - p0) in the item's space. A hit counts only at
    // 0 <= s < *t; it stores s in *t and returns true. path is the id slot
    // of the level below this item.
    bool (*Intersect)(QelSceneItem* item, QelScene* scene, const float p0[3], const float p1[3],
                      float* t, QelSceneItemId* path);
    bool (*FindPicked)(QelSceneItem* item, const QelSceneItemId* path, const QelSceneItemId* end,
                       void* data, void* sceneData);
};

// Its result is ignored.
typedef bool (*QelSceneItemPickedCallback)(QelSceneItem* item, void* data, void* sceneData);

struct QelSceneItem
{
    QelSceneItemId id;
    const QelSceneItemPlugIn* plugIn;
    std::atomic<QelSceneTransform*> transform; // not owned
    std::atomic<QelSceneItemPickedCallback> pickedCallback;
    std::atomic<bool> visible;
    std::atomic<bool> pickable;
};

void QelSceneItemPlugInConstruct(
    QelSceneItemPlugIn* table, void (*attach)(QelSceneItem*, QelScene*),
    void (*detach)(QelSceneItem*, QelScene*), void (*draw)(QelSceneItem*, QelScene*),
    bool (*intersect)(QelSceneItem*, QelScene*, const float*, const float*, float*,
                      QelSceneItemId*),
    bool (*findPicked)(QelSceneItem*, const QelSceneItemId*, const QelSceneItemId*, void*, void*));

QelSceneItem* QelSceneItemConstructBase(QelSceneItem* item, const QelSceneItemPlugIn* plugIn);
void QelSceneItemDestruct(QelSceneItem* item);
QelSceneItemId QelSceneItemGetId(const QelSceneItem* item);
void QelSceneItemSetTransform(QelSceneItem* item, QelSceneTransform* transform);
void QelSceneItemRegisterPickedCallback(QelSceneItem* item, QelSceneItemPickedCallback callback);
void QelSceneItemSetVisible(QelSceneItem* item, bool visible);
bool QelSceneItemIsVisible(const QelSceneItem* item);
void QelSceneItemSetPickable(QelSceneItem* item, bool pickable);
bool QelSceneItemIsPickable(const QelSceneItem* item);
void QelSceneItemAttach(QelSceneItem* item, QelScene* scene);
void QelSceneItemDetach(QelSceneItem* item, QelScene* scene);
// Only a visible item is drawn.
void QelSceneItemDraw(QelSceneItem* item, QelScene* scene);
// False unless the item is visible and pickable.
bool QelSceneItemIntersect(QelSceneItem* item, QelScene* scene, const float p0[3],
                           const float p1[3], float* t, QelSceneItemId* path);
bool QelSceneItemFindPicked(QelSceneItem* item, const QelSceneItemId* path,
                            const QelSceneItemId* end, void* data, void* sceneData);
// Calls the item's picked callback when set; true in every case.
bool QelSceneItemFindPickedDefault(QelSceneItem* item, const QelSceneItemId* path,
                                   const QelSceneItemId* end, void* data, void* sceneData);

// ---------------------------------------------------------------- groups

struct QelSceneGroupNode
{
    QelSceneGroupNode* previous;
    QelSceneGroupNode* next;
    QelSceneItem* item;
};

// What a group keeps per id.
struct QelSceneItemIndex
{
    QelSceneItem* item;
    QelSceneGroupNode* node;
};

inline QelSceneItemIndex* QelSceneItemIndexConstruct(QelSceneItemIndex* index)
{
    *index = {nullptr, nullptr};
    return index;
}
inline QelSceneItemIndex* QelSceneItemIndexConstructCopy(QelSceneItemIndex* index,
                                                         const QelSceneItemIndex* other)
{
    *index = *other;
    return index;
}
inline QelSceneItemIndex* QelSceneItemIndexAssign(QelSceneItemIndex* index,
                                                  const QelSceneItemIndex* other)
{
    *index = *other;
    return index;
}
inline void QelSceneItemIndexDestruct(QelSceneItemIndex*) {}
inline bool QelSceneItemIndexSwap(QelSceneItemIndex* a, QelSceneItemIndex* b)
{
    const QelSceneItemIndex t = *a;
    *a = *b;
    *b = t;
    return true;
}
inline bool QelSceneItemIndexEqual(const QelSceneItemIndex* a, const QelSceneItemIndex* b)
{
    return a->item == b->item && a->node == b->node;
}
inline bool QelSceneItemIndexLess(const QelSceneItemIndex* a, const QelSceneItemIndex* b)
{
    return a->item != b->item ? a->item < b->item : a->node < b->node;
}
inline void QelSceneItemIndexDump(const QelSceneItemIndex*) {}

QEL_UNORDERED_DECLARE(QelSceneItemId, QelSceneItemIndex)

// A group does not own its items: destroying it frees its nodes and index.
struct QelSceneGroup
{
    QelSceneItem item;
    QelMutex mutex;
    QelUnordered_QelSceneItemId__QelSceneItemIndex index;
    QelSceneGroupNode list; // sentinel of the circular list, in drawing order
    QelAllocator* allocator;
    QelScene* scene; // attached scene, or NULL
};

// NULL when the mutex or the index cannot be made.
QelSceneGroup* QelSceneGroupConstruct(QelSceneGroup* group, QelAllocator* allocator);
void QelSceneGroupDestruct(QelSceneGroup* group);
QelSceneItem* QelSceneGroupGetItem(QelSceneGroup* group);
// False when an item with that id is in the group already (or no node can
// be had).
bool QelSceneGroupAddItem(QelSceneGroup* group, QelSceneItem* item);
// Only when the entry under the item's id holds this very item.
void QelSceneGroupRemoveItem(QelSceneGroup* group, QelSceneItem* item);

// ---------------------------------------------------------------- transforms

struct QelSceneTransformPlugIn
{
    void (*Apply)(QelSceneTransform* transform, QelScene* scene);  // push onto the matrix stack
    void (*Remove)(QelSceneTransform* transform, QelScene* scene); // pop it
    // From the parent's space into the item's.
    void (*ApplyInverse)(QelSceneTransform* transform, const float in[3], float out[3]);
};

struct QelSceneTransform
{
    const QelSceneTransformPlugIn* plugIn;
};

void QelSceneTransformPlugInConstruct(QelSceneTransformPlugIn* table,
                                      void (*apply)(QelSceneTransform*, QelScene*),
                                      void (*remove)(QelSceneTransform*, QelScene*));
QelSceneTransform* QelSceneTransformConstructBase(QelSceneTransform* transform,
                                                  const QelSceneTransformPlugIn* plugIn);
void QelSceneTransformDestruct(QelSceneTransform* transform);
void QelSceneTransformApply(QelSceneTransform* transform, QelScene* scene);
void QelSceneTransformRemove(QelSceneTransform* transform, QelScene* scene);
void QelSceneTransformApplyInverse(QelSceneTransform* transform, const float in[3], float out[3]);

struct QelSpinnerData;
struct QelCoordinateAxesData;
struct QelViewpointData;

// A rotation about an axis through a centre; not rotating at position 0.
struct QelSpinner
{
    QelSceneTransform transform;
    QelSpinnerData* data;
    QelAllocator* allocator;
};

QelSpinner* QelSpinnerConstruct(QelSpinner* spinner, QelAllocator* allocator, double cx, double cy,
                                double cz, double ax, double ay, double az);
void QelSpinnerDestruct(QelSpinner* spinner);
void QelSpinnerSetPosition(QelSpinner* spinner, double degrees);
QelSceneTransform* QelSpinnerGetTransform(QelSpinner* spinner);

// Axes and origin of the item's space in its parent's.
struct QelCoordinateAxes
{
    QelSceneTransform transform;
    QelCoordinateAxesData* data;
    QelAllocator* allocator;
};

QelCoordinateAxes* QelCoordinateAxesConstruct(QelCoordinateAxes* axes, QelAllocator* allocator,
                                              double ox, double oy, double oz, double xx, double xy,
                                              double xz, double yx, double yy, double yz, double zx,
                                              double zy, double zz);
void QelCoordinateAxesDestruct(QelCoordinateAxes* axes);
void QelCoordinateAxesSetOrigin(QelCoordinateAxes* axes, double x, double y, double z);
void QelCoordinateAxesSetAxes(QelCoordinateAxes* axes, double xx, double xy, double xz, double yx,
                              double yy, double yz, double zx, double zy, double zz);
QelSceneTransform* QelCoordinateAxesGetTransform(QelCoordinateAxes* axes);

// A camera: the view matrix of an eye, a look-at point and an up vector.
struct QelViewpoint
{
    QelSceneTransform transform;
    QelViewpointData* data;
    QelAllocator* allocator;
};

QelViewpoint* QelViewpointConstruct(QelViewpoint* viewpoint, QelAllocator* allocator, double eyeX,
                                    double eyeY, double eyeZ, double viewX, double viewY,
                                    double viewZ, double upX, double upY, double upZ);
void QelViewpointDestruct(QelViewpoint* viewpoint);
void QelViewpointSetEye(QelViewpoint* viewpoint, double x, double y, double z);
void QelViewpointSetView(QelViewpoint* viewpoint, double x, double y, double z);
void QelViewpointSetUp(QelViewpoint* viewpoint, double x, double y, double z);
QelSceneTransform* QelViewpointGetTransform(QelViewpoint* viewpoint);
