/*
 * Stores optional numeric wishes for a media stream as plain integers plus a bit mask, and wraps
 * such a set with a source id and an enabled flag. A table of member pointers ties each mask bit
 * to the one or two fields it guards, and comparison and merging both loop over that table instead
 * of naming the fields. The accessors come from two macros, one for single values and one for
 * width and height pairs. Setting a value also sets its bit, while clearing touches only the bit,
 * so code that reads a field has to look at the bit first. Nothing here allocates, so whole
 * records are copied and swapped by plain assignment.
 */
#include "QelShowParameters.h"

#include <algorithm>
#include <utility>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// Supplies the function bodies for the vector type that the header declares with
// QEL_VECTOR_DECLARE.
QEL_VECTOR_DEFINE(QelGenerationParameters)

namespace
{

// One optional item: its presence bit and the one or two values it guards,
// in the order the merge visits them.
struct Item
{
    // Exactly one of the QEL_SHOWPARAMS_ masks, so that testing it concerns this item alone.
    uint32_t bit;
    // A pointer to member and not an address, so the same entry can be applied to both records of
    // a comparison or a merge.
    uint32_t QelShowParameters::*first;
    // Must be tested before use, because applying a null member pointer to a record is undefined.
    uint32_t QelShowParameters::*second; // null for single values
};

// Each bit of the header's enum has one entry here. A new item needs one too: without it
// QelShowParametersEqual would compare only its presence bit and QelShowParametersMerge would pass
// over it. The order has no effect on the results, since an entry touches only its own fields and
// bit.
constexpr Item kItems[] = {
    {QEL_SHOWPARAMS_PREFERENCE, &QelShowParameters::preference, nullptr},
    {QEL_SHOWPARAMS_WINDOW_SIZE, &QelShowParameters::windowWidth, &QelShowParameters::windowHeight},
    {QEL_SHOWPARAMS_FRAME_RATE, &QelShowParameters::frameRate, nullptr},
    {QEL_SHOWPARAMS_PIXEL_RATE, &QelShowParameters::pixelRate, nullptr},
    {QEL_SHOWPARAMS_BANDWIDTH, &QelShowParameters::bandwidth, nullptr},
    {QEL_SHOWPARAMS_TEMPORAL_SPATIAL_TRADEOFF, &QelShowParameters::temporalSpatialTradeoff,
     nullptr},
    {QEL_SHOWPARAMS_MIN_WINDOW_SIZE, &QelShowParameters::minWindowWidth,
     &QelShowParameters::minWindowHeight},
    {QEL_SHOWPARAMS_MIN_FRAME_RATE, &QelShowParameters::minFrameRate, nullptr},
    {QEL_SHOWPARAMS_MIN_PIXEL_RATE, &QelShowParameters::minPixelRate, nullptr},
    {QEL_SHOWPARAMS_MIN_BANDWIDTH, &QelShowParameters::minBandwidth, nullptr},
};

} // namespace

// Value initialisation zeroes the whole record, so the Get functions answer 0 until something is
// set.
QelShowParameters* QelShowParametersConstruct(QelShowParameters* parameters)
{
    *parameters = QelShowParameters{};
    return parameters;
}

// Copies the entire record, including stored values whose bits are clear. Since those values do
// not count in QelShowParametersEqual, the copy equals its model either way.
QelShowParameters* QelShowParametersConstructCopy(QelShowParameters* parameters,
                                                  const QelShowParameters* other)
{
    *parameters = *other;
    return parameters;
}

QelShowParameters* QelShowParametersAssign(QelShowParameters* parameters,
                                           const QelShowParameters* other)
{
    *parameters = *other;
    return parameters;
}

void QelShowParametersDestruct(QelShowParameters*) {}

// Only the bits count: a record whose items were set and then cleared is empty although the old
// numbers are still stored.
bool QelShowParametersEmpty(const QelShowParameters* parameters)
{
    return parameters->presence == 0;
}

// Ignores leftovers of cleared items. A record with frame rate 30 set and then cleared equals a
// freshly constructed one, although its frameRate field still holds 30.
bool QelShowParametersEqual(const QelShowParameters* a, const QelShowParameters* b)
{
    // With the masks known to be equal, testing the bit in a alone is enough for both records in
    // the loop below.
    if (a->presence != b->presence)
        return false;
    for (const Item& item : kItems)
    {
        if (!(a->presence & item.bit))
            continue;
        if (a->*item.first != b->*item.first)
            return false;
        // The null test comes first, so single-valued items never reach the member access.
        if (item.second && a->*item.second != b->*item.second)
            return false;
    }
    return true;
}

