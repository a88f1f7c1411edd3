#pragma once
// How a receiver wants one remote source sent (QelShowParameters), and the
// same parameters as hints for a sender together with the source to generate
// (QelGenerationParameters).
//
// Every item of the show parameters is optional: a presence bit says whether
// it is given, and a value means something only while its bit is set. Clear
// drops the bit and keeps the value; Get answers the stored value whatever
// the bit. The records own nothing.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelVector.h"

enum
{
    QEL_SHOWPARAMS_PREFERENCE = 0x001,
    QEL_SHOWPARAMS_WINDOW_SIZE = 0x002,
    QEL_SHOWPARAMS_FRAME_RATE = 0x004,
    QEL_SHOWPARAMS_PIXEL_RATE = 0x008,
    QEL_SHOWPARAMS_BANDWIDTH = 0x010,
    QEL_SHOWPARAMS_MIN_WINDOW_SIZE = 0x020,
    QEL_SHOWPARAMS_MIN_FRAME_RATE = 0x040,
    QEL_SHOWPARAMS_MIN_PIXEL_RATE = 0x080,
    QEL_SHOWPARAMS_MIN_BANDWIDTH = 0x100,
    QEL_SHOWPARAMS_TEMPORAL_SPATIAL_TRADEOFF = 0x200,
};

struct QelShowParameters
{
    uint32_t presence;
    uint32_t preference;
    uint32_t windowWidth;
    uint32_t windowHeight;
    uint32_t frameRate;
    uint32_t pixelRate;
    uint32_t bandwidth;
    uint32_t minWindowWidth;
    uint32_t minWindowHeight;
    uint32_t minFrameRate;
    uint32_t minPixelRate;
    uint32_t minBandwidth;
    uint32_t temporalSpatialTradeoff;
};

// Clears every bit (the values are zeroed as well).
QelShowParameters* QelShowParametersConstruct(QelShowParameters* parameters);
QelShowParameters* QelShowParametersConstructCopy(QelShowParameters* parameters,
                                                  const QelShowParameters* other);
QelShowParameters* QelShowParametersAssign(QelShowParameters* parameters,
                                           const QelShowParameters* other);
void QelShowParametersDestruct(QelShowParameters* parameters);
bool QelShowParametersEmpty(const QelShowParameters* parameters);
// Equal presence bits and equal values of every item that is present.
bool QelShowParametersEqual(const QelShowParameters* a, const QelShowParameters* b);
// Combines other into target so that the result asks for at least as much as
// either did: items only other has are copied, items both have take the
// larger value (each side of a window size on its own).
void QelShowParametersMerge(QelShowParameters* target, const QelShowParameters* other);

bool QelShowParametersHasPreference(const QelShowParameters* parameters);
void QelShowParametersSetPreference(QelShowParameters* parameters, uint32_t preference);
uint32_t QelShowParametersGetPreference(const QelShowParameters* parameters);
void QelShowParametersClearPreference(QelShowParameters* parameters);

bool QelShowParametersHasWindowSize(const QelShowParameters* parameters);
void QelShowParametersSetWindowSize(QelShowParameters* parameters, uint32_t width, uint32_t height);
uint32_t QelShowParametersGetWindowWidth(const QelShowParameters* parameters);
uint32_t QelShowParametersGetWindowHeight(const QelShowParameters* parameters);
void QelShowParametersClearWindowSize(QelShowParameters* parameters);

bool QelShowParametersHasFrameRate(const QelShowParameters* parameters);
void QelShowParametersSetFrameRate(QelShowParameters* parameters, uint32_t frameRate);
uint32_t QelShowParametersGetFrameRate(const QelShowParameters* parameters);
void QelShowParametersClearFrameRate(QelShowParameters* parameters);

bool QelShowParametersHasPixelRate(const QelShowParameters* parameters);
void QelShowParametersSetPixelRate(QelShowParameters* parameters, uint32_t pixelRate);
uint32_t QelShowParametersGetPixelRate(const QelShowParameters* parameters);
void QelShowParametersClearPixelRate(QelShowParameters* parameters);

bool QelShowParametersHasBandwidth(const QelShowParameters* parameters);
void QelShowParametersSetBandwidth(QelShowParameters* parameters, uint32_t bandwidth);
uint32_t QelShowParametersGetBandwidth(const QelShowParameters* parameters);
void QelShowParametersClearBandwidth(QelShowParameters* parameters);

