// Scene items, groups and transforms.
#include <algorithm>
#include <mutex>
#include <new>

#include "QelOpenGlScene.h"
#include "QelScene.h"
#include "QelSceneItem.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"

// Runs the scene graph's drawing and picking by dispatching through small function tables, with a
// group being simply an item whose table walks its children. Drawing goes from a group to its
// children in list order, with a child's transform pushed before it and popped after it. Picking
// takes two passes: an intersect pass records the ids leading to the nearest hit, then a find pass
// follows those ids through the groups' indexes to the item and its callback. A group keeps a list
// for order and an index for lookup by id, both changed under its mutex. Spinner, axes and
// viewpoint transforms differ only in how they supply a forward and an inverse matrix, copied
// under the transform's own lock before use.
QEL_UNORDERED_DEFINE(QelSceneItemId, QelSceneItemIndex)

namespace
{

// Items are normally made on one thread at a time; the counter is atomic
// anyway so that no two items ever share an id.
std::atomic<QelSceneItemId> g_nextId{1};

QelOpenGlScene* BackEnd(QelScene* scene)
{
    return scene->backEnd;
}

} // namespace

// ---------------------------------------------------------------- items

void QelSceneItemPlugInConstruct(
    QelSceneItemPlugIn* table, void (*attach)(QelSceneItem*, QelScene*),
    void (*detach)(QelSceneItem*, QelScene*), void (*draw)(QelSceneItem*, QelScene*),
    bool (*intersect)(QelSceneItem*, QelScene*, const float*, const float*, float*,
                      QelSceneItemId*),
    bool (*findPicked)(QelSceneItem*, const QelSceneItemId*, const QelSceneItemId*, void*, void*))
{
    *table = {attach, detach, draw, intersect, findPicked};
}

// Sets the defaults an item starts with: no transform, no picked callback, visible and pickable.
// The table is kept by pointer, so it must outlive the item.
QelSceneItem* QelSceneItemConstructBase(QelSceneItem* item, const QelSceneItemPlugIn* plugIn)
{
    // fetch_add returns the value before the addition, so the first item gets 1 and the second 2.
    item->id = g_nextId.fetch_add(1);
    item->plugIn = plugIn;
    item->transform.store(nullptr);
    item->pickedCallback.store(nullptr);
    item->visible.store(true);
    item->pickable.store(true);
    return item;
}

// The header owns nothing: the transform and the table belong to others.
void QelSceneItemDestruct(QelSceneItem*) {}

QelSceneItemId QelSceneItemGetId(const QelSceneItem* item)
{
    return item->id;
}

// Null takes the transform away. A frame or pick already under way may have loaded the old pointer
// and go on using it after this returns, so the old transform has to stay alive until that work is
// over.
void QelSceneItemSetTransform(QelSceneItem* item, QelSceneTransform* transform)
{
    item->transform.store(transform);
}

void QelSceneItemRegisterPickedCallback(QelSceneItem* item, QelSceneItemPickedCallback callback)
{
    item->pickedCallback.store(callback);
}

void QelSceneItemSetVisible(QelSceneItem* item, bool visible)
{
    item->visible.store(visible);
}

bool QelSceneItemIsVisible(const QelSceneItem* item)
{
    return item->visible.load();
}

void QelSceneItemSetPickable(QelSceneItem* item, bool pickable)
{
    item->pickable.store(pickable);
}

bool QelSceneItemIsPickable(const QelSceneItem* item)
{
    return item->pickable.load();
}

// A null Attach slot means the item needs no set-up for a scene; Detach, Draw, Intersect and
// FindPicked may be null in the same way.
void QelSceneItemAttach(QelSceneItem* item, QelScene* scene)
{
    if (item->plugIn->Attach)
        item->plugIn->Attach(item, scene);
}

void QelSceneItemDetach(QelSceneItem* item, QelScene* scene)
{
    if (item->plugIn->Detach)
        item->plugIn->Detach(item, scene);
}

// The visibility test sits here rather than in the plug-ins, so hiding a group leaves out its
// whole subtree.
void QelSceneItemDraw(QelSceneItem* item, QelScene* scene)
{
    if (item->visible.load() && item->plugIn->Draw)
        item->plugIn->Draw(item, scene);
}