// Changes only target. With a window of 640x480 in target and 320x720 in other, the result is
// 640x720, a size neither of them named. With no frame rate in target and 15 in other, the result
// is 15 with its bit set.
void QelShowParametersMerge(QelShowParameters* target, const QelShowParameters* other)
{
    for (const Item& item : kItems)
    {
        // An item missing from other expresses no wish, so target keeps its own value and bit,
        // whether set or not.
        if (!(other->presence & item.bit))
            continue;
        // A field whose bit is clear may hold an old number, so it has to be overwritten and not
        // compared. If target had 60 stored from a cleared frame rate and other asks for 30,
        // taking the maximum would wrongly give 60.
        if (!(target->presence & item.bit))
        {
            target->*item.first = other->*item.first;
            if (item.second)
                target->*item.second = other->*item.second;
            // Without the bit, the copied value would not count for the Has functions, for
            // comparison or for a later merge.
            target->presence |= item.bit;
            continue;
        }
        // The larger number wins for each kind of item, the minimum values, the preference and the
        // tradeoff included.
        target->*item.first = std::max(target->*item.first, other->*item.first);
        if (item.second)
            target->*item.second = std::max(target->*item.second, other->*item.second);
    }
}

// Has / Set / Get / Clear of the single-valued items.
#define QEL_SHOWPARAMS_ITEM_(Name, member, bit)                                                    \
    bool QelShowParametersHas##Name(const QelShowParameters* parameters)                           \
    {                                                                                              \
        return (parameters->presence & (bit)) != 0;                                                \
    }                                                                                              \
    void QelShowParametersSet##Name(QelShowParameters* parameters, uint32_t value)                 \
    {                                                                                              \
        parameters->member = value;                                                                \
        parameters->presence |= (bit);                                                             \
    }                                                                                              \
    uint32_t QelShowParametersGet##Name(const QelShowParameters* parameters)                       \
    {                                                                                              \
        return parameters->member;                                                                 \
    }                                                                                              \
    void QelShowParametersClear##Name(QelShowParameters* parameters)                               \
    {                                                                                              \
        parameters->presence &= ~static_cast<uint32_t>(bit);                                       \
    }

// The same for the sizes, which keep a width and a height under one bit.
#define QEL_SHOWPARAMS_SIZE_(Name, width, height, bit)                                             \
    bool QelShowParametersHas##Name##Size(const QelShowParameters* parameters)                     \
    {                                                                                              \
        return (parameters->presence & (bit)) != 0;                                                \
    }                                                                                              \
    void QelShowParametersSet##Name##Size(QelShowParameters* parameters, uint32_t w, uint32_t h)   \
    {                                                                                              \
        parameters->width = w;                                                                     \
        parameters->height = h;                                                                    \
        parameters->presence |= (bit);                                                             \
    }                                                                                              \
    uint32_t QelShowParametersGet##Name##Width(const QelShowParameters* parameters)                \
    {                                                                                              \
        return parameters->width;                                                                  \
    }                                                                                              \
    uint32_t QelShowParametersGet##Name##Height(const QelShowParameters* parameters)               \
    {                                                                                              \
        return parameters->height;                                                                 \
    }                                                                                              \
    void QelShowParametersClear##Name##Size(QelShowParameters* parameters)                         \
    {                                                                                              \
        parameters->presence &= ~static_cast<uint32_t>(bit);                                       \
    }

// The first argument is pasted into the function names and has to match the header's declarations.
// Window, for example, yields QelShowParametersHasWindowSize, SetWindowSize and ClearWindowSize,
// plus GetWindowWidth and GetWindowHeight. Both halves of a size share one bit and can only be set
// or cleared together.
QEL_SHOWPARAMS_ITEM_(Preference, preference, QEL_SHOWPARAMS_PREFERENCE)
QEL_SHOWPARAMS_SIZE_(Window, windowWidth, windowHeight, QEL_SHOWPARAMS_WINDOW_SIZE)
QEL_SHOWPARAMS_ITEM_(FrameRate, frameRate, QEL_SHOWPARAMS_FRAME_RATE)
QEL_SHOWPARAMS_ITEM_(PixelRate, pixelRate, QEL_SHOWPARAMS_PIXEL_RATE)
QEL_SHOWPARAMS_ITEM_(Bandwidth, bandwidth, QEL_SHOWPARAMS_BANDWIDTH)
QEL_SHOWPARAMS_SIZE_(MinWindow, minWindowWidth, minWindowHeight, QEL_SHOWPARAMS_MIN_WINDOW_SIZE)
QEL_SHOWPARAMS_ITEM_(MinFrameRate, minFrameRate, QEL_SHOWPARAMS_MIN_FRAME_RATE)
QEL_SHOWPARAMS_ITEM_(MinPixelRate, minPixelRate, QEL_SHOWPARAMS_MIN_PIXEL_RATE)
QEL_SHOWPARAMS_ITEM_(MinBandwidth, minBandwidth, QEL_SHOWPARAMS_MIN_BANDWIDTH)
QEL_SHOWPARAMS_ITEM_(TemporalSpatialTradeoff, temporalSpatialTradeoff,
                     QEL_SHOWPARAMS_TEMPORAL_SPATIAL_TRADEOFF)

