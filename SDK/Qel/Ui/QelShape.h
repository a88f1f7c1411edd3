#pragma once
// Shapes that video screens are drawn in: a plug-in of five slots that the
// screen and the drawing back end call. A shape's vertices serve both as
// positions and as texture coordinates. Shapes that screens are clipped to
// are laid out in the unit square and can tell whether a point is inside.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"

struct QelScene;
struct QelShape;

struct QelShapePlugIn
{
    void (*Load)(QelShape* shape, QelScene* scene);            // hand the vertices to the back end
    void (*Unload)(QelShape* shape, QelScene* scene);          // the back end's UnloadVertexData
    void (*Draw)(QelShape* shape, QelScene* scene);            // the filled shape
    void (*Outline)(QelShape* shape, QelScene* scene);         // the border ring; may be NULL
    bool (*Contains)(const QelShape* shape, float x, float y); // may be NULL
};

struct QelShape
{
    const QelShapePlugIn* plugIn;
};

// Fills Load, Draw and Unload; the other slots are left as they are.
void QelShapePlugInConstruct(QelShapePlugIn* table, void (*load)(QelShape*, QelScene*),
                             void (*draw)(QelShape*, QelScene*),
                             void (*unload)(QelShape*, QelScene*));
QelShape* QelShapeConstructBase(QelShape* shape, const QelShapePlugIn* plugIn);
void QelShapeDestruct(QelShape* shape);
void QelShapeLoad(QelShape* shape, QelScene* scene);
void QelShapeUnload(QelShape* shape, QelScene* scene);
void QelShapeDraw(QelShape* shape, QelScene* scene);
void QelShapeOutline(QelShape* shape, QelScene* scene); // nothing without the slot
bool QelShapeContains(const QelShape* shape, float x, float y);

// A convex polygon listed counter-clockwise, drawn as one triangle fan.
struct QelPolygon
{
    QelShape shape;
    uint32_t vertexCount;
    float* points; // x, y pairs
    QelAllocator* allocator;
};

// points: 2n doubles (x, y pairs). NULL when the points cannot be stored.
QelPolygon* QelPolygonConstruct(QelPolygon* polygon, const double* points, uint32_t n,
                                QelAllocator* allocator);
void QelPolygonDestruct(QelPolygon* polygon);
QelShape* QelPolygonGetShape(QelPolygon* polygon);

// Convex polygons over shared vertices, one triangle fan each.
struct QelPlanarShape
{
    QelShape shape;
    uint32_t polygonCount;
    uint32_t* counts; // per polygon, or NULL: every polygon is a triangle
    uint32_t indexCount;
    uint16_t* indices;
    uint32_t vertexCount; // the largest index + 1
    float* points;
    QelAllocator* allocator;
};

// indices are stored as 16-bit values; counts may be NULL (triangles).
QelPlanarShape* QelPlanarShapeConstruct(QelPlanarShape* shape, const double* points,
                                        const uint32_t* indices, const uint32_t* counts,
                                        uint32_t polygonCount, QelAllocator* allocator);
void QelPlanarShapeDestruct(QelPlanarShape* shape);
QelShape* QelPlanarShapeGetShape(QelPlanarShape* shape);

// The shape a screen draws its rectangle in: the outer rectangle (0,0)
// (w,0) (w,h) (0,h), then the inner one inset by the border width, whose
// ring is the outline.
struct QelRectShape_
{
    QelShape shape;
    float vertices[16];
};
QelRectShape_* QelRectShapeConstruct_(QelRectShape_* shape, float width, float height,
                                      float border);
