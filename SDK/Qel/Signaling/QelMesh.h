#pragma once
// Meshes of conference foci as the membership signalling hands them between
// its parts: one mesh with its optional gateway and, as a delta, the members
// that joined it and the ids of those that left.
//
// Plain values: built in place with an allocator, copied, assigned and
// destructed by their own functions. A clear flag makes its field absent
// for the getters whatever the field still holds. A copy that cannot be made
// gives NULL from a constructor (nothing left built) and false or NULL from
// the others (the value stays valid and destructible).
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelVector.h"

// ---------------------------------------------------------------------------
// A member (focus) of a mesh

struct QelMeshMember
{
    QelString id; // a URI in text form
    QelVector_QelString uris;
    QelString name;
};

// uris NULL gives an empty list, name NULL an empty name.
QelMeshMember* QelMeshMemberConstruct(QelMeshMember* member, const QelString* id,
                                      const QelVector_QelString* uris, const QelString* name,
                                      QelAllocator* allocator);
QelMeshMember* QelMeshMemberConstructCopy(QelMeshMember* member, const QelMeshMember* other);
QelMeshMember* QelMeshMemberAssign(QelMeshMember* member, const QelMeshMember* other);
void QelMeshMemberDestruct(QelMeshMember* member);
bool QelMeshMemberEqual(const QelMeshMember* a, const QelMeshMember* b);
// Members have no order: calling this stops the process.
bool QelMeshMemberLess(const QelMeshMember* a, const QelMeshMember* b);
inline void QelMeshMemberDump(const QelMeshMember*) {}

bool QelMeshMemberSetName(QelMeshMember* member, const QelString* name);
const QelString* QelMeshMemberGetId(const QelMeshMember* member);
const char* QelMeshMemberGetIdCStr(const QelMeshMember* member);
const QelString* QelMeshMemberGetName(const QelMeshMember* member);
const char* QelMeshMemberGetNameCStr(const QelMeshMember* member);
// NULL when the member has no URIs.
const QelVector_QelString* QelMeshMemberGetUris(const QelMeshMember* member);

QEL_VECTOR_DECLARE(QelMeshMember)

// ---------------------------------------------------------------------------
// A mesh

struct QelMesh
{
    QelString meshId;
    QelString gateway;
    bool hasGateway;
    QelVector_QelMeshMember added;
    bool hasAdded;
    QelVector_QelString removed;
    bool hasRemoved;
    uint64_t skip;
    QelAllocator* allocator;
};

// No gateway, both lists empty and absent, skip 0.
QelMesh* QelMeshConstruct(QelMesh* mesh, const QelString* meshId, QelAllocator* allocator);
QelMesh* QelMeshConstructCStr(QelMesh* mesh, const char* meshId, QelAllocator* allocator);
QelMesh* QelMeshConstructCopy(QelMesh* mesh, const QelMesh* other);
// Texts and lists are copied only where the source has them; the flags,
// the skip counter and the allocator always.
QelMesh* QelMeshAssign(QelMesh* mesh, const QelMesh* other);
void QelMeshDestruct(QelMesh* mesh);
// Ids, gateways, lists and allocators equal; the skip counter takes no part.
bool QelMeshEqual(const QelMesh* a, const QelMesh* b);
// Meshes have no order: calling this stops the process.
bool QelMeshLess(const QelMesh* a, const QelMesh* b);
inline void QelMeshDump(const QelMesh*) {}

const QelString* QelMeshGetMeshId(const QelMesh* mesh);
const char* QelMeshGetMeshIdCStr(const QelMesh* mesh);
// NULL clears the gateway; false when the text cannot be copied.
bool QelMeshSetGatewayCStr(QelMesh* mesh, const char* uri);
// NULL when the mesh has no gateway.
const QelString* QelMeshGetGateway(const QelMesh* mesh);
const char* QelMeshGetGatewayCStr(const QelMesh* mesh);
// Replaces both delta lists whole; NULL clears a list and its flag. False
// when a copy fails (that list keeps its earlier flag).
bool QelMeshModifyRoster(QelMesh* mesh, const QelVector_QelMeshMember* added,
                         const QelVector_QelString* removed);
// NULL when the list is absent.
const QelVector_QelMeshMember* QelMeshGetAdded(const QelMesh* mesh);
const QelVector_QelString* QelMeshGetRemoved(const QelMesh* mesh);
QelAllocator* QelMeshGetAllocator(const QelMesh* mesh);
uint64_t QelMeshIncrementSkip(QelMesh* mesh);

QEL_VECTOR_DECLARE(QelMesh)