// On entry *t is the nearest hit so far and acts as the upper limit for this item. A hidden or
// unpickable group shuts out its children too, since its own Intersect is then not called.
bool QelSceneItemIntersect(QelSceneItem* item, QelScene* scene, const float p0[3],
                           const float p1[3], float* t, QelSceneItemId* path)
{
    if (!item->visible.load() || !item->pickable.load() || !item->plugIn->Intersect)
        return false;
    return item->plugIn->Intersect(item, scene, p0, p1, t, path);
}

// Visible and pickable are not tested again: the path comes from an intersect pass that already
// did so.
bool QelSceneItemFindPicked(QelSceneItem* item, const QelSceneItemId* path,
                            const QelSceneItemId* end, void* data, void* sceneData)
{
    return item->plugIn->FindPicked && item->plugIn->FindPicked(item, path, end, data, sceneData);
}

// Suits items without children: the rest of the path is ignored and the item itself is the one
// picked. Returning true without a callback still reports the hit to the caller.
bool QelSceneItemFindPickedDefault(QelSceneItem* item, const QelSceneItemId*, const QelSceneItemId*,
                                   void* data, void* sceneData)
{
    if (QelSceneItemPickedCallback callback = item->pickedCallback.load())
        callback(item, data, sceneData);
    return true;
}

// ---------------------------------------------------------------- groups

namespace
{

// The cast relies on the item header being the first member of QelSceneGroup, and on kGroupPlugIn
// being installed only by QelSceneGroupConstruct.
QelSceneGroup* Group(QelSceneItem* item)
{
    return reinterpret_cast<QelSceneGroup*>(item);
}

// The walk ends on coming back to the sentinel, so an empty list calls nothing. The next pointer
// is read after fn returns, so fn must not remove the child it is given. The caller holds the
// group's mutex.
template <typename Fn> void ForEachChild(QelSceneGroup* g, Fn fn)
{
    for (QelSceneGroupNode* n = g->list.next; n != &g->list; n = n->next)
        fn(n->item);
}

// Storing the scene and attaching the present children happen under one lock. An item added before
// that is attached here, one added afterwards is attached by QelSceneGroupAddItem, and none is
// missed or attached twice.
void GroupAttach(QelSceneItem* item, QelScene* scene)
{
    QelSceneGroup* g = Group(item);
    QelMutexLocker lock(&g->mutex);
    g->scene = scene;
    ForEachChild(g, [scene](QelSceneItem* child) { QelSceneItemAttach(child, scene); });
}

// Once the scene is cleared, items added or removed later are neither attached nor detached until
// the group is attached again.
void GroupDetach(QelSceneItem* item, QelScene* scene)
{
    QelSceneGroup* g = Group(item);
    QelMutexLocker lock(&g->mutex);
    ForEachChild(g, [scene](QelSceneItem* child) { QelSceneItemDetach(child, scene); });
    g->scene = nullptr;
}

// The mutex is held for the whole walk, so adding or removing an item waits until this group has
// been drawn and the list cannot change under the loop.
void GroupDraw(QelSceneItem* item, QelScene* scene)
{
    QelSceneGroup* g = Group(item);
    QelMutexLocker lock(&g->mutex);
    ForEachChild(g,
                 [scene](QelSceneItem* child)
                 {
                     // An invisible child's transform is still pushed and
                     // popped, so the stack stays balanced either way.
                     QelSceneTransform* transform = child->transform.load();
                     // One load of the pointer decides both the push and the pop. Loading it again
                     // for the pop could see a transform set or cleared meanwhile by the owner and
                     // leave the matrix stack one level off.
                     if (transform)
                         QelSceneTransformApply(transform, scene);
                     QelSceneItemDraw(child, scene);
                     if (transform)
                         QelSceneTransformRemove(transform, scene);
                 });
}

// Finds the nearest hit among the children by passing them all the same t. Starting from 1, a
// child hit at 0.4 lowers t to 0.4, a second at 0.6 is refused, and a third at 0.2 replaces the
// first, leaving its id in path[0].
bool GroupIntersect(QelSceneItem* item, QelScene* scene, const float p0[3], const float p1[3],
                    float* t, QelSceneItemId* path)
{
    QelSceneGroup* g = Group(item);
    QelMutexLocker lock(&g->mutex);
    bool hit = false;
    ForEachChild(g,
                 [&](QelSceneItem* child)
                 {
                     float local0[3], local1[3];
                     const float* q0 = p0;
                     const float* q1 = p1;
                     if (QelSceneTransform* transform = child->transform.load())
                     {
                         // Both end points are mapped into the child's space, rather than a point
                         // and a normalised direction. An affine map keeps the parameter along the
                         // segment, so values of t from children with different transforms can be
                         // compared directly.
                         QelSceneTransformApplyInverse(transform, p0, local0);
                         QelSceneTransformApplyInverse(transform, p1, local1);
                         q0 = local0;
                         q1 = local1;
                     }
                     // Only strictly nearer hits count: of two at the same
                     // parameter the earlier child stays.
                     if (QelSceneItemIntersect(child, scene, q0, q1, t, path + 1))
                     {
                         // Written only on a hit, after the child has filled the slots below. A
                         // nearer hit on a leaf leaves deeper ids from an earlier hit in place;
                         // QelSceneItemFindPickedDefault ignores them.
                         path[0] = child->id;
                         hit = true;
                     }
                 });
    return hit;
}

// Consumes one id and hands the rest to that child. The mutexes of the groups along the path are
// still held when the picked callback runs, so the callback holds up drawing of those groups.
bool GroupFindPicked(QelSceneItem* item, const QelSceneItemId* path, const QelSceneItemId* end,
                     void* data, void* sceneData)
{
    // The path ran out at a group, so there is no item to report.
    if (path == end)
        return false;
    QelSceneGroup* g = Group(item);
    QelMutexLocker lock(&g->mutex);
    auto* entry = QelUnordered_QelSceneItemId__QelSceneItemIndexFind(&g->index, path);
    // The child may have been removed between the intersect pass and this one; the pick then ends
    // without a callback.
    if (entry == QelUnordered_QelSceneItemId__QelSceneItemIndexEnd(&g->index))
        return false;
    // The entry is not touched after this call begins, so a callback that removes the item from
    // the group leaves no stale access here.
    return QelSceneItemFindPicked(entry->value.second.item, path + 1, end, data, sceneData);
}

const QelSceneItemPlugIn kGroupPlugIn = {GroupAttach, GroupDetach, GroupDraw, GroupIntersect,
                                         GroupFindPicked};

} // namespace

