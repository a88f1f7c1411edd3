/*
 * Maps normalized time, 0 to 1, onto normalized position, 0 to 1, along a constant-velocity,
 * constant-acceleration or constant-jerk curve. A constructor stores the function table of its
 * curve and works out the polynomial coefficients once; QelMotionProfileGetPosition then calls
 * through that table and evaluation only reads the profile. One shared default of each curve is
 * built through the init table, so QelMotionProfileInitialize_ has to run before the default
 * getters are used.
 */
#include "QelMotionProfile.h"

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelInit.h"

namespace
{
double ConstVelPosition(const QelMotionProfile*, double x)
{
    return x <= 0 ? 0 : x >= 1 ? 1 : x;
}

// The accelerating profiles are symmetric about 0.5: the second half is the
// first half mirrored.
template <class P, double (*Half)(const P*, double)>
double Symmetric(const QelMotionProfile* base, double x)
{
    // The cast needs base to sit at the start of P, and the profile to have been built with the
    // table instantiated for that same P.
    const P* p = reinterpret_cast<const P*>(base);
    // Folds time onto the first half. With the default acceleration profile, x = 0.75 gives u =
    // 0.25 and Half returns about 0.167, so the result is about 0.833. Times outside 0 to 1 make u
    // zero or negative, which clamps the result to 0 or 1.
    const double u = x <= 0.5 ? x : 1 - x;
    const double position = u <= 0 ? 0 : Half(p, u);
    return x <= 0.5 ? position : 1 - position;
}

// A parabola up to accelTime, then a straight line to the midpoint. Both pieces give the same
// value at accelTime, so either could own the boundary.
double AccelHalf(const QelConstAccelMotionProfile* p, double u)
{
    if (u <= p->accelTime)
        return (p->c2 * u + p->c1) * u + p->c0;
    return p->slope * u + p->offset;
}

// Four pieces, lowest power first in k: acceleration rises until t1, holds until t2, falls to zero
// at t3, then velocity is constant. The coefficients make neighbouring pieces meet, so position
// does not jump at a boundary.
double JerkHalf(const QelConstJerkMotionProfile* p, double u)
{
    const double* k = p->k;
    if (u < p->t1)
        return ((k[3] * u + k[2]) * u + k[1]) * u + k[0];
    if (u < p->t2)
        return (k[6] * u + k[5]) * u + k[4];
    if (u < p->t3)
        return ((k[10] * u + k[9]) * u + k[8]) * u + k[7];
    return k[12] * u + k[11];
}

const QelMotionProfilePlugIn kConstVel = {ConstVelPosition};
const QelMotionProfilePlugIn kConstAccel = {Symmetric<QelConstAccelMotionProfile, AccelHalf>};
const QelMotionProfilePlugIn kConstJerk = {Symmetric<QelConstJerkMotionProfile, JerkHalf>};

QelConstVelMotionProfile g_defaultVel;
QelConstAccelMotionProfile g_defaultAccel;
QelConstJerkMotionProfile g_defaultJerk;
// Indexed by curve in the order velocity, acceleration, jerk; the initializers and the default
// getters must agree on it.
bool g_defaultsBuilt[3];

bool DefaultConstVelMotionProfileInitialize()
{
    g_defaultsBuilt[0] = QelConstVelMotionProfileConstruct(&g_defaultVel) != nullptr;
    return g_defaultsBuilt[0];
}
bool DefaultConstAccelMotionProfileInitialize()
{
    g_defaultsBuilt[1] = QelConstAccelMotionProfileConstruct(&g_defaultAccel) != nullptr;
    return g_defaultsBuilt[1];
}
bool DefaultConstJerkMotionProfileInitialize()
{
    g_defaultsBuilt[2] = QelConstJerkMotionProfileConstruct(&g_defaultJerk) != nullptr;
    return g_defaultsBuilt[2];
}
void DefaultConstVelMotionProfileUninitialize() {}
void DefaultConstAccelMotionProfileUninitialize() {}
void DefaultConstJerkMotionProfileUninitialize() {}

const QelInitTableEntry kTable[] = {
    {DefaultConstVelMotionProfileInitialize, DefaultConstVelMotionProfileUninitialize},
    {DefaultConstAccelMotionProfileInitialize, DefaultConstAccelMotionProfileUninitialize},
    {DefaultConstJerkMotionProfileInitialize, DefaultConstJerkMotionProfileUninitialize},
};
int g_initCount = 0;
} // namespace

QelMotionProfilePlugIn* QelMotionProfilePlugInConstruct(QelMotionProfilePlugIn* table,
                                                        QelMotionProfileGetPositionFn getPosition)
{
    table->getPosition = getPosition;
    return table;
}

void QelMotionProfilePlugInDestruct(QelMotionProfilePlugIn*) {}

QelMotionProfile* QelMotionProfileConstructBase(QelMotionProfile* profile,
                                                const QelMotionProfilePlugIn* table)
{
    profile->table = table;
    return profile;
}

void QelMotionProfileDestruct(QelMotionProfile*) {}

