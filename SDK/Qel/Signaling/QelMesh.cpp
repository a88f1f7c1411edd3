/*
 * Builds, copies, compares and tears down conference meshes and their members in storage the
 * caller provides. A mesh has three optional parts (gateway, added members, removed ids), each
 * paired with a flag; the setters change content and flag together, and the getters turn a clear
 * flag into NULL, so code elsewhere does better to call them than to read the fields. Constructors
 * build fields in a fixed order and undo the finished ones when a later copy fails. A value must
 * be constructed before any other call on it and destructed once at the end.
 */
#include "QelMesh.h"

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelMeshMember)
QEL_VECTOR_DEFINE(QelMesh)

namespace
{

// Copies by pointer and length with the given allocator instead of the one text was built with.
// NULL becomes an empty string, so the constructors below need no separate case for a missing id
// or name.
QelString* ConstructText(QelString* s, const QelString* text, QelAllocator* allocator)
{
    return text == nullptr ? QelStringConstructDefault(s, allocator)
                           : QelStringConstructCStrLen(s, text->data, text->length, allocator);
}

// Replaces one delta list and its flag; false, leaving both, when the copy
// fails.
template <class V>
bool ReplaceList(V* list, bool* present, const V* with, V* (*assign)(V*, const V*),
                 void (*clear)(V*))
{
    // NULL means absent, which differs from an empty list: the latter goes through the assignment
    // below and ends up present with no elements.
    if (with == nullptr)
    {
        clear(list);
        *present = false;
        return true;
    }
    // The flag is raised only after the copy has succeeded, so on failure a list that was absent
    // stays absent and one that was present stays present.
    if (assign(list, with) == nullptr)
        return false;
    *present = true;
    return true;
}

// Everything but the id, which the caller has built.
QelMesh* ConstructRest(QelMesh* mesh, QelAllocator* allocator)
{
    // meshId must already be built. It is the one step of mesh construction that is checked for
    // failure, so it comes first and nothing has to be undone here.
    QelStringConstructDefault(&mesh->gateway, allocator);
    QelVector_QelMeshMemberConstructDefault(&mesh->added, allocator);
    QelVector_QelStringConstructDefault(&mesh->removed, allocator);
    mesh->hasGateway = mesh->hasAdded = mesh->hasRemoved = false;
    mesh->skip = 0;
    mesh->allocator = allocator;
    return mesh;
}

} // namespace

// ---------------------------------------------------------------------------
// Members

QelMeshMember* QelMeshMemberConstruct(QelMeshMember* member, const QelString* id,
                                      const QelVector_QelString* uris, const QelString* name,
                                      QelAllocator* allocator)
{
    if (uris == nullptr)
        QelVector_QelStringConstructDefault(&member->uris, allocator);
    else if (QelVector_QelStringConstructRange(&member->uris, uris->begin, uris->end, allocator) ==
             nullptr)
        return nullptr;
    // From here each failure destructs just the fields built so far, newest first. The caller gets
    // NULL and must not destruct the member itself, so whatever stayed built here would leak.
    if (ConstructText(&member->id, id, allocator) == nullptr)
    {
        QelVector_QelStringDestruct(&member->uris);
        return nullptr;
    }
    if (ConstructText(&member->name, name, allocator) == nullptr)
    {
        QelStringDestruct(&member->id);
        QelVector_QelStringDestruct(&member->uris);
        return nullptr;
    }
    return member;
}

QelMeshMember* QelMeshMemberConstructCopy(QelMeshMember* member, const QelMeshMember* other)
{
    // Same field order as QelMeshMemberConstruct, so the undoing matches too: a failed id copy
    // undoes uris only, a failed name copy undoes id and then uris.
    if (QelVector_QelStringConstructCopy(&member->uris, &other->uris) == nullptr)
        return nullptr;
    if (QelStringConstructCopy(&member->id, &other->id) == nullptr)
    {
        QelVector_QelStringDestruct(&member->uris);
        return nullptr;
    }
    if (QelStringConstructCopy(&member->name, &other->name) == nullptr)
    {
        QelStringDestruct(&member->id);
        QelVector_QelStringDestruct(&member->uris);
        return nullptr;
    }
    return member;
}

QelMeshMember* QelMeshMemberAssign(QelMeshMember* member, const QelMeshMember* other)
{
    if (member == other)
        return member;
    // Stops at the first copy that fails, without rolling back. If id fails, the member already
    // has the new uris but still its old name, so a caller that needs all or nothing should build
    // a copy first and use that.
    if (QelVector_QelStringAssign(&member->uris, &other->uris) == nullptr ||
        QelStringAssign(&member->id, &other->id) == nullptr ||
        QelStringAssign(&member->name, &other->name) == nullptr)
        return nullptr;
    return member;
}