// On failure whatever was already made is undone, so a null result leaves nothing for
// QelSceneGroupDestruct to release.
QelSceneGroup* QelSceneGroupConstruct(QelSceneGroup* group, QelAllocator* allocator)
{
    QelSceneItemConstructBase(&group->item, &kGroupPlugIn);
    if (!QelMutexConstruct(&group->mutex))
        return nullptr;
    if (!QelUnordered_QelSceneItemId__QelSceneItemIndexConstruct(&group->index, QelSceneItemIdHash,
                                                                 17, allocator, allocator))
    {
        QelMutexDestruct(&group->mutex);
        return nullptr;
    }
    // An empty list is a sentinel linked to itself, which lets insertion and removal work without
    // null tests at the ends.
    group->list.previous = group->list.next = &group->list;
    group->list.item = nullptr;
    group->allocator = allocator;
    group->scene = nullptr;
    return group;
}

// Frees only the group's own nodes, index and mutex. The items are neither destroyed nor detached
// here, and no other thread may still be using the group.
void QelSceneGroupDestruct(QelSceneGroup* group)
{
    QelSceneGroupNode* n = group->list.next;
    while (n != &group->list)
    {
        // Read before the node is freed, because the link lives inside it.
        QelSceneGroupNode* next = n->next;
        QelAllocatorDeallocate(group->allocator, n, sizeof(QelSceneGroupNode));
        n = next;
    }
    group->list.previous = group->list.next = &group->list;
    QelUnordered_QelSceneItemId__QelSceneItemIndexDestruct(&group->index);
    QelMutexDestruct(&group->mutex);
}

QelSceneItem* QelSceneGroupGetItem(QelSceneGroup* group)
{
    return &group->item;
}

