#pragma once
// The small records of the signalling model: media sources with their types,
// product identities, name/value properties and conference persons.
//
// Every record is built in place with an allocator and copied, assigned and
// destructed by functions of its own family; a copy that cannot be made is
// reported as NULL (constructors, Assign) or false (setters). A constructor
// that fails leaves nothing to destruct.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUnordered.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Utils/QelVector.h"

// ---------------------------------------------------------------------------
// Source types

typedef int32_t QelSourceType;
enum
{
    QEL_SOURCETYPE_VIDEO = 0,
    QEL_SOURCETYPE_AUDIO = 1,
    QEL_SOURCETYPE_APPLICATION = 2,
    QEL_SOURCETYPE_TEXT = 3,
    QEL_SOURCETYPE_MESSAGE = 4,
};
#define QEL_SOURCETYPE_MAX 5

// The name of a type below QEL_SOURCETYPE_MAX; the caller guarantees the range.
const char* QelSourceTypeToStr(QelSourceType type);
// Compares text with the type names ignoring letter case; on a match stores
// the type and answers true, else leaves *type alone. The allocator is not
// used (the names are compared in place).
bool QelSourceTypeGetFromCStr(const char* text, QelSourceType* type, QelAllocator* allocator);

// ---------------------------------------------------------------------------
// Properties: name/value pairs without order

struct QelProperty
{
    QelString name;
    QelString value;
};

QelProperty* QelPropertyConstructDefault(QelProperty* property, QelAllocator* allocator);
QelProperty* QelPropertyConstructCStr(QelProperty* property, const char* name, const char* value,
                                      QelAllocator* allocator);
// Copies of the two strings, made with the name's allocator.
QelProperty* QelPropertyConstruct(QelProperty* property, const QelString* name,
                                  const QelString* value);
QelProperty* QelPropertyConstructCopy(QelProperty* property, const QelProperty* other);
QelProperty* QelPropertyAssign(QelProperty* property, const QelProperty* other);
void QelPropertyDestruct(QelProperty* property);
bool QelPropertySwap(QelProperty* a, QelProperty* b);
// Names and values equal.
bool QelPropertyEqual(const QelProperty* a, const QelProperty* b);
// Names equal.
bool QelPropertyIsEqual(const QelProperty* a, const QelProperty* b);
bool QelPropertyIsEqualCStr(const QelProperty* property, const char* name);
// Properties have no order: calling this stops the process.
bool QelPropertyLess(const QelProperty* a, const QelProperty* b);
inline void QelPropertyDump(const QelProperty*) {}

const QelString* QelPropertyGetName(const QelProperty* property);
const char* QelPropertyGetNameCStr(const QelProperty* property);
const QelString* QelPropertyGetValue(const QelProperty* property);
const char* QelPropertyGetValueCStr(const QelProperty* property);

QEL_VECTOR_DECLARE(QelProperty)
// Properties found by name (the HTTP control, the participant map).
QEL_UNORDERED_DECLARE(QelString, QelProperty)
typedef QelVector_QelProperty QelPropertyList;

QelPropertyList* QelPropertyListConstructDefault(QelPropertyList* list, QelAllocator* allocator);
void QelPropertyListDestruct(QelPropertyList* list);
bool QelPropertyListAdd(QelPropertyList* list, const QelProperty* property);
void QelPropertyListClear(QelPropertyList* list);
QelProperty* QelPropertyListAt(QelPropertyList* list, QelSizeT index);
const QelProperty* QelPropertyListAtConst(const QelPropertyList* list, QelSizeT index);
QelSizeT QelPropertyListSize(const QelPropertyList* list);

// ---------------------------------------------------------------------------
// Sources

struct QelSource
{
    uint32_t id; // unique among one side's sources
    uint32_t secondaryId;
    bool hasSecondaryId;
    QelString name;
    QelSourceType type;
    bool enabled;
    QelVector_QelProperty properties;
    QelString globalId;
    QelAllocator* allocator;
};

// Name and global id empty, no properties, no secondary id, disabled.
QelSource* QelSourceConstruct(QelSource* source, QelSourceType type, uint32_t id,
                              QelAllocator* allocator);
QelSource* QelSourceConstructCopy(QelSource* source, const QelSource* other);
QelSource* QelSourceAssign(QelSource* source, const QelSource* other);
void QelSourceDestruct(QelSource* source);
// Exchanges every member, the allocator included.
bool QelSourceSwap(QelSource* a, QelSource* b);
// Sources are the same source when their ids are equal, and ordered by id.
bool QelSourceEqual(const QelSource* a, const QelSource* b);
bool QelSourceLess(const QelSource* a, const QelSource* b);
// Every announced member equal (the allocator aside).
bool QelSourceIdentical(const QelSource* a, const QelSource* b);
inline void QelSourceDump(const QelSource*) {}

uint32_t QelSourceGetId(const QelSource* source);
void QelSourceSetId(QelSource* source, uint32_t id);
void QelSourceSetSecondaryId(QelSource* source, uint32_t id);
uint32_t QelSourceGetSecondaryId(const QelSource* source);
bool QelSourceHasSecondaryId(const QelSource* source);
const QelString* QelSourceGetName(const QelSource* source);
const char* QelSourceGetNameCStr(const QelSource* source);
bool QelSourceSetName(QelSource* source, const QelString* name);
bool QelSourceSetNameCStr(QelSource* source, const char* name);
QelSourceType QelSourceGetType(const QelSource* source);
void QelSourceSetType(QelSource* source, QelSourceType type);
const char* QelSourceGetTypeCStr(const QelSource* source);
bool QelSourceIsEnabled(const QelSource* source);
void QelSourceSetMode(QelSource* source, bool enabled);
QelAllocator* QelSourceGetAllocator(const QelSource* source);
// Assigns the properties into the caller's vector.
bool QelSourceGetProperties(const QelSource* source, QelVector_QelProperty* properties);
bool QelSourceSetProperties(QelSource* source, const QelVector_QelProperty* properties);
bool QelSourceAddProperty(QelSource* source, const QelProperty* property);
const QelString* QelSourceGetGlobalId(const QelSource* source);
bool QelSourceSetGlobalId(QelSource* source, const QelString* globalId);