void QelMeshMemberDestruct(QelMeshMember* member)
{
    QelStringDestruct(&member->name);
    QelStringDestruct(&member->id);
    QelVector_QelStringDestruct(&member->uris);
}

bool QelMeshMemberEqual(const QelMeshMember* a, const QelMeshMember* b)
{
    // All three parts count: two members with the same id but different names are unequal, and so
    // are the meshes that list them as added.
    return QelVector_QelStringEqual(&a->uris, &b->uris) && QelStringEqual(&a->id, &b->id) &&
           QelStringEqual(&a->name, &b->name);
}

bool QelMeshMemberLess(const QelMeshMember*, const QelMeshMember*)
{
    QEL_ASSERT(false && "mesh members have no order");
    return false;
}

bool QelMeshMemberSetName(QelMeshMember* member, const QelString* name)
{
    return QelStringAssign(&member->name, name) != nullptr;
}

const QelString* QelMeshMemberGetId(const QelMeshMember* member)
{
    QEL_ASSERT(member != nullptr);
    return &member->id;
}

const char* QelMeshMemberGetIdCStr(const QelMeshMember* member)
{
    // Goes through QelMeshMemberGetId so that its NULL assertion covers this getter as well.
    return QelStringGetCStr(QelMeshMemberGetId(member));
}

const QelString* QelMeshMemberGetName(const QelMeshMember* member)
{
    QEL_ASSERT(member != nullptr);
    return &member->name;
}

const char* QelMeshMemberGetNameCStr(const QelMeshMember* member)
{
    return QelStringGetCStr(QelMeshMemberGetName(member));
}

const QelVector_QelString* QelMeshMemberGetUris(const QelMeshMember* member)
{
    QEL_ASSERT(member != nullptr);
    // A member has no flag for its URIs, unlike the optional parts of a mesh; emptiness itself
    // stands for absence. Callers must test for NULL before they walk the list.
    return QelVector_QelStringEmpty(&member->uris) ? nullptr : &member->uris;
}

// ---------------------------------------------------------------------------
// Meshes

QelMesh* QelMeshConstruct(QelMesh* mesh, const QelString* meshId, QelAllocator* allocator)
{
    if (ConstructText(&mesh->meshId, meshId, allocator) == nullptr)
        return nullptr;
    return ConstructRest(mesh, allocator);
}

QelMesh* QelMeshConstructCStr(QelMesh* mesh, const char* meshId, QelAllocator* allocator)
{
    // The id is passed straight on, without the NULL case that ConstructText gives
    // QelMeshConstruct.
    if (QelStringConstructCStr(&mesh->meshId, meshId, allocator) == nullptr)
        return nullptr;
    return ConstructRest(mesh, allocator);
}

QelMesh* QelMeshConstructCopy(QelMesh* mesh, const QelMesh* other)
{
    // Counts the finished copies. ++built is never 0 here, so it does not break the && chain. If
    // copying added fails, built is 2, and gateway and then meshId are destructed below. The last
    // copy needs no count, because once it succeeds nothing is left to undo.
    int built = 0;
    if (QelStringConstructCopy(&mesh->meshId, &other->meshId) != nullptr && ++built &&
        QelStringConstructCopy(&mesh->gateway, &other->gateway) != nullptr && ++built &&
        QelVector_QelMeshMemberConstructCopy(&mesh->added, &other->added) != nullptr && ++built &&
        QelVector_QelStringConstructCopy(&mesh->removed, &other->removed) != nullptr)
    {
        mesh->hasGateway = other->hasGateway;
        mesh->hasAdded = other->hasAdded;
        mesh->hasRemoved = other->hasRemoved;
        mesh->skip = other->skip;
        mesh->allocator = other->allocator;
        return mesh;
    }
    if (built >= 3)
        QelVector_QelMeshMemberDestruct(&mesh->added);
    if (built >= 2)
        QelStringDestruct(&mesh->gateway);
    if (built >= 1)
        QelStringDestruct(&mesh->meshId);
    return nullptr;
}

QelMesh* QelMeshAssign(QelMesh* mesh, const QelMesh* other)
{
    if (mesh == other)
        return mesh;
    // Fields are taken over one by one and a failure does not restore the earlier ones: after NULL
    // the mesh may have the new meshId with its old lists.
    if (QelStringAssign(&mesh->meshId, &other->meshId) == nullptr)
        return nullptr;
    // When the source has no gateway, only the flag is copied. The old text stays in place, hidden
    // from QelMeshGetGateway and ignored by QelMeshEqual. The two lists below work the same way.
    mesh->hasGateway = other->hasGateway;
    if (other->hasGateway && QelStringAssign(&mesh->gateway, &other->gateway) == nullptr)
        return nullptr;
    mesh->hasAdded = other->hasAdded;
    if (other->hasAdded && QelVector_QelMeshMemberAssign(&mesh->added, &other->added) == nullptr)
        return nullptr;
    mesh->hasRemoved = other->hasRemoved;
    if (other->hasRemoved && QelVector_QelStringAssign(&mesh->removed, &other->removed) == nullptr)
        return nullptr;
    mesh->skip = other->skip;
    mesh->allocator = other->allocator;
    return mesh;
}

