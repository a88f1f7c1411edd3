// Shapes: polygons, planar shapes and the screens' rectangle.
#include "QelShape.h"

#include <algorithm>

#include "QelOpenGlScene.h"
#include "QelScene.h"

namespace
{

QelOpenGlScene* BackEnd(QelScene* scene)
{
    return scene->backEnd;
}

// Each vertex is two floats, so four vertices hand over 32 bytes.
void LoadPoints(QelScene* scene, const float* points, uint32_t vertexCount)
{
    QelOpenGlScene* b = BackEnd(scene);
    b->ops->LoadVertexData(b, points, vertexCount * 2 * sizeof(float));
}

// Shared by all three plug-in tables: the back end's call takes no shape, so nothing here depends
// on the kind.
void Unload(QelShape*, QelScene* scene)
{
    QelOpenGlScene* b = BackEnd(scene);
    b->ops->UnloadVertexData(b);
}

// Inside a convex polygon listed counter-clockwise: on no edge's outer side.
template <typename Vertex> bool ConvexContains(uint32_t n, Vertex vertex, float x, float y)
{
    // Checks the sign of the cross product for each edge a to b; the modulo joins the last vertex
    // to the first. In the unit square the point (2, 0.5) fails at the edge (1,0)-(1,1), where 1 *
    // 1 > 0.5 * 0. The comparison is strict, so a point on an edge counts as inside. Listing the
    // vertices clockwise would turn the test round.
    for (uint32_t i = 0; i < n; ++i)
    {
        const float* a = vertex(i);
        const float* b = vertex((i + 1) % n);
        if ((b[1] - a[1]) * (x - a[0]) > (y - a[1]) * (b[0] - a[0]))
            return false;
    }
    return true;
}

// The cast holds because the QelShape is the first member of the struct; it has to stay first. The
// planar and rectangle casts below rest on the same rule.
QelPolygon* Polygon(QelShape* shape)
{
    return reinterpret_cast<QelPolygon*>(shape);
}

void PolygonLoad(QelShape* shape, QelScene* scene)
{
    LoadPoints(scene, Polygon(shape)->points, Polygon(shape)->vertexCount);
}

// Passes no vertices: the fan is drawn from what PolygonLoad handed to the back end, so loading
// has to come first.
void PolygonDraw(QelShape* shape, QelScene*)
{
    QelGlGetApi()->DrawArrays(GL_TRIANGLE_FAN, 0,
                              static_cast<GLsizei>(Polygon(shape)->vertexCount));
}

bool PolygonContains(const QelShape* shape, float x, float y)
{
    const auto* p = reinterpret_cast<const QelPolygon*>(shape);
    return ConvexContains(
        p->vertexCount, [p](uint32_t i) { return &p->points[i * 2]; }, x, y);
}

// The values follow the slot order Load, Unload, Draw, Outline, Contains. A null Outline makes
// QelShapeOutline do nothing for this kind.
const QelShapePlugIn kPolygonPlugIn = {PolygonLoad, Unload, PolygonDraw, nullptr, PolygonContains};

QelPlanarShape* Planar(QelShape* shape)
{
    return reinterpret_cast<QelPlanarShape*>(shape);
}

// Drawing, hit testing and the index total must agree on this size, or the walk through the
// indices slips into the next polygon.
uint32_t PolygonSize(const QelPlanarShape* p, uint32_t polygon)
{
    return p->counts ? p->counts[polygon] : 3;
}

void PlanarLoad(QelShape* shape, QelScene* scene)
{
    LoadPoints(scene, Planar(shape)->points, Planar(shape)->vertexCount);
}

// The indices of all polygons lie end to end. With counts 4 and 3 the first fan uses indices 0 to
// 3 and the second starts at index 4. They are passed as a pointer into memory, which OpenGL takes
// as such only while no element array buffer is bound.
void PlanarDraw(QelShape* shape, QelScene*)
{
    const QelPlanarShape* p = Planar(shape);
    const uint16_t* indices = p->indices;
    for (uint32_t i = 0; i < p->polygonCount; ++i)
    {
        const uint32_t n = PolygonSize(p, i);
        QelGlGetApi()->DrawElements(GL_TRIANGLE_FAN, static_cast<GLsizei>(n), GL_UNSIGNED_SHORT,
                                    indices);
        indices += n;
    }
}

// Walks the indices as PlanarDraw does and stops at the first polygon that holds the point, so the
// area is the union of the polygons.
bool PlanarContains(const QelShape* shape, float x, float y)
{
    const auto* p = reinterpret_cast<const QelPlanarShape*>(shape);
    const uint16_t* indices = p->indices;
    for (uint32_t i = 0; i < p->polygonCount; ++i)
    {
        const uint32_t n = PolygonSize(p, i);
        if (ConvexContains(
                n, [p, indices](uint32_t k) { return &p->points[indices[k] * 2]; }, x, y))
            return true;
        indices += n;
    }
    return false;
}

const QelShapePlugIn kPlanarPlugIn = {PlanarLoad, Unload, PlanarDraw, nullptr, PlanarContains};

QelRectShape_* Rect(QelShape* shape)
{
    return reinterpret_cast<QelRectShape_*>(shape);
}

void RectLoad(QelShape* shape, QelScene* scene)
{
    LoadPoints(scene, Rect(shape)->vertices, 8);
}

// Uses only the first four vertices, the outer rectangle; the other four serve the outline.
void RectDraw(QelShape*, QelScene*)
{
    QelGlGetApi()->DrawArrays(GL_TRIANGLE_FAN, 0, 4);
}

// Alternates inner vertices (4 to 7) with the outer corners (0 to 3) they belong to. Repeating 4,
// 0 at the end closes the ring: ten indices make eight triangles, two for each side.
void RectOutline(QelShape*, QelScene*)
{
    // The ring between the inner and the outer rectangle.
    static const uint16_t kRing[10] = {4, 0, 5, 1, 6, 2, 7, 3, 4, 0};
    QelGlGetApi()->DrawElements(GL_TRIANGLE_STRIP, 10, GL_UNSIGNED_SHORT, kRing);
}

// The only table here with an outline. It has no Contains, and QelShapeContains calls that slot
// without a test, so this shape is for drawing and not for hit testing.
const QelShapePlugIn kRectPlugIn = {RectLoad, Unload, RectDraw, RectOutline, nullptr};

// A count of zero still asks for one element, so a null result means failure and not an empty
// array.
template <typename T> T* Allocate(QelAllocator* allocator, size_t count)
{
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T) * std::max<size_t>(count, 1)));
}

