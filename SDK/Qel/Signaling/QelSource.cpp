/*
 * Implements the records that describe media sources and their owners: name and value properties,
 * sources with ids and properties, name and version identities, and persons with a URI and a list
 * of sources. Constructors that can fail return null after releasing what they had built, so a
 * null result leaves nothing to destruct. Assignments expect constructed targets and also report
 * failure with null, which many setters turn into a bool. Sources are matched by id alone for
 * equality and order, with a separate full comparison. The comparison of two source lists builds
 * on both: it sorts copies by id, walks them side by side and sorts the differences into added,
 * changed and removed.
 */
#include "QelSource.h"

#include <utility>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelAlgorithmT.h"
#include "SDK/Qel/Utils/QelStdLib.h"
#include "SDK/Qel/Utils/QelUnorderedT.h"
#include "SDK/Qel/Utils/QelVectorT.h"

// The sort defined at the end of this group orders sources with QelSourceLess, so by id, and is
// what QelSourceUtilParseSourceChanges runs on its copies.
QEL_UNORDERED_DEFINE(QelString, QelProperty)

QEL_VECTOR_DEFINE(QelProperty)
QEL_VECTOR_DEFINE(QelSource)
QEL_VECTOR_DEFINE(QelIdentity)
QEL_VECTOR_DEFINE(QelPerson)
QEL_ALGORITHM_SORT_DEFINE(QelVector, QelSource, QelSourceLess)

namespace
{

// Indexed by the source type, so the order of the names has to match the type constants. Both
// conversions below read this table and therefore agree with each other.
const char* const kSourceTypeNames[QEL_SOURCETYPE_MAX] = {"video", "audio", "application", "text",
                                                          "message"};

} // namespace

// ---------------------------------------------------------------------------
// Source types

const char* QelSourceTypeToStr(QelSourceType type)
{
    // The type is used directly as an index and must lie from 0 to QEL_SOURCETYPE_MAX - 1.
    // QelSourceGetTypeCStr asserts that before it calls here.
    return kSourceTypeNames[type];
}