double QelMotionProfileGetPosition(const QelMotionProfile* profile, double time)
{
    return profile->table->getPosition(profile, time);
}

QelConstVelMotionProfile* QelConstVelMotionProfileConstruct(QelConstVelMotionProfile* profile)
{
    QelMotionProfileConstructBase(&profile->base, &kConstVel);
    return profile;
}
void QelConstVelMotionProfileDestruct(QelConstVelMotionProfile*) {}
QelMotionProfile* QelConstVelMotionProfileGetBase(QelConstVelMotionProfile* profile)
{
    return &profile->base;
}
QelConstVelMotionProfile* QelConstVelMotionProfileGetDefault()
{
    // The uninitializers leave the built flag set, so the flag alone cannot show that the defaults
    // were shut down; the count is tested too.
    QEL_ASSERT(g_initCount > 0 && g_defaultsBuilt[0]);
    return &g_defaultVel;
}

QelConstAccelMotionProfile* QelConstAccelMotionProfileConstruct(QelConstAccelMotionProfile* profile)
{
    return QelConstAccelMotionProfileConstructEx(profile, 0.25);
}

QelConstAccelMotionProfile*
QelConstAccelMotionProfileConstructEx(QelConstAccelMotionProfile* profile, double t)
{
    // Written as a negated range so that NaN is refused as well. On failure the profile is left
    // untouched.
    if (!(t > 0 && t < 0.5))
        return nullptr;
    QelMotionProfileConstructBase(&profile->base, &kConstAccel);
    profile->accelTime = t;
    profile->c0 = 0;
    profile->c1 = 0;
    // The line must pass through 0.5 at u = 0.5 and meet the parabola with equal slope at t. For t
    // = 0.25, c2 is about 2.667, slope 1.333 and offset -0.167: both pieces give 0.167 at 0.25,
    // and the line gives 0.5 at the midpoint.
    profile->c2 = 0.5 / ((1 - t) * t);
    profile->offset = -0.5 * t / (1 - t);
    profile->slope = 1 / (1 - t);
    return profile;
}
void QelConstAccelMotionProfileDestruct(QelConstAccelMotionProfile*) {}
QelMotionProfile* QelConstAccelMotionProfileGetBase(QelConstAccelMotionProfile* profile)
{
    return &profile->base;
}
QelConstAccelMotionProfile* QelConstAccelMotionProfileGetDefault()
{
    QEL_ASSERT(g_initCount > 0 && g_defaultsBuilt[1]);
    return &g_defaultAccel;
}

QelConstJerkMotionProfile* QelConstJerkMotionProfileConstruct(QelConstJerkMotionProfile* profile)
{
    return QelConstJerkMotionProfileConstructEx(profile, 0.375, 0.125);
}

QelConstJerkMotionProfile* QelConstJerkMotionProfileConstructEx(QelConstJerkMotionProfile* profile,
                                                                double a, double t1)
{
    // Keeps 0 < t1 < t2 < t3 < 0.5, so no piece is empty and the divisors below stay positive. NaN
    // fails too, and nothing has been written yet when null is returned.
    if (!(t1 > 0 && t1 < a - t1 && a < 0.5))
        return nullptr;
    QelMotionProfileConstructBase(&profile->base, &kConstJerk);
    const double t2 = a - t1;
    const double m = t2 * t1;
    const double q = m * (1 - a);
    const double e = 6 * q;
    profile->t1 = t1;
    profile->t2 = t2;
    profile->t3 = a;
    // The three leading zeros start the motion at position 0 with no velocity or acceleration. For
    // the default a = 0.375 and t1 = 0.125, t2 is 0.25, the final slope k[12] is 1.6 and k[11] is
    // -0.3, so the line runs from 0.3 at t3 to 0.5 at the midpoint.
    const double k[13] = {0,
                          0,
                          0,
                          1 / e,
                          t1 * t1 * t1 / e,
                          -t1 * t1 / (2 * q),
                          t1 / (2 * q),
                          (t2 * t2 * t2 + t1 * t1 * t1) / e,
                          -(t1 * t1 + t2 * t2) / (2 * q),
                          a / (2 * q),
                          -1 / e,
                          -m * a / (2 * q),
                          m / q};
    for (int i = 0; i < 13; ++i)
        profile->k[i] = k[i];
    return profile;
}
void QelConstJerkMotionProfileDestruct(QelConstJerkMotionProfile*) {}
QelMotionProfile* QelConstJerkMotionProfileGetBase(QelConstJerkMotionProfile* profile)
{
    return &profile->base;
}
QelConstJerkMotionProfile* QelConstJerkMotionProfileGetDefault()
{
    QEL_ASSERT(g_initCount > 0 && g_defaultsBuilt[2]);
    return &g_defaultJerk;
}

bool QelMotionProfileInitialize_()
{
    return QelInitTableInitializeEx(kTable, sizeof kTable / sizeof kTable[0], &g_initCount);
}

void QelMotionProfileUninitialize_()
{
    QelInitTableUninitializeEx(kTable, sizeof kTable / sizeof kTable[0], &g_initCount);
}