bool QelShowParametersHasMinWindowSize(const QelShowParameters* parameters);
void QelShowParametersSetMinWindowSize(QelShowParameters* parameters, uint32_t width,
                                       uint32_t height);
uint32_t QelShowParametersGetMinWindowWidth(const QelShowParameters* parameters);
uint32_t QelShowParametersGetMinWindowHeight(const QelShowParameters* parameters);
void QelShowParametersClearMinWindowSize(QelShowParameters* parameters);

bool QelShowParametersHasMinFrameRate(const QelShowParameters* parameters);
void QelShowParametersSetMinFrameRate(QelShowParameters* parameters, uint32_t frameRate);
uint32_t QelShowParametersGetMinFrameRate(const QelShowParameters* parameters);
void QelShowParametersClearMinFrameRate(QelShowParameters* parameters);

bool QelShowParametersHasMinPixelRate(const QelShowParameters* parameters);
void QelShowParametersSetMinPixelRate(QelShowParameters* parameters, uint32_t pixelRate);
uint32_t QelShowParametersGetMinPixelRate(const QelShowParameters* parameters);
void QelShowParametersClearMinPixelRate(QelShowParameters* parameters);

bool QelShowParametersHasMinBandwidth(const QelShowParameters* parameters);
void QelShowParametersSetMinBandwidth(QelShowParameters* parameters, uint32_t bandwidth);
uint32_t QelShowParametersGetMinBandwidth(const QelShowParameters* parameters);
void QelShowParametersClearMinBandwidth(QelShowParameters* parameters);

bool QelShowParametersHasTemporalSpatialTradeoff(const QelShowParameters* parameters);
void QelShowParametersSetTemporalSpatialTradeoff(QelShowParameters* parameters, uint32_t tradeoff);
uint32_t QelShowParametersGetTemporalSpatialTradeoff(const QelShowParameters* parameters);
void QelShowParametersClearTemporalSpatialTradeoff(QelShowParameters* parameters);

// ---------------------------------------------------------------------------

struct QelGenerationParameters
{
    uint32_t id; // the source to generate
    bool enabled;
    QelShowParameters hints;
    QelAllocator* allocator;
};

// Id 0, disabled, no hints.
QelGenerationParameters*
QelGenerationParametersConstructDefault(QelGenerationParameters* parameters,
                                        QelAllocator* allocator);
QelGenerationParameters* QelGenerationParametersConstruct(QelGenerationParameters* parameters,
                                                          uint32_t id, bool enabled,
                                                          const QelShowParameters* hints,
                                                          QelAllocator* allocator);
QelGenerationParameters* QelGenerationParametersConstructCopy(QelGenerationParameters* parameters,
                                                              const QelGenerationParameters* other);
QelGenerationParameters* QelGenerationParametersAssign(QelGenerationParameters* parameters,
                                                       const QelGenerationParameters* other);
void QelGenerationParametersDestruct(QelGenerationParameters* parameters);
bool QelGenerationParametersSwap(QelGenerationParameters* a, QelGenerationParameters* b);
// Hints, ids and enabled flags equal.
bool QelGenerationParametersEqual(const QelGenerationParameters* a,
                                  const QelGenerationParameters* b);
// Generation parameters have no order: calling this stops the process.
bool QelGenerationParametersLess(const QelGenerationParameters* a,
                                 const QelGenerationParameters* b);
inline void QelGenerationParametersDump(const QelGenerationParameters*) {}

uint32_t QelGenerationParametersGetId(const QelGenerationParameters* parameters);
bool QelGenerationParametersIsEnabled(const QelGenerationParameters* parameters);
void QelGenerationParametersSetEnabled(QelGenerationParameters* parameters, bool enabled);
const QelShowParameters* QelGenerationParametersGetHints(const QelGenerationParameters* parameters);
void QelGenerationParametersSetHints(QelGenerationParameters* parameters,
                                     const QelShowParameters* hints);
QelAllocator* QelGenerationParametersGetAllocator(const QelGenerationParameters* parameters);

QEL_VECTOR_DECLARE(QelGenerationParameters)