// The allocator is told the size again, so count must be the one given to Allocate. The pointer is
// cleared through the reference, which makes a second call do nothing.
template <typename T> void Free(QelAllocator* allocator, T*& p, size_t count)
{
    if (p)
        QelAllocatorDeallocate(allocator, p, sizeof(T) * std::max<size_t>(count, 1));
    p = nullptr;
}

} // namespace

// Takes draw before unload, whereas the table's slots have Unload before Draw.
void QelShapePlugInConstruct(QelShapePlugIn* table, void (*load)(QelShape*, QelScene*),
                             void (*draw)(QelShape*, QelScene*),
                             void (*unload)(QelShape*, QelScene*))
{
    table->Load = load;
    table->Draw = draw;
    table->Unload = unload;
}

QelShape* QelShapeConstructBase(QelShape* shape, const QelShapePlugIn* plugIn)
{
    shape->plugIn = plugIn;
    return shape;
}

void QelShapeDestruct(QelShape*) {}

void QelShapeLoad(QelShape* shape, QelScene* scene)
{
    shape->plugIn->Load(shape, scene);
}

void QelShapeUnload(QelShape* shape, QelScene* scene)
{
    shape->plugIn->Unload(shape, scene);
}

void QelShapeDraw(QelShape* shape, QelScene* scene)
{
    shape->plugIn->Draw(shape, scene);
}

void QelShapeOutline(QelShape* shape, QelScene* scene)
{
    if (shape->plugIn->Outline)
        shape->plugIn->Outline(shape, scene);
}

bool QelShapeContains(const QelShape* shape, float x, float y)
{
    return shape->plugIn->Contains(shape, x, y);
}