void QelMeshDestruct(QelMesh* mesh)
{
    // The flags are not consulted: an absent part is still a constructed, possibly filled string
    // or list and has to be destructed like the others.
    QelVector_QelStringDestruct(&mesh->removed);
    QelVector_QelMeshMemberDestruct(&mesh->added);
    QelStringDestruct(&mesh->gateway);
    QelStringDestruct(&mesh->meshId);
}

bool QelMeshEqual(const QelMesh* a, const QelMesh* b)
{
    // Contents are compared only where both flags are set, so leftovers behind a clear flag do not
    // matter: a mesh whose gateway was dropped by assignment equals one that never had a gateway,
    // if the rest agrees.
    return QelStringEqual(&a->meshId, &b->meshId) && a->hasGateway == b->hasGateway &&
           (!a->hasGateway || QelStringEqual(&a->gateway, &b->gateway)) &&
           a->hasAdded == b->hasAdded &&
           (!a->hasAdded || QelVector_QelMeshMemberEqual(&a->added, &b->added)) &&
           a->hasRemoved == b->hasRemoved &&
           (!a->hasRemoved || QelVector_QelStringEqual(&a->removed, &b->removed)) &&
           a->allocator == b->allocator;
}

bool QelMeshLess(const QelMesh*, const QelMesh*)
{
    QEL_ASSERT(false && "meshes have no order");
    return false;
}

const QelString* QelMeshGetMeshId(const QelMesh* mesh)
{
    QEL_ASSERT(mesh != nullptr);
    return &mesh->meshId;
}

const char* QelMeshGetMeshIdCStr(const QelMesh* mesh)
{
    return QelStringGetCStr(QelMeshGetMeshId(mesh));
}

bool QelMeshSetGatewayCStr(QelMesh* mesh, const char* uri)
{
    if (uri == nullptr)
    {
        // The result can be ignored, because the cleared flag hides the text whatever it holds.
        QelStringAssignCStr(&mesh->gateway, "");
        mesh->hasGateway = false;
        return true;
    }
    // The flag is touched only after the copy, so a failed call does not make an absent gateway
    // appear.
    if (QelStringAssignCStr(&mesh->gateway, uri) == nullptr)
        return false;
    mesh->hasGateway = true;
    return true;
}

const QelString* QelMeshGetGateway(const QelMesh* mesh)
{
    QEL_ASSERT(mesh != nullptr);
    return mesh->hasGateway ? &mesh->gateway : nullptr;
}

const char* QelMeshGetGatewayCStr(const QelMesh* mesh)
{
    // An absent gateway has to be caught here, since the getter's NULL would otherwise go on to
    // QelStringGetCStr.
    const QelString* gateway = QelMeshGetGateway(mesh);
    return gateway == nullptr ? nullptr : QelStringGetCStr(gateway);
}

bool QelMeshModifyRoster(QelMesh* mesh, const QelVector_QelMeshMember* added,
                         const QelVector_QelString* removed)
{
    // Both results are stored before they are combined, so a failure on added does not keep
    // removed from being replaced. A false result can therefore leave one list new and the other
    // old.
    const bool addedOk = ReplaceList(&mesh->added, &mesh->hasAdded, added,
                                     QelVector_QelMeshMemberAssign, QelVector_QelMeshMemberClear);
    const bool removedOk = ReplaceList(&mesh->removed, &mesh->hasRemoved, removed,
                                       QelVector_QelStringAssign, QelVector_QelStringClear);
    return addedOk && removedOk;
}

const QelVector_QelMeshMember* QelMeshGetAdded(const QelMesh* mesh)
{
    QEL_ASSERT(mesh != nullptr);
    return mesh->hasAdded ? &mesh->added : nullptr;
}

const QelVector_QelString* QelMeshGetRemoved(const QelMesh* mesh)
{
    QEL_ASSERT(mesh != nullptr);
    return mesh->hasRemoved ? &mesh->removed : nullptr;
}

QelAllocator* QelMeshGetAllocator(const QelMesh* mesh)
{
    QEL_ASSERT(mesh != nullptr);
    return mesh->allocator;
}

uint64_t QelMeshIncrementSkip(QelMesh* mesh)
{
    // Returns the value after counting: the first call on a newly constructed mesh gives 1. Copies
    // and assignments carry the counter along, so a copy goes on from where its source stood.
    return ++mesh->skip;
}