// Reserves the id in the index first, so a duplicate is refused before a node is allocated, then
// links the node and completes the entry.
bool QelSceneGroupAddItem(QelSceneGroup* group, QelSceneItem* item)
{
    QelMutexLocker lock(&group->mutex);
    // The pointers are placeholders until the node exists; the mutex keeps others from seeing
    // them.
    QelPair_QelSceneItemId__QelSceneItemIndex pair{item->id, {nullptr, nullptr}};
    auto inserted = QelUnordered_QelSceneItemId__QelSceneItemIndexInsert(&group->index, &pair);
    if (!inserted.first || !inserted.second)
        return false;
    auto* node = static_cast<QelSceneGroupNode*>(
        QelAllocatorAllocate(group->allocator, sizeof(QelSceneGroupNode)));
    if (!node)
    {
        // Without a node the reserved entry has to go again, or the id would look taken and a
        // later find would meet a null item.
        QelUnordered_QelSceneItemId__QelSceneItemIndexErase(&group->index, inserted.first);
        return false;
    }
    node->item = item;
    // Links the node just before the sentinel, which is the end of the list, so the newest item is
    // drawn last. With A and B present, C gets B as previous and the sentinel as next.
    node->next = &group->list;
    node->previous = group->list.previous;
    group->list.previous->next = node;
    group->list.previous = node;
    inserted.first->value.second = {item, node};
    // In a group that is not attached yet, this is left to GroupAttach.
    if (group->scene)
        QelSceneItemAttach(item, group->scene);
    return true;
}

void QelSceneGroupRemoveItem(QelSceneGroup* group, QelSceneItem* item)
{
    QelMutexLocker lock(&group->mutex);
    auto* entry = QelUnordered_QelSceneItemId__QelSceneItemIndexFind(&group->index, &item->id);
    // The id alone is not enough: the entry must hold this very item, so a different object
    // carrying the same id cannot remove it.
    if (entry == QelUnordered_QelSceneItemId__QelSceneItemIndexEnd(&group->index) ||
        entry->value.second.item != item)
        return;
    QelSceneGroupNode* node = entry->value.second.node;
    // In a circular list both neighbours exist, even for the only item, where both are the
    // sentinel.
    node->previous->next = node->next;
    node->next->previous = node->previous;
    QelAllocatorDeallocate(group->allocator, node, sizeof(QelSceneGroupNode));
    QelUnordered_QelSceneItemId__QelSceneItemIndexErase(&group->index, entry);
    // Detached after unlinking but under the same lock, so no draw through this group can reach
    // the item once its resources are handed back.
    if (group->scene)
        QelSceneItemDetach(item, group->scene);
}

// ---------------------------------------------------------------- transforms

void QelSceneTransformPlugInConstruct(QelSceneTransformPlugIn* table,
                                      void (*apply)(QelSceneTransform*, QelScene*),
                                      void (*remove)(QelSceneTransform*, QelScene*))
{
    table->Apply = apply;
    table->Remove = remove;
}

QelSceneTransform* QelSceneTransformConstructBase(QelSceneTransform* transform,
                                                  const QelSceneTransformPlugIn* plugIn)
{
    transform->plugIn = plugIn;
    return transform;
}

void QelSceneTransformDestruct(QelSceneTransform*) {}

// Apply has to push exactly one matrix and Remove pop exactly one. Unlike an item's slots, these
// are called without a null test.
void QelSceneTransformApply(QelSceneTransform* transform, QelScene* scene)
{
    transform->plugIn->Apply(transform, scene);
}

void QelSceneTransformRemove(QelSceneTransform* transform, QelScene* scene)
{
    transform->plugIn->Remove(transform, scene);
}

void QelSceneTransformApplyInverse(QelSceneTransform* transform, const float in[3], float out[3])
{
    transform->plugIn->ApplyInverse(transform, in, out);
}

// Each transform's matrices are replaced by the owner while the render
// thread or a pick reads them: both sides hold the block's lock only while
// they copy, so a reader sees a whole old or a whole new transform.
struct QelSpinnerData
{
    std::mutex lock;
    // The parts of forward, which is toCentre times rotation times fromCentre: move the centre to
    // the origin, turn, move back.
    QelTransformationMatrix toCentre;
    QelRotationMatrix rotation;
    QelTransformationMatrix fromCentre;
    QelTransformationMatrix forward;
    QelTransformationMatrix inverse;
    // While false, forward and inverse may be out of date and readers disregard them.
    bool rotating;
};

struct QelCoordinateAxesData
{
    std::mutex lock;
    QelTransformationMatrix forward;
    // Derived from forward by AxesCalculate under the same lock, so drawing and picking agree.
    QelTransformationMatrix inverse;
};

