#pragma once
// A version packed into one unsigned 32-bit value: major in bits 24-31,
// minor 16-23, engineering 8-15, patch 0-7, so that the numeric order of the
// packed values is the order of versions.
#include <cstdint>

struct QelString;

struct QelVersion
{
    uint32_t value;
};

QelVersion* QelVersionConstruct(QelVersion* version, unsigned major, unsigned minor,
                                unsigned engineering, unsigned patch);
// Parses a build tag such as "$Name: BUILD_SDK_2_1_5_360_03 $": the text up
// to the first '_' is skipped, the next four tokens (ended by '_', '$' or ' ')
// are major, minor, engineering and patch. The tag is cut into tokens in place.
QelVersion* QelVersionConstructFromTag(QelVersion* version, char* tag);
QelVersion* QelVersionConstructCopy(QelVersion* version, const QelVersion* other);
QelVersion* QelVersionAssign(QelVersion* version, const QelVersion* other);
bool QelVersionEqual(const QelVersion* a, const QelVersion* b);
bool QelVersionLess(const QelVersion* a, const QelVersion* b);
void QelVersionDestruct(QelVersion* version);

unsigned QelVersionGetMajor(const QelVersion* version);
unsigned QelVersionGetMinor(const QelVersion* version);
unsigned QelVersionGetEngineering(const QelVersion* version);
unsigned QelVersionGetPatch(const QelVersion* version);

// Assigns "major.minor.engineering.patch"; NULL when the string cannot hold it.
QelString* QelVersionAsString(const QelVersion* version, QelString* string);
