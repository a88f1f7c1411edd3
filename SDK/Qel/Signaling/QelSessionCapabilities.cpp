/*
 * Manages the lifetime, copying and comparison of a plain record with three vectors, each paired
 * with a flag that says whether the list counts as present. The constructors first bring the
 * record to a valid empty state, so a failed copy can be undone with the ordinary destructor.
 * Copies and assignments take the vectors first and the flags and scalars afterwards, because only
 * the vector step can fail. The list getters consult the flags and answer null for an absent list,
 * so an empty list and an absent one stay distinguishable.
 */
#include "QelSessionCapabilities.h"

#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Leaves each member defined, so the destructor may run on the record whatever fails afterwards.
void ConstructEmpty(QelSessionCapabilities* caps, QelAllocator* allocator)
{
    QelVector_QelSourceConstructDefault(&caps->sources, allocator);
    QelVector_QelConnectionConstructDefault(&caps->connections, allocator);
    QelVector_QelStringConstructDefault(&caps->extensions, allocator);
    caps->sourcesPresent = false;
    caps->connectionsPresent = false;
    caps->extensionsPresent = false;
    caps->bandwidth = 0;
    caps->maxSources = -1;
    caps->focus = false;
    caps->sourceSelection = false;
}

void CopyScalars(QelSessionCapabilities* caps, const QelSessionCapabilities* other)
{
    caps->sourcesPresent = other->sourcesPresent;
    caps->connectionsPresent = other->connectionsPresent;
    caps->extensionsPresent = other->extensionsPresent;
    caps->bandwidth = other->bandwidth;
    caps->maxSources = other->maxSources;
    caps->focus = other->focus;
    caps->sourceSelection = other->sourceSelection;
}

// Stops at the first vector that fails. The vectors before it already hold the new contents, so
// false can mean a mix of new and old lists.
bool AssignVectors(QelSessionCapabilities* caps, const QelSessionCapabilities* other)
{
    return QelVector_QelSourceAssign(&caps->sources, &other->sources) &&
           QelVector_QelConnectionAssign(&caps->connections, &other->connections) &&
           QelVector_QelStringAssign(&caps->extensions, &other->extensions);
}

} // namespace

QelSessionCapabilities* QelSessionCapabilitiesConstructDefault(QelSessionCapabilities* caps,
                                                               QelAllocator* allocator)
{
    ConstructEmpty(caps, allocator);
    return caps;
}

QelSessionCapabilities* QelSessionCapabilitiesConstruct(QelSessionCapabilities* caps,
                                                        const QelVector_QelSource* sources,
                                                        const QelVector_QelConnection* connections,
                                                        int32_t bandwidth, bool focus,
                                                        QelAllocator* allocator)
{
    ConstructEmpty(caps, allocator);
    // A null list skips its assignment and leaves the empty vector from ConstructEmpty in place.
    if ((sources && !QelVector_QelSourceAssign(&caps->sources, sources)) ||
        (connections && !QelVector_QelConnectionAssign(&caps->connections, connections)))
    {
        // All three vectors were constructed above, so destroying the whole record is valid even
        // when the first assignment was the one that failed.
        QelSessionCapabilitiesDestruct(caps);
        return nullptr;
    }
    // Presence follows the pointer and not the size: an empty vector passed here is present, while
    // QelSessionCapabilitiesSetSources would make it absent.
    caps->sourcesPresent = sources != nullptr;
    caps->connectionsPresent = connections != nullptr;
    caps->bandwidth = bandwidth;
    caps->focus = focus;
    // Replaces the -1 set by ConstructEmpty, so this record differs from a default one in
    // QelSessionCapabilitiesEqual even when the rest matches.
    caps->maxSources = 0;
    return caps;
}

QelSessionCapabilities* QelSessionCapabilitiesConstructCopy(QelSessionCapabilities* caps,
                                                            const QelSessionCapabilities* other)
{
    // The allocator of the other record's source vector serves all three new vectors.
    ConstructEmpty(caps, other->sources.allocator);
    if (!AssignVectors(caps, other))
    {
        QelSessionCapabilitiesDestruct(caps);
        return nullptr;
    }
    CopyScalars(caps, other);
    return caps;
}