QEL_VECTOR_DECLARE(QelSource)

// Compares two announcements of one side's sources and appends to added the
// sources new in current, to changed those whose announcement differs
// (QelSourceIdentical) and to removed those no longer announced; the outputs
// are not cleared first and come out ordered by id. Without previous, added
// receives a copy of current and the others stay untouched. False when an
// output cannot grow or a copy fails.
bool QelSourceUtilParseSourceChanges(const QelVector_QelSource* current,
                                     const QelVector_QelSource* previous,
                                     QelVector_QelSource* added, QelVector_QelSource* changed,
                                     QelVector_QelSource* removed);

// ---------------------------------------------------------------------------
// Identities: a product name and its version

struct QelIdentity
{
    QelString name;
    QelString version;
    QelAllocator* allocator;
};

QelIdentity* QelIdentityConstruct(QelIdentity* identity, const char* name, const char* version,
                                  QelAllocator* allocator);
QelIdentity* QelIdentityConstructDefault(QelIdentity* identity, QelAllocator* allocator);
QelIdentity* QelIdentityConstructWithString(QelIdentity* identity, const QelString* name,
                                            const QelString* version, QelAllocator* allocator);
QelIdentity* QelIdentityConstructCopy(QelIdentity* identity, const QelIdentity* other);
QelIdentity* QelIdentityAssign(QelIdentity* identity, const QelIdentity* other);
void QelIdentityDestruct(QelIdentity* identity);
bool QelIdentitySwap(QelIdentity* a, QelIdentity* b);
bool QelIdentityEqual(const QelIdentity* a, const QelIdentity* b);
// By name, then by version.
bool QelIdentityLess(const QelIdentity* a, const QelIdentity* b);
inline void QelIdentityDump(const QelIdentity*) {}

// Texts ("" when empty); NULL for a NULL identity.
const char* QelIdentityGetName(const QelIdentity* identity);
const char* QelIdentityGetVersion(const QelIdentity* identity);
const QelString* QelIdentityGetNameWithString_(const QelIdentity* identity);
const QelString* QelIdentityGetVersionWithString_(const QelIdentity* identity);
// Store a copy and return the stored text; NULL (the old text kept) when the
// copy cannot be made.
const char* QelIdentitySetName(QelIdentity* identity, const char* name);
const char* QelIdentitySetVersion(QelIdentity* identity, const char* version);
const QelString* QelIdentitySetNameWithString_(QelIdentity* identity, const QelString* name);
const QelString* QelIdentitySetVersionWithString_(QelIdentity* identity, const QelString* version);
QelAllocator* QelIdentityGetAllocator(const QelIdentity* identity);

QEL_VECTOR_DECLARE(QelIdentity)

QelAllocator* QelIdentityListGetAllocator(const QelVector_QelIdentity* list);
QelVector_QelIdentity* QelIdentityListAssign(QelVector_QelIdentity* list,
                                             const QelVector_QelIdentity* other);
bool QelIdentityListFindIdentity(const QelVector_QelIdentity* list, const QelIdentity* identity);
// True without change when an equal identity is present; else appends a copy.
bool QelIdentityListAddIdentity(QelVector_QelIdentity* list, const QelIdentity* identity);
// Erases the first equal identity, if any; true.
bool QelIdentityListRemoveIdentity(QelVector_QelIdentity* list, const QelIdentity* identity);

// ---------------------------------------------------------------------------
// Persons: a conference member with its sources

struct QelPerson
{
    QelUri uri;
    QelString name;
    QelVector_QelSource sources;
};

QelPerson* QelPersonConstruct(QelPerson* person, const QelUri* uri, const char* name,
                              QelAllocator* allocator);
QelPerson* QelPersonConstructCopy(QelPerson* person, const QelPerson* other);
// NULL when a member cannot be copied (the person stays valid).
QelPerson* QelPersonAssign(QelPerson* person, const QelPerson* other);
void QelPersonDestruct(QelPerson* person);
bool QelPersonSwap(QelPerson* a, QelPerson* b);
// The URIs are equal.
bool QelPersonEqual(const QelPerson* a, const QelPerson* b);
// Persons have no order: calling this stops the process.
bool QelPersonLess(const QelPerson* a, const QelPerson* b);
inline void QelPersonDump(const QelPerson*) {}

const QelUri* QelPersonGetUri(const QelPerson* person);
bool QelPersonSetUri(QelPerson* person, const QelUri* uri);
const char* QelPersonGetName(const QelPerson* person);
bool QelPersonSetName(QelPerson* person, const char* name);
bool QelPersonSetNameWithString(QelPerson* person, const QelString* name);
const QelVector_QelSource* QelPersonGetSources(const QelPerson* person);
// Empties the sources, then inserts copies of the count sources of the array.
bool QelPersonSetSources(QelPerson* person, const QelSource* sources, QelSizeT count);
bool QelPersonSetSourcesWithVector(QelPerson* person, const QelVector_QelSource* sources);
bool QelPersonAddSource(QelPerson* person, const QelSource* source);
// Erases the first source with the id; the number of sources left.
QelSizeT QelPersonRemoveSource(QelPerson* person, uint32_t sourceId);

QEL_VECTOR_DECLARE(QelPerson)