struct QelViewpointData
{
    std::mutex lock;
    QelViewpointMatrix matrix;
};

namespace
{

// The allocator returns raw memory, so placement new is needed to construct the mutex and the
// matrices in it.
template <typename T> T* NewData(QelAllocator* allocator)
{
    void* p = QelAllocatorAllocate(allocator, sizeof(T));
    return p ? new (p) T() : nullptr;
}

// Accepting null lets a transform be destroyed after its construction failed. The destructor is
// called by hand, matching the placement new in NewData.
template <typename T> void DeleteData(QelAllocator* allocator, T* data)
{
    if (!data)
        return;
    data->~T();
    QelAllocatorDeallocate(allocator, data, sizeof(T));
}

// Without a matrix the stack is still pushed, because PopMatrix pops in either case.
void PushMatrix(QelScene* scene, const QelTransformationMatrix* m)
{
    QelOpenGlScene* b = BackEnd(scene);
    if (m)
        b->ops->PushAndMultMatrix(b, m);
    else
        b->ops->PushMatrix(b);
}

void PopMatrix(QelSceneTransform*, QelScene* scene)
{
    QelOpenGlScene* b = BackEnd(scene);
    b->ops->PopMatrix(b);
}

// Each transform type gives the matrix to push and the one that maps pick
// points back, copied under its block's lock; false: none (push the stack
// unchanged, copy the point).
template <bool (*Forward)(QelSceneTransform*, QelTransformationMatrix*)>
void ApplyWith(QelSceneTransform* transform, QelScene* scene)
{
    // A private copy, so the transform's lock is already released when the back end is called and
    // an owner changing the transform does not wait for graphics work.
    QelTransformationMatrix m;
    PushMatrix(scene, Forward(transform, &m) ? &m : nullptr);
}

template <bool (*Inverse)(QelSceneTransform*, QelTransformationMatrix*)>
void ApplyInverseWith(QelSceneTransform* transform, const float in[3], float out[3])
{
    QelTransformationMatrix m;
    if (Inverse(transform, &m))
        QelTransformationMatrixTransform(&m, in, out);
    else
        std::copy_n(in, 3, out);
}

// Holds the lock just while fn copies, and passes on its answer as to whether the matrix is to be
// used.
template <typename Data, typename Fn> bool Copy(Data* d, Fn fn)
{
    std::lock_guard<std::mutex> lock(d->lock);
    return fn(*d);
}

bool SpinnerForward(QelSceneTransform* transform, QelTransformationMatrix* m)
{
    return Copy(reinterpret_cast<QelSpinner*>(transform)->data,
                [m](QelSpinnerData& d)
                {
                    *m = d.forward;
                    // Read under the same lock as the matrix, so the flag and the matrix belong to
                    // the same position.
                    return d.rotating;
                });
}

bool SpinnerInverse(QelSceneTransform* transform, QelTransformationMatrix* m)
{
    return Copy(reinterpret_cast<QelSpinner*>(transform)->data,
                [m](QelSpinnerData& d)
                {
                    *m = d.inverse;
                    return d.rotating;
                });
}

bool AxesForward(QelSceneTransform* transform, QelTransformationMatrix* m)
{
    return Copy(reinterpret_cast<QelCoordinateAxes*>(transform)->data,
                [m](QelCoordinateAxesData& d)
                {
                    *m = d.forward;
                    return true;
                });
}

bool AxesInverse(QelSceneTransform* transform, QelTransformationMatrix* m)
{
    return Copy(reinterpret_cast<QelCoordinateAxes*>(transform)->data,
                [m](QelCoordinateAxesData& d)
                {
                    *m = d.inverse;
                    return true;
                });
}

bool ViewpointForward(QelSceneTransform* transform, QelTransformationMatrix* m)
{
    return Copy(reinterpret_cast<QelViewpoint*>(transform)->data,
                [m](QelViewpointData& d)
                {
                    *m = *QelViewpointMatrixGetMatrix(&d.matrix);
                    return true;
                });
}

bool ViewpointInverse(QelSceneTransform* transform, QelTransformationMatrix* m)
{
    return Copy(reinterpret_cast<QelViewpoint*>(transform)->data,
                [m](QelViewpointData& d)
                {
                    *m = *QelViewpointMatrixGetInverse(&d.matrix);
                    return true;
                });
}

const QelSceneTransformPlugIn kSpinnerPlugIn = {ApplyWith<SpinnerForward>, PopMatrix,
                                                ApplyInverseWith<SpinnerInverse>};
const QelSceneTransformPlugIn kAxesPlugIn = {ApplyWith<AxesForward>, PopMatrix,
                                             ApplyInverseWith<AxesInverse>};
const QelSceneTransformPlugIn kViewpointPlugIn = {ApplyWith<ViewpointForward>, PopMatrix,
                                                  ApplyInverseWith<ViewpointInverse>};

float F(double v)
{
    return static_cast<float>(v);
}

// The inversion works in place, hence the copy first. The caller holds the lock, except during
// construction, when no other thread has the data yet. An inverse exists only if the three axes
// are linearly independent.
void AxesCalculate(QelCoordinateAxesData* d)
{
    d->inverse = d->forward;
    QelTransformationMatrixInvert(&d->inverse);
}

} // namespace