// ---------------------------------------------------------------------------

QelGenerationParameters*
QelGenerationParametersConstructDefault(QelGenerationParameters* parameters,
                                        QelAllocator* allocator)
{
    parameters->id = 0;
    parameters->enabled = false;
    QelShowParametersConstruct(&parameters->hints);
    // The pointer is merely kept for QelGenerationParametersGetAllocator; no function here
    // allocates from it.
    parameters->allocator = allocator;
    return parameters;
}

QelGenerationParameters* QelGenerationParametersConstruct(QelGenerationParameters* parameters,
                                                          uint32_t id, bool enabled,
                                                          const QelShowParameters* hints,
                                                          QelAllocator* allocator)
{
    // Hints are required. To give none, pass a constructed record without any bit set.
    QEL_ASSERT(hints);
    parameters->id = id;
    parameters->enabled = enabled;
    // The hints are copied by value, so the caller's record may change or go away afterwards.
    QelShowParametersConstructCopy(&parameters->hints, hints);
    parameters->allocator = allocator;
    return parameters;
}

QelGenerationParameters* QelGenerationParametersConstructCopy(QelGenerationParameters* parameters,
                                                              const QelGenerationParameters* other)
{
    *parameters = *other;
    return parameters;
}

// The allocator pointer is taken over together with the values. That leaves nothing to release,
// because neither record owns memory.
QelGenerationParameters* QelGenerationParametersAssign(QelGenerationParameters* parameters,
                                                       const QelGenerationParameters* other)
{
    *parameters = *other;
    return parameters;
}

void QelGenerationParametersDestruct(QelGenerationParameters*) {}

// Plain records cannot fail to swap, so the result is true in every case.
bool QelGenerationParametersSwap(QelGenerationParameters* a, QelGenerationParameters* b)
{
    std::swap(*a, *b);
    return true;
}

// The allocator is not compared, and hints that are stored but not present do not count.
bool QelGenerationParametersEqual(const QelGenerationParameters* a,
                                  const QelGenerationParameters* b)
{
    return QelShowParametersEqual(&a->hints, &b->hints) && a->id == b->id &&
           a->enabled == b->enabled;
}

bool QelGenerationParametersLess(const QelGenerationParameters*, const QelGenerationParameters*)
{
    // A string literal is a non-null pointer, so the condition stays false and the text merely
    // becomes part of the asserted expression.
    QEL_ASSERT(false && "generation parameters have no order");
    return false;
}

uint32_t QelGenerationParametersGetId(const QelGenerationParameters* parameters)
{
    return parameters->id;
}

bool QelGenerationParametersIsEnabled(const QelGenerationParameters* parameters)
{
    return parameters->enabled;
}

void QelGenerationParametersSetEnabled(QelGenerationParameters* parameters, bool enabled)
{
    parameters->enabled = enabled;
}

// Points into the record, so a later QelGenerationParametersSetHints changes what the caller sees
// through it.
const QelShowParameters* QelGenerationParametersGetHints(const QelGenerationParameters* parameters)
{
    return &parameters->hints;
}

// Replaces the whole set, presence bits included: items missing from the new hints are gone. To
// add to the existing hints, merge into a copy with QelShowParametersMerge and set that.
void QelGenerationParametersSetHints(QelGenerationParameters* parameters,
                                     const QelShowParameters* hints)
{
    QelShowParametersAssign(&parameters->hints, hints);
}

QelAllocator* QelGenerationParametersGetAllocator(const QelGenerationParameters* parameters)
{
    return parameters->allocator;
}