QelPolygon* QelPolygonConstruct(QelPolygon* polygon, const double* points, uint32_t n,
                                QelAllocator* allocator)
{
    QelShapeConstructBase(&polygon->shape, &kPolygonPlugIn);
    polygon->allocator = allocator;
    polygon->vertexCount = n;
    // The double coordinates are narrowed to float, the type that LoadPoints hands over. When the
    // allocation fails, points is null and QelPolygonDestruct has nothing to free.
    polygon->points = Allocate<float>(allocator, size_t{n} * 2);
    if (!polygon->points)
        return nullptr;
    for (uint32_t i = 0; i < n * 2; ++i)
        polygon->points[i] = static_cast<float>(points[i]);
    return polygon;
}

void QelPolygonDestruct(QelPolygon* polygon)
{
    Free(polygon->allocator, polygon->points, size_t{polygon->vertexCount} * 2);
}

QelShape* QelPolygonGetShape(QelPolygon* polygon)
{
    return &polygon->shape;
}

QelPlanarShape* QelPlanarShapeConstruct(QelPlanarShape* shape, const double* points,
                                        const uint32_t* indices, const uint32_t* counts,
                                        uint32_t polygonCount, QelAllocator* allocator)
{
    QelShapeConstructBase(&shape->shape, &kPlanarPlugIn);
    shape->allocator = allocator;
    shape->polygonCount = polygonCount;
    // Cleared before the first allocation, so that the failure paths and the destructor can pass
    // any of them to Free.
    shape->counts = nullptr;
    shape->indices = nullptr;
    shape->points = nullptr;
    uint32_t total = 3 * polygonCount;
    if (counts)
    {
        shape->counts = Allocate<uint32_t>(allocator, polygonCount);
        if (!shape->counts)
            return nullptr;
        total = 0;
        // Copies the counts and adds them up in one step; counts 4 and 3 give 7 indices, where two
        // triangles without counts give 6.
        for (uint32_t i = 0; i < polygonCount; ++i)
            total += shape->counts[i] = counts[i];
    }
    shape->indexCount = total;
    shape->indices = Allocate<uint16_t>(allocator, total);
    if (!shape->indices)
    {
        Free(allocator, shape->counts, polygonCount);
        return nullptr;
    }
    // No vertex count is passed in, so it comes from the indices: 0, 1, 2, 0, 2, 3 have the
    // largest index 3, which makes 4 vertices and 8 doubles to read from points. The largest is
    // taken from the stored 16-bit values, the ones that drawing uses.
    uint32_t largest = 0;
    for (uint32_t i = 0; i < total; ++i)
    {
        shape->indices[i] = static_cast<uint16_t>(indices[i]);
        largest = std::max<uint32_t>(largest, shape->indices[i]);
    }
    shape->vertexCount = largest + 1;
    shape->points = Allocate<float>(allocator, size_t{shape->vertexCount} * 2);
    if (!shape->points)
    {
        Free(allocator, shape->indices, total);
        Free(allocator, shape->counts, polygonCount);
        return nullptr;
    }
    for (uint32_t i = 0; i < shape->vertexCount * 2; ++i)
        shape->points[i] = static_cast<float>(points[i]);
    return shape;
}

void QelPlanarShapeDestruct(QelPlanarShape* shape)
{
    // The sizes are worked out from vertexCount, indexCount and polygonCount, so these must not
    // change after construction.
    Free(shape->allocator, shape->points, size_t{shape->vertexCount} * 2);
    Free(shape->allocator, shape->indices, shape->indexCount);
    if (shape->counts)
        Free(shape->allocator, shape->counts, shape->polygonCount);
}

QelShape* QelPlanarShapeGetShape(QelPlanarShape* shape)
{
    return &shape->shape;
}

QelRectShape_* QelRectShapeConstruct_(QelRectShape_* shape, float w, float h, float b)
{
    QelShapeConstructBase(&shape->shape, &kRectPlugIn);
    // Vertex k + 4 is corner k moved inwards by b, the pairing that RectOutline relies on. For w
    // 100, h 50 and b 2 the inner corners are (2,2), (98,2), (98,48) and (2,48).
    const float v[16] = {0, 0, w, 0, w, h, 0, h, b, b, w - b, b, w - b, h - b, b, h - b};
    std::copy_n(v, 16, shape->vertices);
    return shape;
}