// c is the centre and a the axis of rotation. Returns null when the data block cannot be
// allocated; the other spinner functions, apart from destruction and QelSpinnerGetTransform, need
// a successful construction.
QelSpinner* QelSpinnerConstruct(QelSpinner* spinner, QelAllocator* allocator, double cx, double cy,
                                double cz, double ax, double ay, double az)
{
    QelSceneTransformConstructBase(&spinner->transform, &kSpinnerPlugIn);
    spinner->allocator = allocator;
    spinner->data = NewData<QelSpinnerData>(allocator);
    if (!spinner->data)
        return nullptr;
    QelSpinnerData* d = spinner->data;
    QelTransformationMatrixConstructTranslate(&d->toCentre, F(cx), F(cy), F(cz));
    QelRotationMatrixConstruct(&d->rotation, 0.0f, F(ax), F(ay), F(az));
    QelTransformationMatrixConstructTranslate(&d->fromCentre, -F(cx), -F(cy), -F(cz));
    QelTransformationMatrixConstructIdentity(&d->forward);
    QelTransformationMatrixConstructIdentity(&d->inverse);
    d->rotating = false;
    return spinner;
}

void QelSpinnerDestruct(QelSpinner* spinner)
{
    DeleteData(spinner->allocator, spinner->data);
    spinner->data = nullptr;
}

// The angle is absolute, not added to the previous one.
void QelSpinnerSetPosition(QelSpinner* spinner, double degrees)
{
    QelSpinnerData* d = spinner->data;
    std::lock_guard<std::mutex> lock(d->lock);
    // Exactly 0 switches to the path without a matrix and leaves the old matrices unused. 360 is
    // not 0, so it goes through the full calculation.
    d->rotating = degrees != 0;
    if (!d->rotating)
        return;
    QelRotationMatrixSetPosition(&d->rotation, F(degrees));
    // For a half turn about z with centre (1,0,0), the point (3,0,0) is moved to (2,0,0), turned
    // to (-2,0,0) and moved back to (-1,0,0).
    QelTransformationMatrixMultiply(&d->toCentre, QelRotationMatrixGetMatrix(&d->rotation),
                                    &d->forward);
    // Undoing the turn needs only the inverse rotation between the same two translations, so no
    // general matrix inversion is done.
    QelTransformationMatrixMultiply(&d->toCentre, QelRotationMatrixGetInverse(&d->rotation),
                                    &d->inverse);
    QelTransformationMatrixMultiplyBy(&d->forward, &d->fromCentre);
    QelTransformationMatrixMultiplyBy(&d->inverse, &d->fromCentre);
}

// Points into the spinner itself, which must therefore stay at its address as long as an item uses
// the transform.
QelSceneTransform* QelSpinnerGetTransform(QelSpinner* spinner)
{
    return &spinner->transform;
}

QelCoordinateAxes* QelCoordinateAxesConstruct(QelCoordinateAxes* axes, QelAllocator* allocator,
                                              double ox, double oy, double oz, double xx, double xy,
                                              double xz, double yx, double yy, double yz, double zx,
                                              double zy, double zz)
{
    QelSceneTransformConstructBase(&axes->transform, &kAxesPlugIn);
    axes->allocator = allocator;
    axes->data = NewData<QelCoordinateAxesData>(allocator);
    if (!axes->data)
        return nullptr;
    // Column by column: the x, y and z axes, then the origin. With x axis (0,1,0) and origin
    // (5,0,0), the item's point (1,0,0) lands at (5,1,0) in the parent.
    const float values[16] = {F(xx), F(xy), F(xz), 0, F(yx), F(yy), F(yz), 0,
                              F(zx), F(zy), F(zz), 0, F(ox), F(oy), F(oz), 1};
    QelTransformationMatrixConstruct(&axes->data->forward, values);
    AxesCalculate(axes->data);
    return axes;
}

