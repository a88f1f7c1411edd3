#pragma once
// Motion profiles map the normalised time of an animation (0..1) to a
// normalised position (0..1): constant velocity, constant acceleration and
// constant jerk. Tiles moving between layouts follow them.
struct QelMotionProfile;
typedef double (*QelMotionProfileGetPositionFn)(const QelMotionProfile* profile, double time);

struct QelMotionProfilePlugIn
{
    QelMotionProfileGetPositionFn getPosition;
};

struct QelMotionProfile
{
    const QelMotionProfilePlugIn* table;
};

QelMotionProfilePlugIn* QelMotionProfilePlugInConstruct(QelMotionProfilePlugIn* table,
                                                        QelMotionProfileGetPositionFn getPosition);
void QelMotionProfilePlugInDestruct(QelMotionProfilePlugIn* table);
QelMotionProfile* QelMotionProfileConstructBase(QelMotionProfile* profile,
                                                const QelMotionProfilePlugIn* table);
void QelMotionProfileDestruct(QelMotionProfile* profile);
double QelMotionProfileGetPosition(const QelMotionProfile* profile, double time);

struct QelConstVelMotionProfile
{
    QelMotionProfile base;
};

struct QelConstAccelMotionProfile
{
    QelMotionProfile base;
    double accelTime; // fraction of the move spent accelerating, 0 < t < 0.5
    double c0, c1, c2;
    double offset;
    double slope;
};

struct QelConstJerkMotionProfile
{
    QelMotionProfile base;
    double t1;    // jerk time
    double t2;    // end of constant acceleration: a - t1
    double t3;    // end of acceleration: a
    double k[13]; // per phase, lowest power first: 4, 3, 4 and 2 coefficients
};

QelConstVelMotionProfile* QelConstVelMotionProfileConstruct(QelConstVelMotionProfile* profile);
void QelConstVelMotionProfileDestruct(QelConstVelMotionProfile* profile);
QelMotionProfile* QelConstVelMotionProfileGetBase(QelConstVelMotionProfile* profile);
QelConstVelMotionProfile* QelConstVelMotionProfileGetDefault();

QelConstAccelMotionProfile*
QelConstAccelMotionProfileConstruct(QelConstAccelMotionProfile* profile);
// NULL unless 0 < t < 0.5.
QelConstAccelMotionProfile*
QelConstAccelMotionProfileConstructEx(QelConstAccelMotionProfile* profile, double t);
void QelConstAccelMotionProfileDestruct(QelConstAccelMotionProfile* profile);
QelMotionProfile* QelConstAccelMotionProfileGetBase(QelConstAccelMotionProfile* profile);
QelConstAccelMotionProfile* QelConstAccelMotionProfileGetDefault();

QelConstJerkMotionProfile* QelConstJerkMotionProfileConstruct(QelConstJerkMotionProfile* profile);
// NULL unless t1 > 0, t1 < a - t1 and a < 0.5.
QelConstJerkMotionProfile* QelConstJerkMotionProfileConstructEx(QelConstJerkMotionProfile* profile,
                                                                double a, double t1);
void QelConstJerkMotionProfileDestruct(QelConstJerkMotionProfile* profile);
QelMotionProfile* QelConstJerkMotionProfileGetBase(QelConstJerkMotionProfile* profile);
QelConstJerkMotionProfile* QelConstJerkMotionProfileGetDefault();

// The module table that builds the three default profiles.
bool QelMotionProfileInitialize_();
void QelMotionProfileUninitialize_();
