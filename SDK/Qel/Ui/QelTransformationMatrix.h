/*
 * Builds, chains and inverts transforms of points in space, and pairs two kinds of them, a
 * rotation and a camera, with their inverses. The plain matrix is a bare array that the builders
 * fill and the products combine. The two larger structs also keep the inputs they were made from;
 * a setter stores its new input and rebuilds both matrices at once, and the getters just return
 * pointers to them. So these structs must be constructed before a setter or getter is called, and
 * writing their fields directly leaves the matrices out of date. All storage comes from the
 * caller.
 */
#pragma once
// 4 x 4 single-precision matrices in OpenGL's column-major layout: element
// (row r, column c) is entry 4c + r, translations sit in entries 12, 13, 14.
// Points are column vectors multiplied from the right, so A.B applies B
// first. Angles are degrees.

struct QelTransformationMatrix
{
    // Entry e is row e % 4 and column e / 4: entry 13 is row 1, column 3, the y translation.
    float m[16];
};

// Sets nothing; fill the matrix before reading it.
QelTransformationMatrix* QelTransformationMatrixConstructDefault(QelTransformationMatrix* m);
// Same effect as QelTransformationMatrixFill; the values are copied, so the array need not outlive
// the call.
QelTransformationMatrix* QelTransformationMatrixConstruct(QelTransformationMatrix* m,
                                                          const float values[16]);
QelTransformationMatrix* QelTransformationMatrixConstructCopy(QelTransformationMatrix* m,
                                                              const QelTransformationMatrix* other);
// Returns m, as the other functions here that fill a matrix do, so calls can be nested.
QelTransformationMatrix* QelTransformationMatrixAssign(QelTransformationMatrix* m,
                                                       const QelTransformationMatrix* other);
QelTransformationMatrix* QelTransformationMatrixFill(QelTransformationMatrix* m,
                                                     const float values[16]);
// The neutral start for a chain of products: points pass through it unchanged.
QelTransformationMatrix* QelTransformationMatrixConstructIdentity(QelTransformationMatrix* m);
QelTransformationMatrix* QelTransformationMatrixMakeIdentity(QelTransformationMatrix* m);
// Also clears entry 15, so this is no usable transform by itself: every point would get w = 0.
QelTransformationMatrix* QelTransformationMatrixConstructZero(QelTransformationMatrix* m);
QelTransformationMatrix* QelTransformationMatrixClear(QelTransformationMatrix* m);
void QelTransformationMatrixDestruct(QelTransformationMatrix* m);

// Builders: Construct returns m, Assign overwrites it.
QelTransformationMatrix* QelTransformationMatrixConstructTranslate(QelTransformationMatrix* m,
                                                                   float x, float y, float z);
QelTransformationMatrix* QelTransformationMatrixAssignTranslate(QelTransformationMatrix* m, float x,
                                                                float y, float z);
// The axis runs through the origin and need not have unit length. Positive angles follow the
// right-hand rule: 90 degrees about z takes the x axis to the y axis. To turn about another point,
// place this between two translations.
QelTransformationMatrix* QelTransformationMatrixConstructRotate(QelTransformationMatrix* m,
                                                                float angle, float x, float y,
                                                                float z);
QelTransformationMatrix* QelTransformationMatrixAssignRotate(QelTransformationMatrix* m,
                                                             float angle, float x, float y,
                                                             float z);
QelTransformationMatrix* QelTransformationMatrixConstructScale(QelTransformationMatrix* m, float x,
                                                               float y, float z);
// Scales about the origin, so a shape that lies away from it also moves.
QelTransformationMatrix* QelTransformationMatrixAssignScale(QelTransformationMatrix* m, float x,
                                                            float y, float z);
// The plane similarity (rotation, uniform scale, translation) carrying
// (x0, y0) to (X0, Y0) and (x1, y1) to (X1, Y1).
QelTransformationMatrix* QelTransformationMatrixConstructTwirl(QelTransformationMatrix* m, float x0,
                                                               float y0, float x1, float y1,
                                                               float X0, float Y0, float X1,
                                                               float Y1);
// The two source points must differ. Mirroring is not possible, as two point pairs fix just a
// turn, a uniform scale and a shift.
QelTransformationMatrix* QelTransformationMatrixAssignTwirl(QelTransformationMatrix* m, float x0,
                                                            float y0, float x1, float y1, float X0,
                                                            float Y0, float X1, float Y1);
// Gives the world-to-camera matrix. The up vector is normalised inside, but it must not be
// parallel to the line from eye to look-at point, and those two points must differ.
QelTransformationMatrix* QelTransformationMatrixConstructViewpoint(QelTransformationMatrix* m,
                                                                   float eyeX, float eyeY,
                                                                   float eyeZ, float atX, float atY,
                                                                   float atZ, float upX, float upY,
                                                                   float upZ);
QelTransformationMatrix* QelTransformationMatrixAssignViewpoint(QelTransformationMatrix* m,
                                                                float eyeX, float eyeY, float eyeZ,
                                                                float atX, float atY, float atZ,
                                                                float upX, float upY, float upZ);
// near and far are distances along the negative z axis, not z coordinates. Swapping bottom and top
// flips the picture, which suits coordinates that grow downwards.
QelTransformationMatrix* QelTransformationMatrixConstructOrtho(QelTransformationMatrix* m,
                                                               float left, float right,
                                                               float bottom, float top, float near,
                                                               float far);
QelTransformationMatrix* QelTransformationMatrixAssignOrtho(QelTransformationMatrix* m, float left,
                                                            float right, float bottom, float top,
                                                            float near, float far);