void QelCoordinateAxesDestruct(QelCoordinateAxes* axes)
{
    DeleteData(axes->allocator, axes->data);
    axes->data = nullptr;
}

void QelCoordinateAxesSetOrigin(QelCoordinateAxes* axes, double x, double y, double z)
{
    QelCoordinateAxesData* d = axes->data;
    std::lock_guard<std::mutex> lock(d->lock);
    // Elements 12 to 14 are the translation column, so the axes keep their values; the inverse
    // depends on both and is calculated again.
    d->forward.m[12] = F(x);
    d->forward.m[13] = F(y);
    d->forward.m[14] = F(z);
    AxesCalculate(d);
}

void QelCoordinateAxesSetAxes(QelCoordinateAxes* axes, double xx, double xy, double xz, double yx,
                              double yy, double yz, double zx, double zy, double zz)
{
    QelCoordinateAxesData* d = axes->data;
    std::lock_guard<std::mutex> lock(d->lock);
    const double values[9] = {xx, xy, xz, yx, yy, yz, zx, zy, zz};
    // Steps by 4 in the matrix but by 3 in the input: column 2, row 1 puts values[7], which is zy,
    // into m[9]. The bottom row and the origin column are not touched.
    for (int column = 0; column < 3; ++column)
        for (int row = 0; row < 3; ++row)
            d->forward.m[column * 4 + row] = F(values[column * 3 + row]);
    AxesCalculate(d);
}

QelSceneTransform* QelCoordinateAxesGetTransform(QelCoordinateAxes* axes)
{
    return &axes->transform;
}

QelViewpoint* QelViewpointConstruct(QelViewpoint* viewpoint, QelAllocator* allocator, double eyeX,
                                    double eyeY, double eyeZ, double viewX, double viewY,
                                    double viewZ, double upX, double upY, double upZ)
{
    QelSceneTransformConstructBase(&viewpoint->transform, &kViewpointPlugIn);
    viewpoint->allocator = allocator;
    viewpoint->data = NewData<QelViewpointData>(allocator);
    if (!viewpoint->data)
        return nullptr;
    // The matrix can refuse its input; the block is then freed and the pointer cleared, so a later
    // QelViewpointDestruct does not free it twice.
    if (!QelViewpointMatrixConstruct(&viewpoint->data->matrix, F(eyeX), F(eyeY), F(eyeZ), F(viewX),
                                     F(viewY), F(viewZ), F(upX), F(upY), F(upZ)))
    {
        DeleteData(allocator, viewpoint->data);
        viewpoint->data = nullptr;
        return nullptr;
    }
    return viewpoint;
}

void QelViewpointDestruct(QelViewpoint* viewpoint)
{
    DeleteData(viewpoint->allocator, viewpoint->data);
    viewpoint->data = nullptr;
}

// Changes one of the three inputs and leaves the others to the stored matrix. The lock spans the
// whole update, so a frame copies the view from before or after it, not a mixture.
void QelViewpointSetEye(QelViewpoint* viewpoint, double x, double y, double z)
{
    std::lock_guard<std::mutex> lock(viewpoint->data->lock);
    QelViewpointMatrixSetEye(&viewpoint->data->matrix, F(x), F(y), F(z));
}

void QelViewpointSetView(QelViewpoint* viewpoint, double x, double y, double z)
{
    std::lock_guard<std::mutex> lock(viewpoint->data->lock);
    QelViewpointMatrixSetView(&viewpoint->data->matrix, F(x), F(y), F(z));
}

void QelViewpointSetUp(QelViewpoint* viewpoint, double x, double y, double z)
{
    std::lock_guard<std::mutex> lock(viewpoint->data->lock);
    QelViewpointMatrixSetUp(&viewpoint->data->matrix, F(x), F(y), F(z));
}

QelSceneTransform* QelViewpointGetTransform(QelViewpoint* viewpoint)
{
    return &viewpoint->transform;
}
