// Matrix builders, products and the pivot-raising Gauss-Jordan inverse.
#include "QelTransformationMatrix.h"

#include <cmath>
#include <cstring>

namespace
{

// Degrees to radians in single precision, as every rotation here is built.
constexpr float kDegreesToRadians = 0.0174532924f;

// Zeroing first lets a builder write just its nonzero entries. All sixteen floats are cleared, so
// nothing from the matrix's earlier use shows through.
void SetZero(QelTransformationMatrix* m)
{
    std::memset(m->m, 0, sizeof(m->m));
}

// The diagonal is entries 0, 5, 10 and 15 because row and column are equal there, and 4c + r
// becomes 5r.
void SetIdentity(QelTransformationMatrix* m)
{
    SetZero(m);
    m->m[0] = m->m[5] = m->m[10] = m->m[15] = 1.0f;
}

// Scales v to length 1 in place. The vector must not be zero: its length would be 0 and each
// component would become 0/0, a NaN that spreads into any matrix built from it.
void Normalise(float v[3])
{
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    v[0] /= length;
    v[1] /= length;
    v[2] /= length;
}

// Right-handed cross product, so x cross y gives z. The result goes through locals, which lets out
// be the same array as a or b.
void Cross(const float a[3], const float b[3], float out[3])
{
    const float x = a[1] * b[2] - a[2] * b[1];
    const float y = a[2] * b[0] - a[0] * b[2];
    const float z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// Rebuilds both matrices of r from its stored axis and axis products, which must already be set
// and belong to a unit axis. For the axis (0, 0, 1) and 90 degrees, c is about 0 and s and t about
// 1, so e[1] is 1 and e[4] is -1: the point (1, 0, 0) turns to (0, 1, 0).
void CalculateRotation(QelRotationMatrix* r, float angle)
{
    const float radians = angle * kDegreesToRadians;
    const float c = std::cos(radians);
    const float s = std::sin(radians);
    const float t = 1.0f - c;
    float* e = r->matrix.m;
    // Clears the translation and the bottom row, which the assignments below do not write apart
    // from e[15].
    SetZero(&r->matrix);
    e[0] = r->xx * t + c;
    e[1] = r->xy * t + r->z * s;
    e[2] = r->xz * t - r->y * s;
    e[4] = r->xy * t - r->z * s;
    e[5] = r->yy * t + c;
    e[6] = r->yz * t + r->x * s;
    e[8] = r->xz * t + r->y * s;
    e[9] = r->yz * t - r->x * s;
    e[10] = r->zz * t + c;
    e[15] = 1.0f;
    // Swapping rows and columns inverts a rotation without any elimination. This holds only while
    // the axis has unit length; the fourth row and column are 0, 0, 0, 1 either way.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            r->inverse.m[4 * column + row] = e[4 * row + column];
}

// Builds the camera axes from the unit up and direction vectors, then derives view by inverting
// the result. With eye (0, 0, 5), look-at point (0, 0, 0) and up (0, 1, 0), direction is (0, 0,
// 1), side (1, 0, 0) and up (0, 1, 0), so view moves the world by -5 along z and the look-at point
// lands in front of the camera on the negative z axis.
void CalculateViewpoint(QelViewpointMatrix* v)
{
    float side[3];
    float up[3];
    // The order of the factors fixes the handedness: up cross direction gives the camera's right.
    // If the two are parallel, side and the recomputed up are both zero and the matrix cannot be
    // inverted.
    Cross(v->up, v->direction, side);
    // This local up is perpendicular to the viewing direction. It does not replace v->up, so later
    // changes of eye or look-at point start again from the vector the caller gave.
    Cross(v->direction, side, up);
    float* c = v->cameraToWorld.m;
    for (int i = 0; i < 3; ++i)
    {
        // One axis per column, with the eye as the translation, so camera coordinates (0, 0, 0)
        // map to the eye.
        c[i] = side[i];
        c[4 + i] = up[i];
        c[8 + i] = v->direction[i];
        c[12 + i] = v->eye[i];
    }
    c[3] = c[7] = c[11] = 0.0f;
    c[15] = 1.0f;
    v->view = v->cameraToWorld;
    // The general inverse is needed here. Side and up have the length of the sine of the angle
    // between v->up and direction, about 0.866 at 60 degrees, so a transpose would invert the axes
    // only at a right angle.
    QelTransformationMatrixInvert(&v->view);
}

// Must run after any change of eye or at and before CalculateViewpoint, which reads direction. The
// eye and the look-at point must differ, or there is no direction to normalise.
void UpdateDirection(QelViewpointMatrix* v)
{
    for (int i = 0; i < 3; ++i)
        v->direction[i] = v->eye[i] - v->at[i];
    Normalise(v->direction);
}

} // namespace

// Leaves the storage as it is, so the elements have no defined value until another function fills
// them.
QelTransformationMatrix* QelTransformationMatrixConstructDefault(QelTransformationMatrix* m)
{
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstruct(QelTransformationMatrix* m,
                                                          const float values[16])
{
    return QelTransformationMatrixFill(m, values);
}

// Plain struct assignment copies the sixteen floats; the two matrices are independent afterwards.
QelTransformationMatrix* QelTransformationMatrixConstructCopy(QelTransformationMatrix* m,
                                                              const QelTransformationMatrix* other)
{
    *m = *other;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixAssign(QelTransformationMatrix* m,
                                                       const QelTransformationMatrix* other)
{
    *m = *other;
    return m;
}

// Copies the values as they lie, so they must already be in column-major order. There must be
// sixteen of them, and they must not overlap m, as memcpy requires.
QelTransformationMatrix* QelTransformationMatrixFill(QelTransformationMatrix* m,
                                                     const float values[16])
{
    std::memcpy(m->m, values, sizeof(m->m));
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructIdentity(QelTransformationMatrix* m)
{
    SetIdentity(m);
    return m;
}

QelTransformationMatrix* QelTransformationMatrixMakeIdentity(QelTransformationMatrix* m)
{
    SetIdentity(m);
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructZero(QelTransformationMatrix* m)
{
    SetZero(m);
    return m;
}

QelTransformationMatrix* QelTransformationMatrixClear(QelTransformationMatrix* m)
{
    SetZero(m);
    return m;
}

// The struct holds only floats, so there is nothing to release.
void QelTransformationMatrixDestruct(QelTransformationMatrix*) {}

// Starting from the identity leaves directions and scale alone; just the fourth column differs.
QelTransformationMatrix* QelTransformationMatrixAssignTranslate(QelTransformationMatrix* m, float x,
                                                                float y, float z)
{
    SetIdentity(m);
    m->m[12] = x;
    m->m[13] = y;
    m->m[14] = z;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructTranslate(QelTransformationMatrix* m,
                                                                   float x, float y, float z)
{
    return QelTransformationMatrixAssignTranslate(m, x, y, z);
}

// Goes through a temporary QelRotationMatrix, which normalises the axis: (0, 0, 2) gives the same
// result as (0, 0, 1). The inverse it also computes is dropped, so code that turns about one axis
// repeatedly does better to keep a QelRotationMatrix.
QelTransformationMatrix* QelTransformationMatrixAssignRotate(QelTransformationMatrix* m,
                                                             float angle, float x, float y, float z)
{
    QelRotationMatrix r;
    QelRotationMatrixConstruct(&r, angle, x, y, z);
    *m = r.matrix;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructRotate(QelTransformationMatrix* m,
                                                                float angle, float x, float y,
                                                                float z)
{
    return QelTransformationMatrixAssignRotate(m, angle, x, y, z);
}

// A factor of 0 flattens that axis and leaves a matrix that cannot be inverted. Negative factors
// mirror.
QelTransformationMatrix* QelTransformationMatrixAssignScale(QelTransformationMatrix* m, float x,
                                                            float y, float z)
{
    SetZero(m);
    m->m[0] = x;
    m->m[5] = y;
    m->m[10] = z;
    // Keeps w at 1, so the division in QelTransformationMatrixTransform changes nothing.
    m->m[15] = 1.0f;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructScale(QelTransformationMatrix* m, float x,
                                                               float y, float z)
{
    return QelTransformationMatrixAssignScale(m, x, y, z);
}

// Treats the two segments as complex numbers and divides target by source: a + ib holds scale
// times cosine and scale times sine of the turn. Carrying (0, 0) to (1, 1) and (1, 0) to (1, 3)
// gives dx 1, dy 0, dX 0, dY 2, hence a = 0 and b = 2; the point (1, 0) then goes to x = 1 and y =
// 2 + 1 = 3.
QelTransformationMatrix* QelTransformationMatrixAssignTwirl(QelTransformationMatrix* m, float x0,
                                                            float y0, float x1, float y1, float X0,
                                                            float Y0, float X1, float Y1)
{
    const float dx = x1 - x0;
    const float dy = y1 - y0;
    const float dX = X1 - X0;
    const float dY = Y1 - Y0;
    // Squared length of the source segment. It is 0 when both source points coincide, and the
    // divisions below then have no finite result.
    const float q = dx * dx + dy * dy;
    const float a = (dX * dx + dY * dy) / q;
    const float b = (dY * dx - dX * dy) / q;
    SetZero(m);
    m->m[0] = a;
    m->m[1] = b;
    m->m[4] = -b;
    m->m[5] = a;
    // z passes through unchanged, since the mapping concerns the plane alone.
    m->m[10] = 1.0f;
    // The translation is what remains after turning and scaling (x0, y0), which makes that point
    // land exactly on its target apart from rounding.
    m->m[12] = X0 - a * x0 + b * y0;
    m->m[13] = Y0 - a * y0 - b * x0;
    m->m[15] = 1.0f;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructTwirl(QelTransformationMatrix* m, float x0,
                                                               float y0, float x1, float y1,
                                                               float X0, float Y0, float X1,
                                                               float Y1)
{
    return QelTransformationMatrixAssignTwirl(m, x0, y0, x1, y1, X0, Y0, X1, Y1);
}

// Keeps just the world-to-camera half of a temporary camera. A camera that moves, or whose inverse
// is needed, is better held as a QelViewpointMatrix.
QelTransformationMatrix* QelTransformationMatrixAssignViewpoint(QelTransformationMatrix* m,
                                                                float eyeX, float eyeY, float eyeZ,
                                                                float atX, float atY, float atZ,
                                                                float upX, float upY, float upZ)
{
    QelViewpointMatrix v;
    QelViewpointMatrixConstruct(&v, eyeX, eyeY, eyeZ, atX, atY, atZ, upX, upY, upZ);
    *m = v.view;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructViewpoint(QelTransformationMatrix* m,
                                                                   float eyeX, float eyeY,
                                                                   float eyeZ, float atX, float atY,
                                                                   float atZ, float upX, float upY,
                                                                   float upZ)
{
    return QelTransformationMatrixAssignViewpoint(m, eyeX, eyeY, eyeZ, atX, atY, atZ, upX, upY,
                                                  upZ);
}

// Maps the box to -1..1 on each axis. With left 0 and right 800, entry 0 is 0.0025 and entry 12 is
// -1, so x = 0 gives -1 and x = 800 gives 1. Each pair of bounds must differ, as their difference
// is a divisor.
QelTransformationMatrix* QelTransformationMatrixAssignOrtho(QelTransformationMatrix* m, float left,
                                                            float right, float bottom, float top,
                                                            float near, float far)
{
    SetZero(m);
    m->m[0] = 2.0f / (right - left);
    m->m[5] = 2.0f / (top - bottom);
    // The minus sign turns the view around: the camera looks along negative z, so z = -near maps
    // to -1 and z = -far to 1.
    m->m[10] = -2.0f / (far - near);
    m->m[12] = -(right + left) / (right - left);
    m->m[13] = -(top + bottom) / (top - bottom);
    m->m[14] = -(far + near) / (far - near);
    m->m[15] = 1.0f;
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructOrtho(QelTransformationMatrix* m,
                                                               float left, float right,
                                                               float bottom, float top, float near,
                                                               float far)
{
    return QelTransformationMatrixAssignOrtho(m, left, right, bottom, top, near, far);
}

// Perspective projection whose division by w happens later, in QelTransformationMatrixTransform or
// in whatever consumes the matrix. With near 1 and far 3, entries 10 and 14 are -2 and -3: z = -1
// gives -1 with w 1, and z = -3 gives 3 with w 3, so depth runs from -1 to 1 after the division.
QelTransformationMatrix* QelTransformationMatrixAssignFrustum(QelTransformationMatrix* m,
                                                              float left, float right, float bottom,
                                                              float top, float near, float far)
{
    SetZero(m);
    m->m[0] = 2.0f * near / (right - left);
    m->m[5] = 2.0f * near / (top - bottom);
    // These two entries shift an off-centre window to the middle; they are 0 when the bounds are
    // symmetric.
    m->m[8] = (right + left) / (right - left);
    m->m[9] = (top + bottom) / (top - bottom);
    m->m[10] = -(far + near) / (far - near);
    // Makes w equal to -z, the distance in front of the camera. Entry 15 must stay 0 for this,
    // which is why the builder starts from zero and not from the identity.
    m->m[11] = -1.0f;
    m->m[14] = -(2.0f * near * far) / (far - near);
    return m;
}

QelTransformationMatrix* QelTransformationMatrixConstructFrustum(QelTransformationMatrix* m,
                                                                 float left, float right,
                                                                 float bottom, float top,
                                                                 float near, float far)
{
    return QelTransformationMatrixAssignFrustum(m, left, right, bottom, top, near, far);
}

void QelTransformationMatrixMultiply(const QelTransformationMatrix* a,
                                     const QelTransformationMatrix* b, QelTransformationMatrix* out)
{
    // Collects the result apart from the operands, since each element still needs a full row of a
    // and column of b after earlier elements are done. This is what lets out alias either one.
    QelTransformationMatrix product;
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
        {
            float sum = 0.0f;
            for (int k = 0; k < 4; ++k)
                sum += a->m[4 * k + row] * b->m[4 * column + k];
            product.m[4 * column + row] = sum;
        }
    *out = product;
}

void QelTransformationMatrixMultiplyBy(QelTransformationMatrix* a, const QelTransformationMatrix* b)
{
    QelTransformationMatrixMultiply(a, b, a);
}

// The new translation acts on points before what m already holds. If m scales by 2 and x is then
// translated by 3, the point x = 1 goes to (1 + 3) * 2 = 8, not to 5.
void QelTransformationMatrixMultTranslate(QelTransformationMatrix* m, float x, float y, float z)
{
    QelTransformationMatrix t;
    QelTransformationMatrixAssignTranslate(&t, x, y, z);
    QelTransformationMatrixMultiply(m, &t, m);
}

// Multiplies the first three columns of m by x, y and z. The fourth column, and with it the
// translation already in m, stays the same.
void QelTransformationMatrixMultScale(QelTransformationMatrix* m, float x, float y, float z)
{
    QelTransformationMatrix s;
    QelTransformationMatrixAssignScale(&s, x, y, z);
    QelTransformationMatrixMultiply(m, &s, m);
}

void QelTransformationMatrixTransform(const QelTransformationMatrix* m, const float in[3],
                                      float out[3])
{
    const float* e = m->m;
    // The input is read out before the first write to out, so both may be the same array.
    const float x = in[0];
    const float y = in[1];
    const float z = in[2];
    // For matrices with bottom row 0, 0, 0, 1 this is exactly 1. Under a frustum matrix it is -z,
    // so a point in the camera's own plane divides by zero.
    const float w = e[3] * x + e[7] * y + e[11] * z + e[15];
    out[0] = (e[0] * x + e[4] * y + e[8] * z + e[12]) / w;
    out[1] = (e[1] * x + e[5] * y + e[9] * z + e[13]) / w;
    out[2] = (e[2] * x + e[6] * y + e[10] * z + e[14]) / w;
}

// Applies the same row operations to a, which starts as the matrix, and to r, which starts as the
// identity. At each step r times the original equals a, so once a has become the identity r is the
// inverse.
void QelTransformationMatrixInvert(QelTransformationMatrix* m)
{
    // The elimination runs in double precision: raising small pivots adds
    // rows together, which would cost float results several digits.
    double a[4][4];
    double r[4][4];
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
        {
            // Switches from column-major storage to a[row][column], so that a row operation walks
            // along one C row.
            a[row][column] = m->m[4 * column + row];
            r[row][column] = row == column ? 1.0 : 0.0;
        }
    for (int i = 0; i < 4; ++i)
    {
        // A small pivot is raised by the magnitudes below it instead of
        // exchanging rows, so the row order of the result never changes.
        if (a[i][i] < 0.0625 && i < 3)
        {
            // Only rows below i may be added. They are already 0 in the columns before i, whereas
            // a row above has a 1 in its own column and would undo the finished work.
            for (int j = i + 1; j < 4; ++j)
            {
                // The sign makes the product with a[j][i] non-negative. An entry of 0 takes -1 and
                // adds nothing to the pivot, but its row is still subtracted in a and r alike,
                // which keeps them in step.
                const double e = a[j][i] > 0.0 ? 1.0 : -1.0;
                for (int c = i; c < 4; ++c)
                    a[i][c] += e * a[j][c];
                for (int c = 0; c < 4; ++c)
                    r[i][c] += e * r[j][c];
            }
        }
        // Saved before the loop, whose first step overwrites a[i][i] with 1.
        const double pivot = a[i][i];
        // Columns before i are already 0 in this row, so a can start at i. In r all four columns
        // may be filled.
        for (int c = i; c < 4; ++c)
            a[i][c] /= pivot;
        for (int c = 0; c < 4; ++c)
            r[i][c] /= pivot;
        // Clears column i above as well as below the pivot, so no back substitution is needed
        // afterwards.
        for (int j = 0; j < 4; ++j)
        {
            if (j == i)
                continue;
            // Read once up front, because the first subtraction sets a[j][i] to 0 and the rest of
            // the row still needs the factor.
            const double f = a[j][i];
            for (int c = i; c < 4; ++c)
                a[j][c] -= f * a[i][c];
            for (int c = 0; c < 4; ++c)
                r[j][c] -= f * r[i][c];
        }
    }
    // m is first written here, after all reading is finished, and goes back to column-major order
    // and single precision.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 4; ++column)
            m->m[4 * column + row] = static_cast<float>(r[row][column]);
}

// Points into m itself, so writing through it changes the matrix, and it lasts only as long as m
// does.
float* QelTransformationMatrixGetElements(QelTransformationMatrix* m)
{
    return m->m;
}

const float* QelTransformationMatrixGetElementsConst(const QelTransformationMatrix* m)
{
    return m->m;
}

// The axis may have any length but zero. Its six products are stored before CalculateRotation
// reads them, so a later change of angle costs one sine, one cosine and the sums.
QelRotationMatrix* QelRotationMatrixConstruct(QelRotationMatrix* r, float angle, float x, float y,
                                              float z)
{
    float axis[3] = {x, y, z};
    Normalise(axis);
    r->x = axis[0];
    r->y = axis[1];
    r->z = axis[2];
    r->xx = r->x * r->x;
    r->yy = r->y * r->y;
    r->zz = r->z * r->z;
    r->xy = r->x * r->y;
    r->xz = r->x * r->z;
    r->yz = r->y * r->z;
    CalculateRotation(r, angle);
    return r;
}

// The angle is absolute and not added to the last one: setting 30 twice leaves 30 degrees.
// Rebuilding from the stored axis also means rounding errors do not build up over many calls.
void QelRotationMatrixSetPosition(QelRotationMatrix* r, float angle)
{
    CalculateRotation(r, angle);
}

// Axis and products are copied along with both matrices, so the copy can be turned on its own.
QelRotationMatrix* QelRotationMatrixConstructCopy(QelRotationMatrix* r,
                                                  const QelRotationMatrix* other)
{
    *r = *other;
    return r;
}

QelRotationMatrix* QelRotationMatrixAssign(QelRotationMatrix* r, const QelRotationMatrix* other)
{
    *r = *other;
    return r;
}

void QelRotationMatrixDestruct(QelRotationMatrix*) {}

// Points into r; the next QelRotationMatrixSetPosition changes what it shows.
const QelTransformationMatrix* QelRotationMatrixGetMatrix(const QelRotationMatrix* r)
{
    return &r->matrix;
}

const QelTransformationMatrix* QelRotationMatrixGetInverse(const QelRotationMatrix* r)
{
    return &r->inverse;
}

QelViewpointMatrix* QelViewpointMatrixConstruct(QelViewpointMatrix* v, float eyeX, float eyeY,
                                                float eyeZ, float atX, float atY, float atZ,
                                                float upX, float upY, float upZ)
{
    v->eye[0] = eyeX;
    v->eye[1] = eyeY;
    v->eye[2] = eyeZ;
    v->at[0] = atX;
    v->at[1] = atY;
    v->at[2] = atZ;
    // Needs eye and at, and must precede CalculateViewpoint, which also needs the normalised up
    // set below.
    UpdateDirection(v);
    v->up[0] = upX;
    v->up[1] = upY;
    v->up[2] = upZ;
    Normalise(v->up);
    CalculateViewpoint(v);
    return v;
}

// Moving the eye while the look-at point stays put also turns the camera, so direction is
// refreshed before the matrices.
void QelViewpointMatrixSetEye(QelViewpointMatrix* v, float x, float y, float z)
{
    v->eye[0] = x;
    v->eye[1] = y;
    v->eye[2] = z;
    UpdateDirection(v);
    CalculateViewpoint(v);
}

// Turns the camera towards a new point from the same eye. The point must not be the eye itself.
void QelViewpointMatrixSetView(QelViewpointMatrix* v, float x, float y, float z)
{
    v->at[0] = x;
    v->at[1] = y;
    v->at[2] = z;
    UpdateDirection(v);
    CalculateViewpoint(v);
}

// Direction depends only on eye and at, so it is still valid and just the matrices are rebuilt.
// The vector may have any length but zero.
void QelViewpointMatrixSetUp(QelViewpointMatrix* v, float x, float y, float z)
{
    v->up[0] = x;
    v->up[1] = y;
    v->up[2] = z;
    Normalise(v->up);
    CalculateViewpoint(v);
}

// Takes the inputs as well as the matrices, so setters on the copy work without touching the
// original.
QelViewpointMatrix* QelViewpointMatrixConstructCopy(QelViewpointMatrix* v,
                                                    const QelViewpointMatrix* other)
{
    *v = *other;
    return v;
}

QelViewpointMatrix* QelViewpointMatrixAssign(QelViewpointMatrix* v, const QelViewpointMatrix* other)
{
    *v = *other;
    return v;
}

void QelViewpointMatrixDestruct(QelViewpointMatrix*) {}

const QelTransformationMatrix* QelViewpointMatrixGetMatrix(const QelViewpointMatrix* v)
{
    return &v->view;
}

// This is the matrix assembled directly from the axes and the eye, so it carries no rounding from
// the elimination.
const QelTransformationMatrix* QelViewpointMatrixGetInverse(const QelViewpointMatrix* v)
{
    return &v->cameraToWorld;
}