// Searches the names in order and answers the index of the match, so "audio" gives 1. An unknown
// name returns false and leaves *type as it was.
bool QelSourceTypeGetFromCStr(const char* text, QelSourceType* type, QelAllocator*)
{
    QEL_ASSERT(text && type);
    for (int32_t i = 0; i < QEL_SOURCETYPE_MAX; ++i)
    {
        if (QelStrCaseCmp(text, kSourceTypeNames[i]) == 0)
        {
            *type = i;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Properties

QelProperty* QelPropertyConstructDefault(QelProperty* property, QelAllocator* allocator)
{
    QelStringConstructDefault(&property->name, allocator);
    QelStringConstructDefault(&property->value, allocator);
    return property;
}

// Null means that nothing is left allocated in the property, so the caller must not destruct it.
QelProperty* QelPropertyConstructCStr(QelProperty* property, const char* name, const char* value,
                                      QelAllocator* allocator)
{
    QEL_ASSERT(property && name && value);
    if (!QelStringConstructCStr(&property->name, name, allocator))
        return nullptr;
    if (!QelStringConstructCStr(&property->value, value, allocator))
    {
        // The name is already built at this point and would leak, because the caller gets null and
        // will not call the destructor.
        QelStringDestruct(&property->name);
        return nullptr;
    }
    return property;
}

// Both new strings use the allocator of the name, even when the value came from a different one.
QelProperty* QelPropertyConstruct(QelProperty* property, const QelString* name,
                                  const QelString* value)
{
    QEL_ASSERT(property && name && value);
    QelAllocator* allocator = name->allocator;
    // The length comes from the string record, so it does not have to be found by looking for a
    // terminator.
    if (!QelStringConstructCStrLen(&property->name, QelStringGetCStr(name), name->length,
                                   allocator))
        return nullptr;
    if (!QelStringConstructCStrLen(&property->value, QelStringGetCStr(value), value->length,
                                   allocator))
    {
        QelStringDestruct(&property->name);
        return nullptr;
    }
    return property;
}

QelProperty* QelPropertyConstructCopy(QelProperty* property, const QelProperty* other)
{
    return QelPropertyConstruct(property, &other->name, &other->value);
}

// The name is assigned before the value, so a null result can leave the new name beside the old
// value.
QelProperty* QelPropertyAssign(QelProperty* property, const QelProperty* other)
{
    if (!QelStringAssign(&property->name, &other->name) ||
        !QelStringAssign(&property->value, &other->value))
        return nullptr;
    return property;
}

void QelPropertyDestruct(QelProperty* property)
{
    QelStringDestruct(&property->value);
    QelStringDestruct(&property->name);
}

// Exchanges the bytes of the two records, which works for the reason given at QelSourceSwap.
bool QelPropertySwap(QelProperty* a, QelProperty* b)
{
    std::swap(*a, *b);
    return true;
}

bool QelPropertyEqual(const QelProperty* a, const QelProperty* b)
{
    return QelStringEqual(&a->name, &b->name) && QelStringEqual(&a->value, &b->value);
}

// Looks at the name only, unlike QelPropertyEqual. Two properties named "a" with the values "1"
// and "2" match here but are not equal there.
bool QelPropertyIsEqual(const QelProperty* a, const QelProperty* b)
{
    return QelStringEqual(&a->name, &b->name);
}

bool QelPropertyIsEqualCStr(const QelProperty* property, const char* name)
{
    return QelStringEqualCStr(&property->name, name);
}

// Exists although properties cannot be sorted; a call trips the assertion.
bool QelPropertyLess(const QelProperty*, const QelProperty*)
{
    QEL_ASSERT(false && "properties have no order");
    return false;
}

// Borrowed from the property: the pointer must not be used after the property is destructed.
const QelString* QelPropertyGetName(const QelProperty* property)
{
    return &property->name;
}

const char* QelPropertyGetNameCStr(const QelProperty* property)
{
    return QelStringGetCStr(&property->name);
}

const QelString* QelPropertyGetValue(const QelProperty* property)
{
    return &property->value;
}

const char* QelPropertyGetValueCStr(const QelProperty* property)
{
    return QelStringGetCStr(&property->value);
}

// A property list is handled as a plain vector of properties, so the list functions pass straight
// through to the vector ones.
QelPropertyList* QelPropertyListConstructDefault(QelPropertyList* list, QelAllocator* allocator)
{
    return QelVector_QelPropertyConstructDefault(list, allocator);
}

void QelPropertyListDestruct(QelPropertyList* list)
{
    QelVector_QelPropertyDestruct(list);
}

// Appends without looking for the same name, so a list can hold several properties with one name.
bool QelPropertyListAdd(QelPropertyList* list, const QelProperty* property)
{
    return QelVector_QelPropertyPushBack(list, property);
}

void QelPropertyListClear(QelPropertyList* list)
{
    QelVector_QelPropertyClear(list);
}

QelProperty* QelPropertyListAt(QelPropertyList* list, QelSizeT index)
{
    // The index must be below the size, so an empty list has no valid index at all.
    QEL_ASSERT(index < QelVector_QelPropertySize(list));
    return QelVector_QelPropertyAt(list, index);
}

const QelProperty* QelPropertyListAtConst(const QelPropertyList* list, QelSizeT index)
{
    QEL_ASSERT(index < QelVector_QelPropertySize(list));
    return QelVector_QelPropertyAtConst(list, index);
}

QelSizeT QelPropertyListSize(const QelPropertyList* list)
{
    return QelVector_QelPropertySize(list);
}

// ---------------------------------------------------------------------------
// Sources

QelSource* QelSourceConstruct(QelSource* source, QelSourceType type, uint32_t id,
                              QelAllocator* allocator)
{
    // The id and type are given by the caller; everything else starts out empty or off.
    source->id = id;
    source->secondaryId = 0;
    // The flag decides whether there is a secondary id. The number alone cannot tell, since 0 may
    // also be set on purpose.
    source->hasSecondaryId = false;
    source->type = type;
    // A new source is disabled until QelSourceSetMode turns it on.
    source->enabled = false;
    source->allocator = allocator;
    QelStringConstructDefault(&source->name, allocator);
    QelVector_QelPropertyConstructDefault(&source->properties, allocator);
    QelStringConstructDefault(&source->globalId, allocator);
    return source;
}

// The plain fields are copied first because they cannot fail. After that each failure releases
// exactly the members built before it, in reverse order.
QelSource* QelSourceConstructCopy(QelSource* source, const QelSource* other)
{
    source->id = other->id;
    source->secondaryId = other->secondaryId;
    source->hasSecondaryId = other->hasSecondaryId;
    source->type = other->type;
    source->enabled = other->enabled;
    // The new source records the other's allocator, as there is no parameter for a different one.
    source->allocator = other->allocator;
    if (!QelStringConstructCopy(&source->name, &other->name))
        return nullptr;
    if (!QelVector_QelPropertyConstructCopy(&source->properties, &other->properties))
    {
        QelStringDestruct(&source->name);
        return nullptr;
    }
    if (!QelStringConstructCopy(&source->globalId, &other->globalId))
    {
        // The global id is built last, so both the properties and the name have to be released
        // here.
        QelVector_QelPropertyDestruct(&source->properties);
        QelStringDestruct(&source->name);
        return nullptr;
    }
    return source;
}

QelSource* QelSourceAssign(QelSource* source, const QelSource* other)
{
    // Keeps the strings and the property vector from being assigned from themselves.
    if (source == other)
        return source;
    // The steps that can fail come first. If one does, the ids, type and enabled flag still have
    // their old values, though the strings or properties before it may already be replaced.
    if (!QelStringAssign(&source->name, &other->name) ||
        !QelVector_QelPropertyAssign(&source->properties, &other->properties) ||
        !QelStringAssign(&source->globalId, &other->globalId))
        return nullptr;
    // The allocator is left out on purpose of the copy: the source keeps the one it was
    // constructed with.
    source->id = other->id;
    source->secondaryId = other->secondaryId;
    source->hasSecondaryId = other->hasSecondaryId;
    source->type = other->type;
    source->enabled = other->enabled;
    return source;
}

// Releases the three owning members in reverse order of construction; the other fields need no
// cleanup.
void QelSourceDestruct(QelSource* source)
{
    QelStringDestruct(&source->globalId);
    QelVector_QelPropertyDestruct(&source->properties);
    QelStringDestruct(&source->name);
}

bool QelSourceSwap(QelSource* a, QelSource* b)
{
    // Every member is a plain record (strings and vectors hold no pointer
    // back at themselves), so exchanging the bytes exchanges the sources.
    std::swap(*a, *b);
    return true;
}

// A source is recognised by its id, so id 5 as video and id 5 as audio are equal here. Use
// QelSourceIdentical to notice such a difference.
bool QelSourceEqual(const QelSource* a, const QelSource* b)
{
    return a->id == b->id;
}

// Agrees with QelSourceEqual: of two sources neither is less exactly when their ids are equal.
bool QelSourceLess(const QelSource* a, const QelSource* b)
{
    return a->id < b->id;
}

// Compares everything except the allocator, and so tells a changed source from an unchanged one
// with the same id.
bool QelSourceIdentical(const QelSource* a, const QelSource* b)
{
    if (a->id != b->id || a->hasSecondaryId != b->hasSecondaryId)
        return false;
    // The secondary ids count only when both sources have one; otherwise the fields may differ
    // without making the sources different.
    if (a->hasSecondaryId && a->secondaryId != b->secondaryId)
        return false;
    return a->type == b->type && a->enabled == b->enabled && QelStringEqual(&a->name, &b->name) &&
           QelStringEqual(&a->globalId, &b->globalId) &&
           QelVector_QelPropertyEqual(&a->properties, &b->properties);
}

uint32_t QelSourceGetId(const QelSource* source)
{
    return source->id;
}

// Also changes what the source equals and where it sorts, since both depend on the id alone.
void QelSourceSetId(QelSource* source, uint32_t id)
{
    source->id = id;
}

// Any value counts as given, 0 included. There is no setter here that takes the secondary id away
// again.
void QelSourceSetSecondaryId(QelSource* source, uint32_t id)
{
    source->secondaryId = id;
    source->hasSecondaryId = true;
}

// Answers the stored number in any case, so ask QelSourceHasSecondaryId first.
uint32_t QelSourceGetSecondaryId(const QelSource* source)
{
    return source->secondaryId;
}

bool QelSourceHasSecondaryId(const QelSource* source)
{
    return source->hasSecondaryId;
}

const QelString* QelSourceGetName(const QelSource* source)
{
    return &source->name;
}

// Borrowed from the source; do not use it after the name changes or the source is destructed.
const char* QelSourceGetNameCStr(const QelSource* source)
{
    return QelStringGetCStr(&source->name);
}

bool QelSourceSetName(QelSource* source, const QelString* name)
{
    return QelStringAssign(&source->name, name) != nullptr;
}

bool QelSourceSetNameCStr(QelSource* source, const char* name)
{
    return QelStringAssignCStr(&source->name, name) != nullptr;
}

QelSourceType QelSourceGetType(const QelSource* source)
{
    return source->type;
}

void QelSourceSetType(QelSource* source, QelSourceType type)
{
    source->type = type;
}

const char* QelSourceGetTypeCStr(const QelSource* source)
{
    // The name lookup indexes its table without a check of its own, so a value outside the range
    // has to be caught here.
    QEL_ASSERT(source->type >= 0 && source->type < QEL_SOURCETYPE_MAX);
    return QelSourceTypeToStr(source->type);
}

bool QelSourceIsEnabled(const QelSource* source)
{
    return source->enabled;
}

// Sets the flag that QelSourceIsEnabled reads.
void QelSourceSetMode(QelSource* source, bool enabled)
{
    source->enabled = enabled;
}

QelAllocator* QelSourceGetAllocator(const QelSource* source)
{
    return source->allocator;
}

// Copies into the caller's vector, which must already be constructed and loses its previous
// contents. Later changes to the source do not show in that copy.
bool QelSourceGetProperties(const QelSource* source, QelVector_QelProperty* properties)
{
    return QelVector_QelPropertyAssign(properties, &source->properties) != nullptr;
}

bool QelSourceSetProperties(QelSource* source, const QelVector_QelProperty* properties)
{
    return QelVector_QelPropertyAssign(&source->properties, properties) != nullptr;
}

// Appends at the end, keeping an existing property of the same name.
bool QelSourceAddProperty(QelSource* source, const QelProperty* property)
{
    return QelVector_QelPropertyPushBack(&source->properties, property);
}

const QelString* QelSourceGetGlobalId(const QelSource* source)
{
    return &source->globalId;
}

bool QelSourceSetGlobalId(QelSource* source, const QelString* globalId)
{
    return QelStringAssign(&source->globalId, globalId) != nullptr;
}

namespace
{

// Grows v so that n more elements fit without another allocation.
bool ReserveMore(QelVector_QelSource* v, QelSizeT n)
{
    // The reserve call takes a total, so the present size is added: with 3 elements held and 4
    // expected it asks for 7.
    return QelVector_QelSourceReserve(v, QelVector_QelSourceSize(v) + n);
}

// Inserting at the end keeps what v already holds in front of the new elements.
bool AppendRange(QelVector_QelSource* v, const QelSource* first, const QelSource* last)
{
    return QelVector_QelSourceInsertRange(v, QelVector_QelSourceEnd(v), first, last);
}

} // namespace

// Walks two copies sorted by id. With current ids 5, 2, 9 and previous ids 2, 7, 5, where 5 has a
// new name, the walk sees 2, 5, 9 against 2, 5, 7: 2 is skipped, 5 is changed, 7 is removed and 9
// is added. Results are appended to the three output vectors, which are not emptied first. False
// means memory ran out, and the outputs may then hold part of the result.
bool QelSourceUtilParseSourceChanges(const QelVector_QelSource* current,
                                     const QelVector_QelSource* previous,
                                     QelVector_QelSource* added, QelVector_QelSource* changed,
                                     QelVector_QelSource* removed)
{
    QEL_ASSERT(current && added && changed && removed);
    // Without a previous list every source counts as new. They keep the order of current, whereas
    // the comparison below delivers them by ascending id.
    if (!previous)
        return AppendRange(added, current->begin, current->end);

    // The inputs are const and sorting would reorder them, so the work is done on copies.
    QelVector_QelSource now, before;
    if (!QelVector_QelSourceConstructCopy(&now, current))
        return false;
    if (!QelVector_QelSourceConstructCopy(&before, previous))
    {
        // The second copy failed and has nothing to release, but the first one has.
        QelVector_QelSourceDestruct(&now);
        return false;
    }
    // The walk below depends on ascending ids in both lists; on unsorted ones it would report the
    // same source as both added and removed.
    QelAlgorithmSortComp_QelVector_QelSourceIterator__QelSourceQelSourceLess(now.begin, now.end);
    QelAlgorithmSortComp_QelVector_QelSourceIterator__QelSourceQelSourceLess(before.begin,
                                                                             before.end);
    QelSizeT nowCount = QelVector_QelSourceSize(&now);
    QelSizeT beforeCount = QelVector_QelSourceSize(&before);
    // Makes room for the extreme cases, such as all current sources being new or all previous ones
    // being gone. If a reservation fails, ok skips the remaining work but not the cleanup at the
    // end.
    bool ok = ReserveMore(added, nowCount) &&
              ReserveMore(changed, nowCount > beforeCount ? nowCount : beforeCount) &&
              ReserveMore(removed, beforeCount);

    const QelSource* a = now.begin;
    const QelSource* b = before.begin;
    // Equal ids are paired one to one. With id 2 twice in current and once in previous, the first
    // two are compared and the remaining one is reported as added.
    while (ok && a != now.end && b != before.end)
    {
        // As both lists ascend, an id smaller than the other list's present one cannot turn up
        // there later, so it belongs to this list alone.
        if (a->id < b->id)
            ok = QelVector_QelSourcePushBack(added, a++);
        else if (b->id < a->id)
            ok = QelVector_QelSourcePushBack(removed, b++);
        else
        {
            // The current version is reported, so the receiver gets the new state and not the old
            // one.
            if (!QelSourceIdentical(a, b))
                ok = QelVector_QelSourcePushBack(changed, a);
            ++a;
            ++b;
        }
    }
    // The walk ends when one list runs out, so at most one of these ranges still has elements. An
    // earlier failure skips both.
    ok = ok && AppendRange(added, a, now.end) && AppendRange(removed, b, before.end);

    // Each path after the two copies arrives here, failures included, so both are released exactly
    // once.
    QelVector_QelSourceDestruct(&before);
    QelVector_QelSourceDestruct(&now);
    return ok;
}

// ---------------------------------------------------------------------------
// Identities

QelIdentity* QelIdentityConstruct(QelIdentity* identity, const char* name, const char* version,
                                  QelAllocator* allocator)
{
    // Kept beside the strings so that QelIdentityGetAllocator and the copy constructor can read it
    // directly.
    identity->allocator = allocator;
    if (!QelStringConstructCStr(&identity->name, name, allocator))
        return nullptr;
    if (!QelStringConstructCStr(&identity->version, version, allocator))
    {
        // Releases the name, since a null result tells the caller not to destruct the identity.
        QelStringDestruct(&identity->name);
        return nullptr;
    }
    return identity;
}

QelIdentity* QelIdentityConstructDefault(QelIdentity* identity, QelAllocator* allocator)
{
    identity->allocator = allocator;
    QelStringConstructDefault(&identity->name, allocator);
    QelStringConstructDefault(&identity->version, allocator);
    return identity;
}

// Uses the allocator passed in and not that of the given strings, unlike QelPropertyConstruct.
QelIdentity* QelIdentityConstructWithString(QelIdentity* identity, const QelString* name,
                                            const QelString* version, QelAllocator* allocator)
{
    identity->allocator = allocator;
    if (!QelStringConstructCStrLen(&identity->name, QelStringGetCStr(name), name->length,
                                   allocator))
        return nullptr;
    if (!QelStringConstructCStrLen(&identity->version, QelStringGetCStr(version), version->length,
                                   allocator))
    {
        QelStringDestruct(&identity->name);
        return nullptr;
    }
    return identity;
}

QelIdentity* QelIdentityConstructCopy(QelIdentity* identity, const QelIdentity* other)
{
    return QelIdentityConstructWithString(identity, &other->name, &other->version,
                                          other->allocator);
}

// The target keeps its own allocator. If the version fails, the new name is already in place.
QelIdentity* QelIdentityAssign(QelIdentity* identity, const QelIdentity* other)
{
    if (!QelStringAssign(&identity->name, &other->name) ||
        !QelStringAssign(&identity->version, &other->version))
        return nullptr;
    return identity;
}

void QelIdentityDestruct(QelIdentity* identity)
{
    QelStringDestruct(&identity->version);
    QelStringDestruct(&identity->name);
}

bool QelIdentitySwap(QelIdentity* a, QelIdentity* b)
{
    std::swap(*a, *b);
    return true;
}

bool QelIdentityEqual(const QelIdentity* a, const QelIdentity* b)
{
    return QelStringEqual(&a->name, &b->name) && QelStringEqual(&a->version, &b->version);
}

// Orders by name and looks at the version only when the names compare as 0: "a" with version "2"
// comes before "b" with version "1", and after "a" with version "1".
bool QelIdentityLess(const QelIdentity* a, const QelIdentity* b)
{
    if (int32_t c = QelStringCompare(&a->name, &b->name))
        return c < 0;
    return QelStringLess(&a->version, &b->version);
}

// This and the next three getters accept a null identity and pass the null on. The setters need a
// real one.
const char* QelIdentityGetName(const QelIdentity* identity)
{
    return identity ? QelStringGetCStr(&identity->name) : nullptr;
}

const char* QelIdentityGetVersion(const QelIdentity* identity)
{
    return identity ? QelStringGetCStr(&identity->version) : nullptr;
}

const QelString* QelIdentityGetNameWithString_(const QelIdentity* identity)
{
    return identity ? &identity->name : nullptr;
}

const QelString* QelIdentityGetVersionWithString_(const QelIdentity* identity)
{
    return identity ? &identity->version : nullptr;
}

// Returns the stored copy and not the argument, or null when the assignment failed. The pointer
// belongs to the identity and should not be kept across another change of the name.
const char* QelIdentitySetName(QelIdentity* identity, const char* name)
{
    return QelStringAssignCStr(&identity->name, name) ? QelStringGetCStr(&identity->name) : nullptr;
}

const char* QelIdentitySetVersion(QelIdentity* identity, const char* version)
{
    return QelStringAssignCStr(&identity->version, version) ? QelStringGetCStr(&identity->version)
                                                            : nullptr;
}

const QelString* QelIdentitySetNameWithString_(QelIdentity* identity, const QelString* name)
{
    return QelStringAssign(&identity->name, name);
}

const QelString* QelIdentitySetVersionWithString_(QelIdentity* identity, const QelString* version)
{
    return QelStringAssign(&identity->version, version);
}

QelAllocator* QelIdentityGetAllocator(const QelIdentity* identity)
{
    return identity->allocator;
}

QelAllocator* QelIdentityListGetAllocator(const QelVector_QelIdentity* list)
{
    return QelVector_QelIdentityGetAllocator(list);
}

QelVector_QelIdentity* QelIdentityListAssign(QelVector_QelIdentity* list,
                                             const QelVector_QelIdentity* other)
{
    return QelVector_QelIdentityAssign(list, other);
}

namespace
{

// Both name and version have to match. The result points into the list and is usable only until
// the list changes.
const QelIdentity* FindIdentity(const QelVector_QelIdentity* list, const QelIdentity* identity)
{
    for (const QelIdentity* p = list->begin; p != list->end; ++p)
        if (QelIdentityEqual(p, identity))
            return p;
    return nullptr;
}

} // namespace

bool QelIdentityListFindIdentity(const QelVector_QelIdentity* list, const QelIdentity* identity)
{
    return FindIdentity(list, identity) != nullptr;
}

// Treats the list as a set: adding the same name and version twice leaves one entry and returns
// true both times. False therefore means that the append failed.
bool QelIdentityListAddIdentity(QelVector_QelIdentity* list, const QelIdentity* identity)
{
    if (FindIdentity(list, identity))
        return true;
    return QelVector_QelIdentityPushBack(list, identity);
}

// An identity that is not in the list counts as removed, so the result is true either way. Only
// the first match is erased.
bool QelIdentityListRemoveIdentity(QelVector_QelIdentity* list, const QelIdentity* identity)
{
    // The search returns a const pointer, but the list itself is not const here, so casting it
    // away for the erase is valid.
    if (const QelIdentity* found = FindIdentity(list, identity))
        QelVector_QelIdentityErase(list, const_cast<QelIdentity*>(found));
    return true;
}

// ---------------------------------------------------------------------------
// Persons

QelPerson* QelPersonConstruct(QelPerson* person, const QelUri* uri, const char* name,
                              QelAllocator* allocator)
{
    // The URI copy gets no allocator argument; the given one serves the name and the source list
    // only.
    if (!QelUriConstructCopy(&person->uri, uri))
        return nullptr;
    if (!QelStringConstructCStr(&person->name, name, allocator))
    {
        // The name failed, so the URI built before it is the only thing to release.
        QelUriDestruct(&person->uri);
        return nullptr;
    }
    // Comes last and has no result to check, so no further unwinding is needed.
    QelVector_QelSourceConstructDefault(&person->sources, allocator);
    return person;
}

// Each failure undoes the members already copied, in reverse order, so null leaves nothing to
// destruct.
QelPerson* QelPersonConstructCopy(QelPerson* person, const QelPerson* other)
{
    if (!QelUriConstructCopy(&person->uri, &other->uri))
        return nullptr;
    if (!QelStringConstructCopy(&person->name, &other->name))
    {
        QelUriDestruct(&person->uri);
        return nullptr;
    }
    if (!QelVector_QelSourceConstructCopy(&person->sources, &other->sources))
    {
        QelStringDestruct(&person->name);
        QelUriDestruct(&person->uri);
        return nullptr;
    }
    return person;
}

// Assigns the URI, the name and the sources in turn and stops at the first failure, so members
// before it may already be replaced when null comes back.
QelPerson* QelPersonAssign(QelPerson* person, const QelPerson* other)
{
    if (person == other)
        return person;
    if (!QelUriAssign(&person->uri, &other->uri) || !QelStringAssign(&person->name, &other->name) ||
        !QelVector_QelSourceAssign(&person->sources, &other->sources))
        return nullptr;
    return person;
}

void QelPersonDestruct(QelPerson* person)
{
    QelVector_QelSourceDestruct(&person->sources);
    QelStringDestruct(&person->name);
    QelUriDestruct(&person->uri);
}

bool QelPersonSwap(QelPerson* a, QelPerson* b)
{
    // The URI's parameter vector and the strings hold no pointer back at
    // themselves.
    std::swap(*a, *b);
    return true;
}

// A person is recognised by the URI alone; a different name or source list still compares equal.
bool QelPersonEqual(const QelPerson* a, const QelPerson* b)
{
    return QelUriEqual(&a->uri, &b->uri);
}

// Like properties, persons cannot be sorted, and a call trips the assertion.
bool QelPersonLess(const QelPerson*, const QelPerson*)
{
    QEL_ASSERT(false && "persons have no order");
    return false;
}

const QelUri* QelPersonGetUri(const QelPerson* person)
{
    return &person->uri;
}

bool QelPersonSetUri(QelPerson* person, const QelUri* uri)
{
    return QelUriAssign(&person->uri, uri) != nullptr;
}

const char* QelPersonGetName(const QelPerson* person)
{
    return QelStringGetCStr(&person->name);
}

bool QelPersonSetName(QelPerson* person, const char* name)
{
    return QelStringAssignCStr(&person->name, name) != nullptr;
}

bool QelPersonSetNameWithString(QelPerson* person, const QelString* name)
{
    return QelStringAssign(&person->name, name) != nullptr;
}

// Gives direct access to the person's own list, so the setters below change what the caller sees
// through it.
const QelVector_QelSource* QelPersonGetSources(const QelPerson* person)
{
    return &person->sources;
}

bool QelPersonSetSources(QelPerson* person, const QelSource* sources, QelSizeT count)
{
    // The old sources go before the new ones are read, so the given array must not be part of this
    // person's own list. After a failed append they are not restored.
    QelVector_QelSourceClear(&person->sources);
    // With a count of 0 the pointer is not used and may be null.
    return count == 0 || AppendRange(&person->sources, sources, sources + count);
}

bool QelPersonSetSourcesWithVector(QelPerson* person, const QelVector_QelSource* sources)
{
    return QelVector_QelSourceAssign(&person->sources, sources) != nullptr;
}

// Appends without looking for the same id, so ids stay unique only if the caller sees to it.
bool QelPersonAddSource(QelPerson* person, const QelSource* source)
{
    return QelVector_QelSourcePushBack(&person->sources, source);
}

// Returns how many sources remain, not how many were removed. With three sources a known id gives
// 2 and an unknown one gives 3, so compare with the previous size to learn whether anything
// happened.
QelSizeT QelPersonRemoveSource(QelPerson* person, uint32_t sourceId)
{
    for (QelSource* p = person->sources.begin; p != person->sources.end; ++p)
    {
        if (p->id == sourceId)
        {
            QelVector_QelSourceErase(&person->sources, p);
            // Erasing changes the vector under p, so the loop must not go on. It also means that
            // only the first source with this id is removed.
            break;
        }
    }
    return QelVector_QelSourceSize(&person->sources);
}
