/*
 * Holds the description of a media connection in C-style structs, each with its own construct,
 * copy, assign and destruct functions. A connection owns its credentials, several lists and at
 * most one SRTP record with a list of master keys; a component in its list owns candidate
 * addresses and at most one encryption and one authentication description. Optional records are
 * null pointers until set, while optional connection values have a flag that turns true only after
 * the value is stored. Failures come back as null or false. A struct must be constructed before
 * any other call and destructed when its owner is done with it.
 */
#include "QelConnection.h"

#include <cstring>
#include <string>
#include <utility>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelComponent)
QEL_VECTOR_DEFINE(QelMasterKey)
QEL_VECTOR_DEFINE(QelConnection)

namespace
{

// ---------------------------------------------------------------------------
// Owned records: allocated from an allocator, freed with the allocator the
// record keeps, so that an owner whose allocator changes (Assign takes the
// source's) still frees each record where it came from.

template <class T> T* Allocate(QelAllocator* allocator)
{
    // Returns raw memory: no field is valid until a Construct function has run on the block, and a
    // null result has to be checked first.
    return static_cast<T*>(QelAllocatorAllocate(allocator, sizeof(T)));
}

// Destructs the record and gives back its block, using the allocator stored in the record and not
// one from the caller. A null record is skipped, so owners can call this without knowing whether
// the optional part was ever set.
template <class T, void (*Destruct)(T*)> void Free(T*& record)
{
    if (!record)
        return;
    // Has to be read before Destruct runs, because the record is finished after that and its
    // fields should no longer be relied on.
    QelAllocator* allocator = record->allocator;
    Destruct(record);
    QelAllocatorDeallocate(allocator, record, sizeof(T));
    // The parameter is a reference to the owner's pointer, so this clears the owner's field and a
    // second call does nothing.
    record = nullptr;
}

// A copy of other living wholly in the given allocator: the block and
// everything the record holds, so that the record's own allocator is the one
// it is freed with. NULL when the copy fails.
template <class T, T* (*ConstructEmpty)(T*, QelAllocator*), T* (*Assign)(T*, const T*),
          void (*Destruct)(T*)>
T* NewCopy(const T* other, QelAllocator* allocator)
{
    // Construct first, then assign: the empty construct fixes the allocator of the new record, and
    // the assign functions passed here leave that field alone. A construct copy would take the
    // allocator of the source instead.
    T* record = Allocate<T>(allocator);
    if (!record)
        return nullptr;
    if (!ConstructEmpty(record, allocator))
    {
        // Nothing was constructed, so only the block goes back. Free would run Destruct on fields
        // that were never set up.
        QelAllocatorDeallocate(allocator, record, sizeof(T));
        return nullptr;
    }
    if (!Assign(record, other))
    {
        // From here on the record is constructed, so it needs the full Free, which also releases
        // whatever the failed assign had already stored.
        Free<T, Destruct>(record);
        return nullptr;
    }
    return record;
}

// Makes *target a copy of source: assigns into an existing record, allocates
// one when only the source has one, frees the target's when the source has
// none.
template <class T, T* (*ConstructEmpty)(T*, QelAllocator*), T* (*Assign)(T*, const T*),
          void (*Destruct)(T*)>
bool CopyOwned(T*& target, const T* source, QelAllocator* allocator)
{
    // A missing source counts as a successful copy of nothing, so true does not mean that target
    // is non-null afterwards.
    if (!source)
    {
        Free<T, Destruct>(target);
        return true;
    }
    // The existing block is reused and keeps its own allocator; the allocator argument matters
    // only when a new record is made below. If the assign fails, target still points to the
    // record, which its owner goes on owning.
    if (target)
        return Assign(target, source) != nullptr;
    // On failure target is null again, so the owner can still be destructed in the normal way.
    target = NewCopy<T, ConstructEmpty, Assign, Destruct>(source, allocator);
    return target != nullptr;
}

// ---------------------------------------------------------------------------
// The two SRTP descriptions share method, mode, mode flag, key length and
// allocator.

template <class D>
D* DescriptionConstruct(D* d, const char* method, size_t length, QelAllocator* allocator)
{
    if (!QelStringConstructCStrLen(&d->method, method, length, allocator))
        return nullptr;
    QelStringConstructDefault(&d->mode, allocator);
    // The mode string exists from the start, so it can be assigned and destructed at any time;
    // this flag alone tells whether a mode was given.
    d->modePresent = false;
    d->keyLength = 0;
    // Free reads this later to return the block, so it must be the allocator the record itself
    // came from whenever the record is on the heap.
    d->allocator = allocator;
    return d;
}

// Copies into unconstructed memory and takes over the allocator of the source, unlike
// DescriptionAssign. On failure the strings built so far are undone and d is left unconstructed.
template <class D> D* DescriptionConstructCopy(D* d, const D* other)
{
    if (!QelStringConstructCopy(&d->method, &other->method))
        return nullptr;
    if (!QelStringConstructCopy(&d->mode, &other->mode))
    {
        QelStringDestruct(&d->method);
        return nullptr;
    }
    d->modePresent = other->modePresent;
    d->keyLength = other->keyLength;
    d->allocator = other->allocator;
    return d;
}

// Copies into a constructed description. The allocator is left out on purpose of ownership: a
// record allocated from A that is assigned from one in B must still be given back to A. The plain
// fields change only after both strings were stored; a null result can leave the method already
// replaced, but d remains constructed and must still be destructed.
template <class D> D* DescriptionAssign(D* d, const D* other)
{
    if (!QelStringAssign(&d->method, &other->method) || !QelStringAssign(&d->mode, &other->mode))
        return nullptr;
    d->modePresent = other->modePresent;
    d->keyLength = other->keyLength;
    return d;
}

// Releases the two strings in the reverse of the order they were constructed. The block itself is
// not touched, since a description may also live in memory that Free does not manage.
template <class D> void DescriptionDestruct(D* d)
{
    QelStringDestruct(&d->mode);
    QelStringDestruct(&d->method);
    d->modePresent = false;
}

// Marks the mode as present only once the text is stored, so a failed first call leaves the
// description without a mode.
template <class D> bool DescriptionSetMode(D* d, const char* mode, size_t length)
{
    if (!QelStringAssignCStrLen(&d->mode, mode, length))
        return false;
    d->modePresent = true;
    return true;
}

// Lets the CStr functions pass an optional text on as pointer and length, since strlen must not be
// called with a null pointer. Null gives 0.
size_t Length(const char* text)
{
    return text ? strlen(text) : 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Encryption and authentication descriptions

// The operations both descriptions share, the same for each.
#define QEL_SRTP_DESCRIPTION_DEFINE_(D)                                                            \
    void D##Destruct(D* d)                                                                         \
    {                                                                                              \
        DescriptionDestruct(d);                                                                    \
    }                                                                                              \
    bool D##SetMethod(D* d, const QelString* method)                                               \
    {                                                                                              \
        return QelStringAssign(&d->method, method) != nullptr;                                     \
    }                                                                                              \
    bool D##SetMethodCStr(D* d, const char* method)                                                \
    {                                                                                              \
        return QelStringAssignCStr(&d->method, method) != nullptr;                                 \
    }                                                                                              \
    bool D##SetMode(D* d, const QelString* mode)                                                   \
    {                                                                                              \
        return DescriptionSetMode(d, QelStringGetCStr(mode), mode->length);                        \
    }                                                                                              \
    bool D##SetModeCStr(D* d, const char* mode)                                                    \
    {                                                                                              \
        return DescriptionSetMode(d, mode, Length(mode));                                          \
    }                                                                                              \
    void D##SetKeyLength(D* d, int32_t keyLength)                                                  \
    {                                                                                              \
        d->keyLength = keyLength;                                                                  \
    }                                                                                              \
    const QelString* D##GetMethod(const D* d)                                                      \
    {                                                                                              \
        return &d->method;                                                                         \
    }                                                                                              \
    const char* D##GetMethodCStr(const D* d)                                                       \
    {                                                                                              \
        return QelStringGetCStr(&d->method);                                                       \
    }                                                                                              \
    int32_t D##GetKeyLength(const D* d)                                                            \
    {                                                                                              \
        return d->keyLength;                                                                       \
    }

// Each line expands into the public functions of one type, named by pasting the type name in
// front, as in QelEncryptDescriptionSetMethod. The mode getters are written out by hand further
// down because the two types answer differently when no mode was set. A function added to the
// macro appears for both types and can only use fields they share.
QEL_SRTP_DESCRIPTION_DEFINE_(QelEncryptDescription)
QEL_SRTP_DESCRIPTION_DEFINE_(QelAuthDescription)

QelEncryptDescription* QelEncryptDescriptionConstruct(QelEncryptDescription* d,
                                                      const QelString* method,
                                                      QelAllocator* allocator)
{
    return DescriptionConstruct(d, QelStringGetCStr(method), method->length, allocator);
}

QelEncryptDescription* QelEncryptDescriptionConstructCStr(QelEncryptDescription* d,
                                                          const char* method,
                                                          QelAllocator* allocator)
{
    return DescriptionConstruct(d, method, Length(method), allocator);
}

QelEncryptDescription* QelEncryptDescriptionConstructCopy(QelEncryptDescription* d,
                                                          const QelEncryptDescription* other)
{
    return DescriptionConstructCopy(d, other);
}

QelEncryptDescription* QelEncryptDescriptionAssign(QelEncryptDescription* d,
                                                   const QelEncryptDescription* other)
{
    return DescriptionAssign(d, other);
}

// Null means that no mode was given, which callers can tell apart from a mode that was set with
// zero length. The pointer leads into the description and lasts no longer than it does.
const QelString* QelEncryptDescriptionGetMode(const QelEncryptDescription* d)
{
    return d->modePresent ? &d->mode : nullptr;
}

const char* QelEncryptDescriptionGetModeCStr(const QelEncryptDescription* d)
{
    return d->modePresent ? QelStringGetCStr(&d->mode) : nullptr;
}

// The authentication description also has a tag length, and reads its mode
// whether or not one was set.

QelAuthDescription* QelAuthDescriptionConstruct(QelAuthDescription* d, const QelString* method,
                                                QelAllocator* allocator)
{
    // The shared template knows nothing of this field, so it is set here. Doing it first does no
    // harm when construction fails, as a number needs no release.
    d->tagLength = 0;
    return DescriptionConstruct(d, QelStringGetCStr(method), method->length, allocator);
}

QelAuthDescription* QelAuthDescriptionConstructCStr(QelAuthDescription* d, const char* method,
                                                    QelAllocator* allocator)
{
    d->tagLength = 0;
    return DescriptionConstruct(d, method, Length(method), allocator);
}

QelAuthDescription* QelAuthDescriptionConstructCopy(QelAuthDescription* d,
                                                    const QelAuthDescription* other)
{
    // Also outside the shared template; without this line the copy would have an undefined tag
    // length.
    d->tagLength = other->tagLength;
    return DescriptionConstructCopy(d, other);
}

// Adds the tag length to the shared assignment and changes it only when that succeeded. CopyOwned
// reaches this function through CopyAuthentication, both for existing records and for new ones
// made by NewCopy.
QelAuthDescription* QelAuthDescriptionAssign(QelAuthDescription* d, const QelAuthDescription* other)
{
    if (!DescriptionAssign(d, other))
        return nullptr;
    d->tagLength = other->tagLength;
    return d;
}

void QelAuthDescriptionSetTagLength(QelAuthDescription* d, int32_t tagLength)
{
    d->tagLength = tagLength;
}

const QelString* QelAuthDescriptionGetMode(const QelAuthDescription* d)
{
    return &d->mode;
}

const char* QelAuthDescriptionGetModeCStr(const QelAuthDescription* d)
{
    return QelStringGetCStr(&d->mode);
}

int32_t QelAuthDescriptionGetTagLength(const QelAuthDescription* d)
{
    return d->tagLength;
}

// ---------------------------------------------------------------------------
// Components

namespace
{

// Named instances of the ownership templates for each record type. The destructor is a template
// argument, so each alias is tied to the one matching its type and call sites cannot mix them up.
constexpr auto FreeEncryption = Free<QelEncryptDescription, QelEncryptDescriptionDestruct>;
constexpr auto FreeAuthentication = Free<QelAuthDescription, QelAuthDescriptionDestruct>;
// Has the two-argument form that NewCopy expects for its empty construct. The method given here is
// only a placeholder, since NewCopy assigns the real description straight afterwards.
QelEncryptDescription* ConstructEmptyEncryption(QelEncryptDescription* d, QelAllocator* allocator)
{
    return QelEncryptDescriptionConstructCStr(d, "", allocator);
}
QelAuthDescription* ConstructEmptyAuthentication(QelAuthDescription* d, QelAllocator* allocator)
{
    return QelAuthDescriptionConstructCStr(d, "", allocator);
}
// Ties together the construct, assign and destruct functions of one type. The assign must be the
// public one of that type: for authentication that is what carries the tag length across, which
// DescriptionAssign by itself would miss.
constexpr auto CopyEncryption =
    CopyOwned<QelEncryptDescription, ConstructEmptyEncryption, QelEncryptDescriptionAssign,
              QelEncryptDescriptionDestruct>;
constexpr auto CopyAuthentication = CopyOwned<QelAuthDescription, ConstructEmptyAuthentication,
                                              QelAuthDescriptionAssign, QelAuthDescriptionDestruct>;

// Returns the text form of an address whatever its length. The first call uses a stack buffer, and
// its return value is taken as the full length of the text without the terminator.
std::string AddressText(const QelTransportAddress* address)
{
    char buffer[128];
    size_t length = QelTransportAddressGetAddressAsStr(address, buffer, sizeof buffer);
    // Strictly less, because the terminator needs a place too: 127 characters fit into the 128
    // bytes, while 128 characters go on to the second call with a buffer size of 129.
    if (length < sizeof buffer)
        return std::string(buffer, length);
    std::string text(length, '\0');
    // The size passed includes the terminator, which lands on the one that std::string already
    // keeps behind its last character.
    QelTransportAddressGetAddressAsStr(address, text.data(), length + 1);
    return text;
}

// Compares optional values through their pointers: two missing values are equal, a missing one
// never equals a present one, and two present ones are compared by value and not by address.
template <class T> bool SameOptional(const T* a, const T* b)
{
    return (!a && !b) || (a && b && *a == *b);
}

// Transport addresses have no equality of their own; two candidates are the
// same when they are on the same transport, read the same and carry the same
// candidate parts. The default mark is a local choice and the plug-in data is
// opaque (the text form shows what the transport makes of it).
bool SameCandidate(const QelTransportAddress* a, const QelTransportAddress* b)
{
    // The complement is computed in a wider type than the operands, so the cast brings the mask
    // back to 16 bits. Bits outside the two named ones all take part, so a new flag is compared
    // unless it is added here.
    constexpr uint16_t kCompared = static_cast<uint16_t>(
        ~(QEL_TRANSPORT_ADDRESS_IS_DEFAULT | QEL_TRANSPORT_ADDRESS_HAS_PLUGIN_DATA));
    // Cheap comparisons come first and settle most differences before any text is built. The flags
    // must match here before the optional parts are looked at below.
    if (QelTransportAddressGetTransport(a) != QelTransportAddressGetTransport(b) ||
        (a->flags & kCompared) != (b->flags & kCompared) ||
        QelTransportAddressGetState(a) != QelTransportAddressGetState(b) ||
        QelTransportAddressGetMinPort(a) != QelTransportAddressGetMinPort(b) ||
        QelTransportAddressGetMaxPort(a) != QelTransportAddressGetMaxPort(b))
        return false;
    const QelSocketAddress* sa = QelTransportAddressGetAddress(a);
    const QelSocketAddress* sb = QelTransportAddressGetAddress(b);
    if (sa && !QelSocketAddressEqual(sa, sb))
        return false;
    const QelSocketAddress* ra = QelTransportAddressGetRelatedAddress(a);
    const QelSocketAddress* rb = QelTransportAddressGetRelatedAddress(b);
    if (ra && !QelSocketAddressEqual(ra, rb))
        return false;
    const QelString* fa = QelTransportAddressGetFoundation(a);
    const QelString* fb = QelTransportAddressGetFoundation(b);
    if (fa && !QelStringEqual(fa, fb))
        return false;
    // The rendered text comes last because it is the costliest check, building two strings. It
    // also catches differences that show only in the text form.
    return SameOptional(QelTransportAddressGetConnectionMode(a),
                        QelTransportAddressGetConnectionMode(b)) &&
           SameOptional(QelTransportAddressGetPriority(a), QelTransportAddressGetPriority(b)) &&
           SameOptional(QelTransportAddressGetType(a), QelTransportAddressGetType(b)) &&
           AddressText(a) == AddressText(b);
}

} // namespace

// Sets up a component without encryption or authentication. A null address list gives an empty
// one. On failure the list is destructed again and the component must be treated as unconstructed,
// so the caller must not destruct it.
QelComponent* QelComponentConstruct(QelComponent* component, int32_t type,
                                    const QelVector_QelTransportAddress* addresses,
                                    QelAllocator* allocator)
{
    QEL_ASSERT(component);
    QelVector_QelTransportAddressConstructDefault(&component->addresses, allocator);
    if (addresses && !QelVector_QelTransportAddressAssign(&component->addresses, addresses))
    {
        QelVector_QelTransportAddressDestruct(&component->addresses);
        return nullptr;
    }
    component->type = type;
    // Both pointers must be null before any copy or set function runs: those take a non-null
    // pointer for an existing record and would assign into it.
    component->authentication = nullptr;
    component->encryption = nullptr;
    component->allocator = allocator;
    return component;
}

// Builds the copy in the allocator of the source. The plain construct handles type and addresses
// and leaves both descriptions null, so the copies below allocate new records that the component
// alone owns.
QelComponent* QelComponentConstructCopy(QelComponent* component, const QelComponent* other)
{
    QEL_ASSERT(component && other);
    if (!QelComponentConstruct(component, other->type, &other->addresses, other->allocator))
        return nullptr;
    if (!CopyEncryption(component->encryption, other->encryption, component->allocator) ||
        !CopyAuthentication(component->authentication, other->authentication, component->allocator))
    {
        // The component is fully constructed at this point, whichever copy failed, because a
        // description that was not copied is still null and Free skips it.
        QelComponentDestruct(component);
        return nullptr;
    }
    return component;
}

// Makes the component equal to other in every field, allocator included. A null result can leave
// it partly assigned, but it is still constructed and its owner must still destruct it.
QelComponent* QelComponentAssign(QelComponent* component, const QelComponent* other)
{
    QEL_ASSERT(component && other);
    // With both the same there is nothing to copy, and the string and list functions are never
    // asked to assign from themselves.
    if (component == other)
        return component;
    // Changed before the copies so that new records come from the new allocator. Say the component
    // used A and has only encryption, and other uses B and has both: the encryption record stays
    // in A and is assigned in place, the authentication record is allocated from B, and each is
    // later returned by the allocator it holds.
    component->allocator = other->allocator;
    component->type = other->type;
    if (!QelVector_QelTransportAddressAssign(&component->addresses, &other->addresses) ||
        !CopyEncryption(component->encryption, other->encryption, component->allocator) ||
        !CopyAuthentication(component->authentication, other->authentication, component->allocator))
        return nullptr;
    return component;
}

// Releases what the component owns, but not the component's own memory. It accepts any mix of
// present and missing descriptions, which the failure path of QelComponentConstructCopy depends
// on.
void QelComponentDestruct(QelComponent* component)
{
    QEL_ASSERT(component);
    FreeAuthentication(component->authentication);
    FreeEncryption(component->encryption);
    QelVector_QelTransportAddressDestruct(&component->addresses);
}

// Exchanges the whole structs, with owned pointers and allocators. Nothing is allocated, so it
// cannot fail, and each description stays paired with its allocator.
bool QelComponentSwap(QelComponent* a, QelComponent* b)
{
    std::swap(*a, *b);
    return true;
}

// Decides by type and addresses; the descriptions take no part. Addresses are compared by
// position, so the same two candidates in the opposite order make the components unequal.
bool QelComponentEqual(const QelComponent* a, const QelComponent* b)
{
    QEL_ASSERT(a && b);
    // Equal sizes are needed before the loop, which uses one index for both lists.
    if (a->type != b->type || QelVector_QelTransportAddressSize(&a->addresses) !=
                                  QelVector_QelTransportAddressSize(&b->addresses))
        return false;
    for (size_t i = 0; i < QelVector_QelTransportAddressSize(&a->addresses); ++i)
        if (!SameCandidate(a->addresses.begin + i, b->addresses.begin + i))
            return false;
    return true;
}

// Defines no order: neither of two components is ever less than the other. Equivalence under this
// function therefore says nothing about QelComponentEqual.
bool QelComponentLess(const QelComponent*, const QelComponent*)
{
    return false;
}

int32_t QelComponentGetType(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->type;
}

void QelComponentSetType(QelComponent* component, int32_t type)
{
    QEL_ASSERT(component);
    component->type = type;
}

// Gives access to the component's own list, not to a copy, so later changes through the component
// show in it.
const QelVector_QelTransportAddress* QelComponentGetAddressList(const QelComponent* component)
{
    QEL_ASSERT(component);
    return &component->addresses;
}

bool QelComponentSetAddressList(QelComponent* component,
                                const QelVector_QelTransportAddress* addresses)
{
    QEL_ASSERT(component && addresses);
    return QelVector_QelTransportAddressAssign(&component->addresses, addresses) != nullptr;
}

// Appends at the end without looking for duplicates. The position matters, since
// QelComponentGetFirstAddress returns the earliest entry and QelComponentEqual compares in order.
bool QelComponentAddAddress(QelComponent* component, const QelTransportAddress* address)
{
    QEL_ASSERT(component && address);
    return QelVector_QelTransportAddressPushBack(&component->addresses, address);
}

// Null for an empty list. Otherwise the pointer leads into the list, so it should not be kept
// across a call that changes the addresses.
const QelTransportAddress* QelComponentGetFirstAddress(const QelComponent* component)
{
    QEL_ASSERT(component);
    return QelVector_QelTransportAddressEmpty(&component->addresses) ? nullptr
                                                                     : component->addresses.begin;
}

namespace
{

// The shared part of SetEncryption and SetAuthentication.
template <class D>
bool SetDescription(D*& d, QelAllocator* allocator, const char* method, size_t methodLength,
                    const char* mode, size_t modeLength, int32_t keyLength)
{
    bool stored;
    if (!d)
    {
        d = Allocate<D>(allocator);
        if (!d)
            return false;
        if (!DescriptionConstruct(d, method, methodLength, allocator))
        {
            // The construct failed, so the block is returned directly and the pointer cleared;
            // otherwise the component would later destruct a record that was never built.
            QelAllocatorDeallocate(allocator, d, sizeof(D));
            d = nullptr;
            return false;
        }
        stored = true;
    }
    else
        stored = QelStringAssignCStrLen(&d->method, method, methodLength) != nullptr;
    // A null mode leaves the mode alone: a new record has none, and an existing one keeps what it
    // had.
    if (mode)
        stored = DescriptionSetMode(d, mode, modeLength) && stored;
    // Stored whatever happened to the strings. If the method fails and the mode succeeds, the call
    // returns false although mode and key length are already the new ones.
    d->keyLength = keyLength;
    return stored;
}

} // namespace

bool QelComponentSetEncryption(QelComponent* component, const QelString* method,
                               const QelString* mode, int32_t keyLength)
{
    QEL_ASSERT(component && method);
    // A missing mode must reach SetDescription as a null pointer, because that is how it
    // recognises it; a length of 0 alone would still count as a mode.
    return SetDescription(component->encryption, component->allocator, QelStringGetCStr(method),
                          method->length, mode ? QelStringGetCStr(mode) : nullptr,
                          mode ? mode->length : 0, keyLength);
}

bool QelComponentSetEncryptionCStr(QelComponent* component, const char* method, const char* mode,
                                   int32_t keyLength)
{
    QEL_ASSERT(component && method);
    return SetDescription(component->encryption, component->allocator, method, Length(method), mode,
                          Length(mode), keyLength);
}

// Works like QelComponentSetEncryption on the other record and adds the tag length, which the
// shared part cannot set because encryption descriptions have none.
bool QelComponentSetAuthentication(QelComponent* component, const QelString* method,
                                   const QelString* mode, int32_t keyLength, int32_t tagLength)
{
    QEL_ASSERT(component && method);
    bool stored = SetDescription(
        component->authentication, component->allocator, QelStringGetCStr(method), method->length,
        mode ? QelStringGetCStr(mode) : nullptr, mode ? mode->length : 0, keyLength);
    // The record is missing only when it could not be created. An existing one gets the new tag
    // length even if a string failed, in line with how the key length is treated.
    if (component->authentication)
        component->authentication->tagLength = tagLength;
    return stored;
}

bool QelComponentSetAuthenticationCStr(QelComponent* component, const char* method,
                                       const char* mode, int32_t keyLength, int32_t tagLength)
{
    QEL_ASSERT(component && method);
    bool stored = SetDescription(component->authentication, component->allocator, method,
                                 Length(method), mode, Length(mode), keyLength);
    if (component->authentication)
        component->authentication->tagLength = tagLength;
    return stored;
}

// Null until encryption was set or copied in. The record belongs to the component and goes away
// with it.
const QelEncryptDescription* QelComponentGetEncryptDescription(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->encryption;
}

const QelString* QelComponentGetEncryptionMethod(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->encryption ? &component->encryption->method : nullptr;
}

const char* QelComponentGetEncryptionMethodCStr(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->encryption ? QelStringGetCStr(&component->encryption->method) : nullptr;
}

// Null has two meanings here: there is no description at all, or there is one without a mode.
// QelComponentGetEncryptDescription tells them apart.
const QelString* QelComponentGetEncryptionMode(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->encryption ? QelEncryptDescriptionGetMode(component->encryption) : nullptr;
}

const char* QelComponentGetEncryptionModeCStr(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->encryption ? QelEncryptDescriptionGetModeCStr(component->encryption)
                                 : nullptr;
}

// Returns 0 without a description, which looks the same as a description whose key length is 0.
// Ask for the description itself where the difference matters.
int32_t QelComponentGetEncryptionKeyLength(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->encryption ? component->encryption->keyLength : 0;
}

const QelAuthDescription* QelComponentGetAuthDescription(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication;
}

const QelString* QelComponentGetAuthenticationMethod(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication ? &component->authentication->method : nullptr;
}

const char* QelComponentGetAuthenticationMethodCStr(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication ? QelStringGetCStr(&component->authentication->method)
                                     : nullptr;
}

// Null only when there is no authentication description. If there is one, its mode string is
// returned even when no mode was set, so unlike the encryption getter this does not show whether a
// mode was given.
const QelString* QelComponentGetAuthenticationMode(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication ? &component->authentication->mode : nullptr;
}

const char* QelComponentGetAuthenticationModeCStr(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication ? QelStringGetCStr(&component->authentication->mode) : nullptr;
}

int32_t QelComponentGetAuthenticationKeyLength(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication ? component->authentication->keyLength : 0;
}

// Returns 0 both for a missing description and for a stored tag length of 0, as with the key
// length.
int32_t QelComponentGetAuthenticationTagLength(const QelComponent* component)
{
    QEL_ASSERT(component);
    return component->authentication ? component->authentication->tagLength : 0;
}

// ---------------------------------------------------------------------------
// Master keys

namespace
{

// Views raw bytes as characters for the string functions; nothing is copied or converted. The
// result has no terminator of its own, so it must always travel with an explicit length.
const char* Bytes(const uint8_t* bytes)
{
    return reinterpret_cast<const char*>(bytes);
}

} // namespace

// Keeps salt and key in strings used as byte containers. Their lengths are passed explicitly
// because the bytes may contain zeros, at which a C string would end. The numeric settings start
// at 0 and no MKI is present. On failure nothing stays constructed.
QelMasterKey* QelMasterKeyConstruct(QelMasterKey* key, const uint8_t* salt, size_t saltLength,
                                    const uint8_t* keyBytes, size_t keyLength,
                                    QelAllocator* allocator)
{
    if (!QelStringConstructCStrLen(&key->salt, Bytes(salt), saltLength, allocator))
        return nullptr;
    if (!QelStringConstructCStrLen(&key->key, Bytes(keyBytes), keyLength, allocator))
    {
        // Undoes the salt, since the caller will not destruct a key whose construction failed.
        QelStringDestruct(&key->salt);
        return nullptr;
    }
    QelStringConstructDefault(&key->mki, allocator);
    // Kept beside the strings and returned by the length getters, so whatever replaces the bytes
    // must also update these two fields.
    key->saltLength = saltLength;
    key->keyLength = keyLength;
    key->keyDerivationRate = 0;
    key->mkiPresent = false;
    key->mkiLength = 0;
    key->replayWindowSize = 0;
    key->lifetime = 0;
    key->allocator = allocator;
    return key;
}

// Copies into unconstructed memory and takes the allocator of the source. The three strings are
// built one by one, and each failure destructs exactly those already built, the latest first. A
// further string member would need a step of its own here, in QelMasterKeyAssign and in
// QelMasterKeyDestruct.
QelMasterKey* QelMasterKeyConstructCopy(QelMasterKey* key, const QelMasterKey* other)
{
    if (!QelStringConstructCopy(&key->salt, &other->salt))
        return nullptr;
    if (!QelStringConstructCopy(&key->key, &other->key))
    {
        QelStringDestruct(&key->salt);
        return nullptr;
    }
    if (!QelStringConstructCopy(&key->mki, &other->mki))
    {
        QelStringDestruct(&key->key);
        QelStringDestruct(&key->salt);
        return nullptr;
    }
    key->saltLength = other->saltLength;
    key->keyLength = other->keyLength;
    key->keyDerivationRate = other->keyDerivationRate;
    key->mkiPresent = other->mkiPresent;
    key->mkiLength = other->mkiLength;
    key->replayWindowSize = other->replayWindowSize;
    key->lifetime = other->lifetime;
    key->allocator = other->allocator;
    return key;
}

// Copies into a constructed key, which keeps its own allocator. The numbers follow only after all
// three strings were stored. A null result can leave some strings replaced, and the key must still
// be destructed.
QelMasterKey* QelMasterKeyAssign(QelMasterKey* key, const QelMasterKey* other)
{
    if (key == other)
        return key;
    if (!QelStringAssign(&key->salt, &other->salt) || !QelStringAssign(&key->key, &other->key) ||
        !QelStringAssign(&key->mki, &other->mki))
        return nullptr;
    key->saltLength = other->saltLength;
    key->keyLength = other->keyLength;
    key->keyDerivationRate = other->keyDerivationRate;
    key->mkiPresent = other->mkiPresent;
    key->mkiLength = other->mkiLength;
    key->replayWindowSize = other->replayWindowSize;
    key->lifetime = other->lifetime;
    return key;
}

void QelMasterKeyDestruct(QelMasterKey* key)
{
    QelStringDestruct(&key->mki);
    QelStringDestruct(&key->key);
    QelStringDestruct(&key->salt);
    key->saltLength = 0;
    key->keyLength = 0;
    key->mkiPresent = false;
    key->mkiLength = 0;
    key->lifetime = 0;
    key->keyDerivationRate = 0;
}

// Exchanges the structs as they are, allocators included, so no key material is duplicated and the
// call cannot fail.
bool QelMasterKeySwap(QelMasterKey* a, QelMasterKey* b)
{
    std::swap(*a, *b);
    return true;
}

// Two keys are equal when salt and key bytes match; MKI, lifetime, derivation rate and replay
// window are not looked at. Keys that differ only in lifetime are therefore equal.
bool QelMasterKeyEqual(const QelMasterKey* a, const QelMasterKey* b)
{
    return QelStringEqual(&a->salt, &b->salt) && QelStringEqual(&a->key, &b->key);
}

// There is no order between keys: the answer is the same whichever two are passed, so sorting by
// it has no meaning.
bool QelMasterKeyLess(const QelMasterKey*, const QelMasterKey*)
{
    return false;
}

// The length changes only after the bytes were stored, so a failed call does not announce a length
// for bytes that never arrived.
bool QelMasterKeySetSalt(QelMasterKey* key, const uint8_t* bytes, size_t length)
{
    if (!QelStringAssignCStrLen(&key->salt, Bytes(bytes), length))
        return false;
    key->saltLength = length;
    return true;
}

bool QelMasterKeySetKey(QelMasterKey* key, const uint8_t* bytes, size_t length)
{
    if (!QelStringAssignCStrLen(&key->key, Bytes(bytes), length))
        return false;
    key->keyLength = length;
    return true;
}

// Returns bytes and not text: read exactly QelMasterKeyGetSaltLength of them, since a zero byte
// may occur anywhere. The pointer leads into the key and should not be kept once the salt is set
// again.
const uint8_t* QelMasterKeyGetSalt(const QelMasterKey* key)
{
    return reinterpret_cast<const uint8_t*>(QelStringGetCStr(&key->salt));
}

const uint8_t* QelMasterKeyGetKey(const QelMasterKey* key)
{
    return reinterpret_cast<const uint8_t*>(QelStringGetCStr(&key->key));
}

size_t QelMasterKeyGetSaltLength(const QelMasterKey* key)
{
    return key->saltLength;
}

size_t QelMasterKeyGetKeyLength(const QelMasterKey* key)
{
    return key->keyLength;
}

// Stores the text up to its terminator and the length as two separate values; the length is not
// derived from the text. With "1" and 4 the getters return "1" and 4. Both become visible only
// when the text was stored.
bool QelMasterKeySetMkiData(QelMasterKey* key, const char* mki, uint32_t mkiLength)
{
    if (!QelStringAssignCStr(&key->mki, mki))
        return false;
    key->mkiLength = mkiLength;
    key->mkiPresent = true;
    return true;
}

// Null until QelMasterKeySetMkiData succeeded or a key with an MKI was copied in. No function here
// removes the MKI alone; that takes an assignment from a key without one.
const QelString* QelMasterKeyGetMki(const QelMasterKey* key)
{
    return key->mkiPresent ? &key->mki : nullptr;
}

const char* QelMasterKeyGetMkiCStr(const QelMasterKey* key)
{
    return key->mkiPresent ? QelStringGetCStr(&key->mki) : nullptr;
}

// Checks the flag as the other MKI getters do, so a missing MKI reads as length 0 together with a
// null text.
uint32_t QelMasterKeyGetMkiLength(const QelMasterKey* key)
{
    return key->mkiPresent ? key->mkiLength : 0;
}

void QelMasterKeySetLifeTime(QelMasterKey* key, int32_t lifetime)
{
    key->lifetime = lifetime;
}

int32_t QelMasterKeyGetLifeTime(const QelMasterKey* key)
{
    return key->lifetime;
}

void QelMasterKeySetKeyDerivationRate(QelMasterKey* key, int32_t rate)
{
    key->keyDerivationRate = rate;
}

int32_t QelMasterKeyGetKeyDerivationRate(const QelMasterKey* key)
{
    return key->keyDerivationRate;
}

void QelMasterKeySetReplayWindowSize(QelMasterKey* key, int32_t size)
{
    key->replayWindowSize = size;
}

int32_t QelMasterKeyGetReplayWindowSize(const QelMasterKey* key)
{
    return key->replayWindowSize;
}

// ---------------------------------------------------------------------------
// SRTP

QelSrtp* QelSrtpConstruct(QelSrtp* srtp, QelAllocator* allocator)
{
    QelVector_QelMasterKeyConstructDefault(&srtp->keys, allocator);
    srtp->allocator = allocator;
    return srtp;
}

// Builds the list straight from the other one and takes its allocator. CopySrtp does not come
// through here: it uses construct and assign so that the record stays with the allocator of its
// connection.
QelSrtp* QelSrtpConstructCopy(QelSrtp* srtp, const QelSrtp* other)
{
    if (!QelVector_QelMasterKeyConstructCopy(&srtp->keys, &other->keys))
        return nullptr;
    srtp->allocator = other->allocator;
    return srtp;
}

// Replaces the key list and leaves srtp->allocator as it was, because Free uses that field to
// return the record's block.
QelSrtp* QelSrtpAssign(QelSrtp* srtp, const QelSrtp* other)
{
    return QelVector_QelMasterKeyAssign(&srtp->keys, &other->keys) ? srtp : nullptr;
}

void QelSrtpDestruct(QelSrtp* srtp)
{
    QelVector_QelMasterKeyDestruct(&srtp->keys);
}

// Appends at the end, so the index of a key is the order in which it was added. Equal keys are not
// filtered out.
bool QelSrtpInsertMasterKey(QelSrtp* srtp, const QelMasterKey* key)
{
    return QelVector_QelMasterKeyPushBack(&srtp->keys, key);
}

const QelVector_QelMasterKey* QelSrtpGetMasterKeys(const QelSrtp* srtp)
{
    return &srtp->keys;
}

// The index must be below QelSrtpGetMasterKeyListSize, so an empty list has no valid index. The
// pointer leads into the list and may not survive another insert.
const QelMasterKey* QelSrtpGetMasterKeyAtIndex(const QelSrtp* srtp, size_t index)
{
    QEL_ASSERT(index < QelVector_QelMasterKeySize(&srtp->keys));
    return QelVector_QelMasterKeyAtConst(&srtp->keys, index);
}

size_t QelSrtpGetMasterKeyListSize(const QelSrtp* srtp)
{
    return QelVector_QelMasterKeySize(&srtp->keys);
}

// ---------------------------------------------------------------------------
// Connections

namespace
{

// QelSrtpConstruct already takes a record and an allocator, so SRTP needs no helper for the empty
// construct as the descriptions do.
constexpr auto FreeSrtp = Free<QelSrtp, QelSrtpDestruct>;
constexpr auto CopySrtp = CopyOwned<QelSrtp, QelSrtpConstruct, QelSrtpAssign, QelSrtpDestruct>;

// Copies the plain values and the flags that say which optional members are set. It has to run
// after AssignMembers succeeded, or a flag could announce a member that was not copied. The
// allocator is not among them: the connection keeps its own, and a new plain field must be added
// here to be copied at all.
void CopyScalars(QelConnection* connection, const QelConnection* other)
{
    connection->id = other->id;
    connection->sourceType = other->sourceType;
    connection->lite = other->lite;
    connection->profile = other->profile;
    connection->useOldAbaFeedback = other->useOldAbaFeedback;
    connection->usingExtensionHeaders = other->usingExtensionHeaders;
    connection->extensionHeadersSet = other->extensionHeadersSet;
    connection->feedbackMessagesSet = other->feedbackMessagesSet;
    connection->mediaSet = other->mediaSet;
    connection->usernameSet = other->usernameSet;
    connection->passwordSet = other->passwordSet;
}

// Assigns every owned member of other into a constructed connection.
bool AssignMembers(QelConnection* connection, const QelConnection* other)
{
    // Stops at the first failure, so members further down keep their old contents. Both callers
    // need the connection constructed beforehand: strings and lists are assigned into, and the
    // srtp pointer must be null or point to a real record.
    return QelStringAssign(&connection->username, &other->username) &&
           QelStringAssign(&connection->password, &other->password) &&
           QelVector_QelComponentAssign(&connection->components, &other->components) &&
           QelVector_QelMediaAssign(&connection->media, &other->media) &&
           QelVector_QelFeedbackMessageAssign(&connection->feedbackMessages,
                                              &other->feedbackMessages) &&
           QelVector_QelExtensionHeaderAssign(&connection->extensionHeaders,
                                              &other->extensionHeaders) &&
           CopySrtp(connection->srtp, other->srtp, connection->allocator);
}

} // namespace

namespace
{

// Assigns a copy of a list and marks it set; false (flag unchanged) when the
// copy fails.
template <class V, V* (*Assign)(V*, const V*)> bool SetList(V* target, bool* set, const V* source)
{
    if (!Assign(target, source))
        return false;
    *set = true;
    return true;
}

} // namespace

// Sets every field, as the memory may hold anything before. The optional members are constructed
// empty with their flags false, so their getters return null at first. Use of extension headers is
// the one switch that starts on. Always returns connection.
QelConnection* QelConnectionConstruct(QelConnection* connection, uint32_t id,
                                      QelSourceType sourceType, int32_t profile,
                                      QelAllocator* allocator)
{
    QEL_ASSERT(connection);
    connection->id = id;
    connection->sourceType = sourceType;
    QelStringConstructDefault(&connection->username, allocator);
    QelStringConstructDefault(&connection->password, allocator);
    connection->lite = false;
    connection->profile = profile;
    QelVector_QelComponentConstructDefault(&connection->components, allocator);
    QelVector_QelMediaConstructDefault(&connection->media, allocator);
    QelVector_QelFeedbackMessageConstructDefault(&connection->feedbackMessages, allocator);
    QelVector_QelExtensionHeaderConstructDefault(&connection->extensionHeaders, allocator);
    // Null stands for no SRTP. CopySrtp and FreeSrtp both look at this pointer, so it must be set
    // before either can run.
    connection->srtp = nullptr;
    connection->useOldAbaFeedback = false;
    connection->usingExtensionHeaders = true;
    connection->extensionHeadersSet = false;
    connection->feedbackMessagesSet = false;
    connection->mediaSet = false;
    connection->usernameSet = false;
    connection->passwordSet = false;
    connection->allocator = allocator;
    return connection;
}

// Builds an empty connection in the allocator of other and then fills it the same way as an
// assignment, so both share one list of members to copy.
QelConnection* QelConnectionConstructCopy(QelConnection* connection, const QelConnection* other)
{
    QEL_ASSERT(connection && other);
    QelConnectionConstruct(connection, other->id, other->sourceType, other->profile,
                           other->allocator);
    if (!AssignMembers(connection, other))
    {
        // The connection was completely constructed before the copying began, so the normal
        // destruct fits however far the copying got.
        QelConnectionDestruct(connection);
        return nullptr;
    }
    CopyScalars(connection, other);
    return connection;
}

// Keeps the allocator of the connection, unlike QelComponentAssign, which takes over the one of
// its source. After a null result some members may already be new while the flags and plain values
// are still the old ones; the connection must still be destructed.
QelConnection* QelConnectionAssign(QelConnection* connection, const QelConnection* other)
{
    QEL_ASSERT(connection && other);
    if (connection == other)
        return connection;
    if (!AssignMembers(connection, other))
        return nullptr;
    CopyScalars(connection, other);
    return connection;
}

// Releases the members in the reverse of the order they were constructed. The connection struct
// itself belongs to the caller. FreeSrtp accepts a null pointer, so connections without SRTP need
// no special case.
void QelConnectionDestruct(QelConnection* connection)
{
    QEL_ASSERT(connection);
    FreeSrtp(connection->srtp);
    QelVector_QelExtensionHeaderDestruct(&connection->extensionHeaders);
    QelVector_QelFeedbackMessageDestruct(&connection->feedbackMessages);
    QelVector_QelMediaDestruct(&connection->media);
    QelVector_QelComponentDestruct(&connection->components);
    QelStringDestruct(&connection->password);
    QelStringDestruct(&connection->username);
}

// Exchanges all fields, including owned pointers, flags and allocators, so every member stays with
// the flag and the allocator that belong to it.
bool QelConnectionSwap(QelConnection* a, QelConnection* b)
{
    std::swap(*a, *b);
    return true;
}

// Compares plain values first and strings and lists only when those agree. The set flags count
// too: a connection whose media list was set empty differs from one whose media was never set,
// although both lists have 0 entries. The SRTP record and the allocator are not compared.
bool QelConnectionEqual(const QelConnection* a, const QelConnection* b)
{
    QEL_ASSERT(a && b);
    return a->id == b->id && a->lite == b->lite && a->sourceType == b->sourceType &&
           a->profile == b->profile && a->useOldAbaFeedback == b->useOldAbaFeedback &&
           a->usingExtensionHeaders == b->usingExtensionHeaders &&
           a->extensionHeadersSet == b->extensionHeadersSet &&
           a->feedbackMessagesSet == b->feedbackMessagesSet && a->mediaSet == b->mediaSet &&
           a->usernameSet == b->usernameSet && a->passwordSet == b->passwordSet &&
           QelStringEqual(&a->username, &b->username) &&
           QelStringEqual(&a->password, &b->password) &&
           QelVector_QelExtensionHeaderEqual(&a->extensionHeaders, &b->extensionHeaders) &&
           QelVector_QelFeedbackMessageEqual(&a->feedbackMessages, &b->feedbackMessages) &&
           QelVector_QelMediaEqual(&a->media, &b->media) &&
           QelVector_QelComponentEqual(&a->components, &b->components);
}

// Connections have no order, so this gives false for whatever two are passed, including two with
// different ids.
bool QelConnectionLess(const QelConnection*, const QelConnection*)
{
    return false;
}

uint32_t QelConnectionGetId(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->id;
}

void QelConnectionSetId(QelConnection* connection, uint32_t id)
{
    QEL_ASSERT(connection);
    connection->id = id;
}

QelSourceType QelConnectionGetSourceType(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->sourceType;
}

const char* QelConnectionGetSourceTypeCStr(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return QelSourceTypeToStr(connection->sourceType);
}

int32_t QelConnectionGetProfile(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->profile;
}

bool QelConnectionGetLite(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->lite;
}

void QelConnectionSetLite(QelConnection* connection, bool lite)
{
    QEL_ASSERT(connection);
    connection->lite = lite;
}

QelAllocator* QelConnectionGetAllocator(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->allocator;
}

// The flag is raised only after the text was stored. A failure on the first call therefore leaves
// the username unset, and QelConnectionGetUsername goes on returning null.
bool QelConnectionSetUsername(QelConnection* connection, const char* username)
{
    QEL_ASSERT(connection);
    if (!QelStringAssignCStr(&connection->username, username))
        return false;
    connection->usernameSet = true;
    return true;
}

bool QelConnectionSetPassword(QelConnection* connection, const char* password)
{
    QEL_ASSERT(connection);
    if (!QelStringAssignCStr(&connection->password, password))
        return false;
    connection->passwordSet = true;
    return true;
}

const char* QelConnectionGetUsername(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->usernameSet ? QelStringGetCStr(&connection->username) : nullptr;
}

// Null means that no password was set, which is different from one of zero length. The text
// belongs to the connection, so setting the password again may invalidate the pointer.
const char* QelConnectionGetPassword(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->passwordSet ? QelStringGetCStr(&connection->password) : nullptr;
}

// Never null, as components have no set flag: a connection without any gives an empty list, unlike
// the getters for media, feedback messages and extension headers.
const QelVector_QelComponent* QelConnectionGetComponentList(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return &connection->components;
}

bool QelConnectionSetComponentList(QelConnection* connection,
                                   const QelVector_QelComponent* components)
{
    QEL_ASSERT(connection && components);
    return QelVector_QelComponentAssign(&connection->components, components) != nullptr;
}

// Does not check whether a component of the same type is already there.
// QelConnectionGetComponentByType finds the earliest, so a later duplicate is reachable only
// through the list.
bool QelConnectionAddComponent(QelConnection* connection, const QelComponent* component)
{
    QEL_ASSERT(connection && component);
    return QelVector_QelComponentPushBack(&connection->components, component);
}

bool QelConnectionClearComponents(QelConnection* connection)
{
    QEL_ASSERT(connection);
    QelVector_QelComponentClear(&connection->components);
    return true;
}

// Searches from the front and returns the first match or null. With types 1, 2, 2 a search for 2
// gives the second entry. The pointer leads into the list, so it should not be kept across adding,
// replacing or clearing components.
const QelComponent* QelConnectionGetComponentByType(const QelConnection* connection, int32_t type)
{
    QEL_ASSERT(connection);
    for (const QelComponent* c = connection->components.begin; c != connection->components.end; ++c)
        if (c->type == type)
            return c;
    return nullptr;
}

bool QelConnectionSetMedia(QelConnection* connection, const QelVector_QelMedia* media)
{
    QEL_ASSERT(connection && media);
    return SetList<QelVector_QelMedia, QelVector_QelMediaAssign>(&connection->media,
                                                                 &connection->mediaSet, media);
}

// Gives write access to the connection's own list, so changes made through it take effect without
// another set call. It is null until a list was set; the first one has to come through
// QelConnectionSetMedia, which raises the flag.
QelVector_QelMedia* QelConnectionGetMedia(QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->mediaSet ? &connection->media : nullptr;
}

const QelVector_QelMedia* QelConnectionGetMediaConst(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->mediaSet ? &connection->media : nullptr;
}

bool QelConnectionSetFeedbackMessages(QelConnection* connection,
                                      const QelVector_QelFeedbackMessage* messages)
{
    QEL_ASSERT(connection && messages);
    return SetList<QelVector_QelFeedbackMessage, QelVector_QelFeedbackMessageAssign>(
        &connection->feedbackMessages, &connection->feedbackMessagesSet, messages);
}

// Null tells that no messages were ever given; an empty list tells that the caller explicitly gave
// none.
const QelVector_QelFeedbackMessage*
QelConnectionGetFeedbackMessages(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->feedbackMessagesSet ? &connection->feedbackMessages : nullptr;
}

bool QelConnectionSetExtensionHeaders(QelConnection* connection,
                                      const QelVector_QelExtensionHeader* headers)
{
    QEL_ASSERT(connection && headers);
    return SetList<QelVector_QelExtensionHeader, QelVector_QelExtensionHeaderAssign>(
        &connection->extensionHeaders, &connection->extensionHeadersSet, headers);
}

const QelVector_QelExtensionHeader*
QelConnectionGetExtensionHeaders(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->extensionHeadersSet ? &connection->extensionHeaders : nullptr;
}

// Creates the SRTP record on the first call and assigns into the same record afterwards. Since
// srtp must not be null, this call cannot remove the record; only assigning from a connection
// without SRTP does that while the connection lives.
bool QelConnectionSetSrtp(QelConnection* connection, const QelSrtp* srtp)
{
    QEL_ASSERT(connection && srtp);
    return CopySrtp(connection->srtp, srtp, connection->allocator);
}

const QelSrtp* QelConnectionGetSrtp(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->srtp;
}

// Can only switch the setting on. Apart from constructing again, it goes off only when another
// connection's value arrives through an assignment or a swap.
bool QelConnectionUseOldAbaFeedback(QelConnection* connection)
{
    QEL_ASSERT(connection);
    connection->useOldAbaFeedback = true;
    return true;
}

bool QelConnectionGetUseOldAbaFeedback(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->useOldAbaFeedback;
}

// Already the state of a new connection, so this matters only after
// QelConnectionDontUseExtensionHeaders or a copy. The switch is independent of the header list:
// turning it off keeps the list, and setting a list does not turn it on.
bool QelConnectionUseExtensionHeaders(QelConnection* connection)
{
    QEL_ASSERT(connection);
    connection->usingExtensionHeaders = true;
    return true;
}

bool QelConnectionDontUseExtensionHeaders(QelConnection* connection)
{
    QEL_ASSERT(connection);
    connection->usingExtensionHeaders = false;
    return true;
}

bool QelConnectionIsUsingExtensionHeaders(const QelConnection* connection)
{
    QEL_ASSERT(connection);
    return connection->usingExtensionHeaders;
}

// Reduces the value to one of two profiles: QEL_PROFILE_AVPF stays as it is, and everything else,
// unknown values included, becomes QEL_PROFILE_AVP.
int32_t QelProfileFromRtcpSessionProfile(int32_t value)
{
    return value == QEL_PROFILE_AVPF ? QEL_PROFILE_AVPF : QEL_PROFILE_AVP;
}

// Uses the same mapping in the other direction, which works because its results map to themselves:
// converting there and back gives the same profile as converting once.
int32_t QelProfileToRtcpSessionProfile(int32_t value)
{
    return QelProfileFromRtcpSessionProfile(value);
}