// The four side bounds are measured on the near plane. near and far are distances in front of the
// camera; both should be positive and must differ.
QelTransformationMatrix* QelTransformationMatrixConstructFrustum(QelTransformationMatrix* m,
                                                                 float left, float right,
                                                                 float bottom, float top,
                                                                 float near, float far);
QelTransformationMatrix* QelTransformationMatrixAssignFrustum(QelTransformationMatrix* m,
                                                              float left, float right, float bottom,
                                                              float top, float near, float far);

// out = a.b; out may be a or b.
void QelTransformationMatrixMultiply(const QelTransformationMatrix* a,
                                     const QelTransformationMatrix* b,
                                     QelTransformationMatrix* out);
// Leaves a.b in a, so b acts on points before the old a. Both arguments may be the same matrix,
// which squares it.
void QelTransformationMatrixMultiplyBy(QelTransformationMatrix* a,
                                       const QelTransformationMatrix* b);
// Both of these multiply on the right. To move and then scale a point, call the scale first and
// the translation second.
void QelTransformationMatrixMultTranslate(QelTransformationMatrix* m, float x, float y, float z);
void QelTransformationMatrixMultScale(QelTransformationMatrix* m, float x, float y, float z);
// (x, y, z, 1) through m, divided by the resulting w; in and out may alias.
void QelTransformationMatrixTransform(const QelTransformationMatrix* m, const float in[3],
                                      float out[3]);
// In place. A singular matrix gives infinities or NaNs; there is no error.
void QelTransformationMatrixInvert(QelTransformationMatrix* m);
// Sixteen floats in column-major order, still owned by m.
float* QelTransformationMatrixGetElements(QelTransformationMatrix* m);
const float* QelTransformationMatrixGetElementsConst(const QelTransformationMatrix* m);

// A rotation about a fixed unit axis that keeps its inverse (the transpose).
struct QelRotationMatrix
{
    // matrix and inverse are written together on every change of angle, so they always describe
    // the same rotation unless written from outside.
    QelTransformationMatrix matrix;
    QelTransformationMatrix inverse;
    // The axis after normalisation. The constructor sets it and a change of angle leaves it alone.
    float x, y, z;
    // Products of the axis components, kept so that they need not be multiplied again for each
    // angle. They must match x, y and z.
    float xx, yy, zz, xy, xz, yz;
};

// Use this instead of the plain builder when the angle changes often or the inverse is wanted too.
QelRotationMatrix* QelRotationMatrixConstruct(QelRotationMatrix* r, float angle, float x, float y,
                                              float z);
// Sets the angle in degrees from the unrotated position. r must have been constructed, as the axis
// is taken from it.
void QelRotationMatrixSetPosition(QelRotationMatrix* r, float angle);
QelRotationMatrix* QelRotationMatrixConstructCopy(QelRotationMatrix* r,
                                                  const QelRotationMatrix* other);
QelRotationMatrix* QelRotationMatrixAssign(QelRotationMatrix* r, const QelRotationMatrix* other);
void QelRotationMatrixDestruct(QelRotationMatrix* r);
const QelTransformationMatrix* QelRotationMatrixGetMatrix(const QelRotationMatrix* r);
// Equals the rotation by the negative angle about the same axis.
const QelTransformationMatrix* QelRotationMatrixGetInverse(const QelRotationMatrix* r);

// A camera from eye, look-at point and up vector. The side and up axes are
// not normalised again, so an up vector that is not perpendicular to the
// viewing direction gives a sheared camera.
struct QelViewpointMatrix
{
    QelTransformationMatrix view; // world to camera
    // Columns are the camera's right, up and backward axes and the eye position; view is computed
    // as its inverse.
    QelTransformationMatrix cameraToWorld;
    // The inputs are kept so that a setter can replace one and rebuild from the others.
    float eye[3];
    float at[3];
    float up[3];        // unit
    float direction[3]; // unit, from the look-at point to the eye
};

// Stores the inputs and computes both matrices straight away.
QelViewpointMatrix* QelViewpointMatrixConstruct(QelViewpointMatrix* v, float eyeX, float eyeY,
                                                float eyeZ, float atX, float atY, float atZ,
                                                float upX, float upY, float upZ);
// Each setter performs a full rebuild, including a matrix inversion. When eye, look-at point and
// up all change, one new construct call does the work of three and avoids intermediate states in
// which eye and look-at point might coincide.
void QelViewpointMatrixSetEye(QelViewpointMatrix* v, float x, float y, float z);
void QelViewpointMatrixSetView(QelViewpointMatrix* v, float x, float y, float z);
void QelViewpointMatrixSetUp(QelViewpointMatrix* v, float x, float y, float z);
QelViewpointMatrix* QelViewpointMatrixConstructCopy(QelViewpointMatrix* v,
                                                    const QelViewpointMatrix* other);
QelViewpointMatrix* QelViewpointMatrixAssign(QelViewpointMatrix* v,
                                             const QelViewpointMatrix* other);
void QelViewpointMatrixDestruct(QelViewpointMatrix* v);
// The pointer stays the same for the life of v, while the contents follow each setter. Copy the
// matrix to keep an earlier view.
const QelTransformationMatrix* QelViewpointMatrixGetMatrix(const QelViewpointMatrix* v);
// Takes camera coordinates back to the world, for example to find where a point seen by the camera
// lies.
const QelTransformationMatrix* QelViewpointMatrixGetInverse(const QelViewpointMatrix* v);
