#pragma once
// Shapes that video screens are drawn in: a plug-in of five slots that the
// drawing back end calls (the shape's Draw in particular).
#include <cstdint>

struct QelScene;
struct QelShape;

struct QelShapePlugIn
{
    void (*Load)(QelShape* shape, QelScene* scene);
    void (*Unload)(QelShape* shape, QelScene* scene);
    void (*Draw)(QelShape* shape, QelScene* scene);
    void (*Outline)(QelShape* shape, QelScene* scene);         // may be NULL
    bool (*Contains)(const QelShape* shape, float x, float y); // may be NULL
};

struct QelShape
{
    const QelShapePlugIn* plugIn;
};