// Null reports a failed list assignment. The flags and scalars then still have their old values,
// because they are copied only after all three lists succeeded.
QelSessionCapabilities* QelSessionCapabilitiesAssign(QelSessionCapabilities* caps,
                                                     const QelSessionCapabilities* other)
{
    // Returning early keeps the vectors from being assigned from themselves.
    if (caps == other)
        return caps;
    if (!AssignVectors(caps, other))
        return nullptr;
    CopyScalars(caps, other);
    return caps;
}

// Releases in the reverse order of construction. The flags are not reset, so the record needs a
// constructor before it is used again.
void QelSessionCapabilitiesDestruct(QelSessionCapabilities* caps)
{
    QelVector_QelStringDestruct(&caps->extensions);
    QelVector_QelConnectionDestruct(&caps->connections);
    QelVector_QelSourceDestruct(&caps->sources);
}

// The flags are compared as well as the contents: two records without any source are unequal when
// one has the list present and the other has it absent.
bool QelSessionCapabilitiesEqual(const QelSessionCapabilities* a, const QelSessionCapabilities* b)
{
    // The source vector's element equality is QelSourceEqual: by id.
    return a->bandwidth == b->bandwidth && a->sourcesPresent == b->sourcesPresent &&
           a->connectionsPresent == b->connectionsPresent &&
           a->extensionsPresent == b->extensionsPresent &&
           QelVector_QelSourceEqual(&a->sources, &b->sources) && a->maxSources == b->maxSources &&
           QelVector_QelConnectionEqual(&a->connections, &b->connections) &&
           QelVector_QelStringEqual(&a->extensions, &b->extensions) &&
           a->sourceSelection == b->sourceSelection;
}

// The result points into the record, so it lasts no longer than caps and shows later changes to
// the list.
const QelVector_QelSource* QelSessionCapabilitiesGetSources(const QelSessionCapabilities* caps)
{
    return caps->sourcesPresent ? &caps->sources : nullptr;
}

const QelVector_QelConnection*
QelSessionCapabilitiesGetConnections(const QelSessionCapabilities* caps)
{
    return caps->connectionsPresent ? &caps->connections : nullptr;
}

const QelVector_QelString* QelSessionCapabilitiesGetExtensions(const QelSessionCapabilities* caps)
{
    return caps->extensionsPresent ? &caps->extensions : nullptr;
}

// On false the presence flag keeps its previous value, since it is written only after the
// assignment succeeded.
bool QelSessionCapabilitiesSetSources(QelSessionCapabilities* caps,
                                      const QelVector_QelSource* sources)
{
    if (!sources)
    {
        QelVector_QelSourceClear(&caps->sources);
        caps->sourcesPresent = false;
        return true;
    }
    if (!QelVector_QelSourceAssign(&caps->sources, sources))
        return false;
    // After passing an empty vector the getter answers null, just as after passing null.
    caps->sourcesPresent = !QelVector_QelSourceEmpty(sources);
    return true;
}

// There is no null form as there is for the sources: once this has succeeded, the list stays
// present until another record is assigned over this one.
bool QelSessionCapabilitiesSetExtensions(QelSessionCapabilities* caps,
                                         const QelVector_QelString* extensions)
{
    QEL_ASSERT(extensions);
    if (!QelVector_QelStringAssign(&caps->extensions, extensions))
        return false;
    caps->extensionsPresent = true;
    return true;
}

int32_t QelSessionCapabilitiesGetBandwidth(const QelSessionCapabilities* caps)
{
    return caps->bandwidth;
}

void QelSessionCapabilitiesSetBandwidth(QelSessionCapabilities* caps, int32_t bandwidth)
{
    caps->bandwidth = bandwidth;
}

bool QelSessionCapabilitiesGetFocus(const QelSessionCapabilities* caps)
{
    return caps->focus;
}

void QelSessionCapabilitiesSetFocus(QelSessionCapabilities* caps, bool focus)
{
    caps->focus = focus;
}

int64_t QelSessionCapabilitiesGetMaxSources(const QelSessionCapabilities* caps)
{
    return caps->maxSources;
}

// The value is stored without a range check, so passing -1 puts the record back to "not stated".
void QelSessionCapabilitiesSetMaxSources(QelSessionCapabilities* caps, int64_t maxSources)
{
    caps->maxSources = maxSources;
}

bool QelSessionCapabilitiesGetSourceSelection(const QelSessionCapabilities* caps)
{
    return caps->sourceSelection;
}

void QelSessionCapabilitiesSetSourceSelection(QelSessionCapabilities* caps, bool sourceSelection)
{
    caps->sourceSelection = sourceSelection;
}
