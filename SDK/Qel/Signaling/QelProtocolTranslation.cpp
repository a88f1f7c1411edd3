/*
 * Converts show parameters, identity lists and presence between the generic Qel records and the
 * generated session protocol records, in both directions. Show parameters carry over just the
 * values that are present, and identities are appended to a list the caller already holds. An
 * outgoing status becomes a presence with one tuple per contact, an incoming presence is turned
 * back tuple by tuple, and both directions share the two note list converters. Elements are
 * assembled in local records, handed over by a setter, push or swap, and then destructed here. An
 * identity, contact or tuple that cannot be built is dropped, while trouble with the entity or its
 * own notes shows in the bool result.
 */
#include "QelProtocolTranslation.h"

#include "QelPresenceInternal.h"

#include <cstdio>
#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Os/QelTime.h"

namespace
{

// The generated getters take their record mutable; reading a record that a
// caller handed over as const goes through them unchanged.
template <typename T> T* Mut(const T* record)
{
    // Casting const away is defined as long as nothing is written to a record that was itself
    // defined const, so use the result with getters and not with setters.
    return const_cast<T*>(record);
}

// Wraps a width and height in a temporary resolution record and passes it to one of two setters:
// minimum picks the smallest acceptable window, otherwise the window size itself is set. False
// means that the setter failed.
bool SetResolution(QelProtocolShowParameters* protocol, bool minimum, uint32_t width,
                   uint32_t height, QelAllocator* allocator)
{
    QelProtocolResolution resolution;
    QelProtocolResolutionConstruct(&resolution, static_cast<QelInt>(width),
                                   static_cast<QelInt>(height), allocator);
    const bool ok =
        (minimum ? QelProtocolShowParametersSetMinWindowSize(protocol, &resolution)
                 : QelProtocolShowParametersSetWindowSize(protocol, &resolution)) != nullptr;
    // The temporary is destructed whether or not the setter succeeded, which is why the outcome is
    // kept in ok first.
    QelProtocolResolutionDestruct(&resolution);
    return ok;
}

// "YYYY-MM-DD hh:mm:ss.mmm" of the current local time.
void CurrentTimestamp(char* buffer, size_t size)
{
    // The wall time is split into calendar fields once, so the date, time and milliseconds printed
    // below belong to the same instant.
    QelGregorianTime now;
    QelGregorianTimeConstruct(&now, QelTimeGetCurrentWallTime());
    // The text takes 23 characters plus the terminator, so the buffer needs at least 24 bytes for
    // a full timestamp; snprintf cuts it off in a smaller one. Nanoseconds are divided down to
    // milliseconds: 45678901 / 1000000 gives 45, printed as 045.
    snprintf(buffer, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", QelGregorianTimeGetYear(&now),
             QelGregorianTimeGetMonth(&now), QelGregorianTimeGetMonthDay(&now),
             QelGregorianTimeGetHour(&now), QelGregorianTimeGetMinute(&now),
             QelGregorianTimeGetSecond(&now),
             static_cast<int>(QelGregorianTimeGetNanosecond(&now) / 1000000));
    QelGregorianTimeDestruct(&now);
}

// The tuple of one contact; false when it cannot be built.
bool BuildTuple(const QelPresenceContact* contact, const char* timestamp,
                QelPresencePackageTuple* tuple, QelAllocator* allocator)
{
    // The status is needed before the tuple, because the tuple constructor takes it together with
    // the contact's id.
    QelPresencePackageStatus status;
    QelPresencePackageStatusConstruct(&status, allocator);
    QelPresencePackageStatusSetBasic(&status, contact->online ? QELPRESENCEPACKAGEBASIC_open
                                                              : QELPRESENCEPACKAGEBASIC_closed);
    const bool built = QelPresencePackageTupleConstructWithString_(tuple, &status, &contact->id,
                                                                   allocator) != nullptr;
    // Released before the result is looked at, so the early return below has nothing left to clean
    // up.
    QelPresencePackageStatusDestruct(&status);
    if (!built)
        return false;
    // From here on the tuple is constructed, so a failure must not return directly: it is
    // collected in ok and handled at the end.
    QelPresencePackageContact address;
    bool ok = QelPresencePackageContactConstructWithString_(&address, &contact->address.address,
                                                            allocator) != nullptr;
    if (ok)
    {
        // The protocol attribute is unsigned while the generic priority is int32_t; BuildContact
        // casts it back the other way.
        QelPresencePackageContactSetPriorityAttribute(
            &address, static_cast<QelUint>(contact->address.priority));
        ok = QelPresencePackageTupleSetContact(tuple, &address) != nullptr;
        QelPresencePackageContactDestruct(&address);
    }
    // A contact without notes has to skip this block, since the note converter answers false for
    // an empty list and the whole tuple would then be given up.
    if (ok && !QelVector_QelPresenceNoteEmpty(&contact->notes))
    {
        QelVector_QelPresencePackageNote notes;
        QelVector_QelPresencePackageNoteConstructDefault(&notes, allocator);
        ok = QelPresenceNoteToQelPresencePackageNote(&contact->notes, &notes, allocator) &&
             QelPresencePackageTupleSetNote(tuple, &notes) != nullptr;
        QelVector_QelPresencePackageNoteDestruct(&notes);
    }
    ok = ok && QelPresencePackageTupleSetTimestamp(tuple, timestamp) != nullptr;
    // On failure the half-filled tuple is destructed here, so the caller must destruct it only
    // after a true result.
    if (!ok)
        QelPresencePackageTupleDestruct(tuple);
    return ok;
}

// The contact of one tuple; false when it cannot be built. A tuple without a
// contact element gives an empty address with priority 0.
bool BuildContact(const QelPresencePackageTuple* tuple, QelPresenceContact* contact,
                  QelAllocator* allocator)
{
    QelPresencePackageTuple* t = Mut(tuple);
    const QelPresencePackageBasic* basic =
        QelPresencePackageStatusGetBasic(QelPresencePackageTupleGetStatus(t));
    // Only an explicit open counts as online; a missing basic element and any other value both
    // read as offline.
    const bool online = basic != nullptr && *basic == QELPRESENCEPACKAGEBASIC_open;
    QelPresencePackageContact* element = QelPresencePackageTupleGetContact(t);
    // The priority is looked up only when there is a contact element, and stays null otherwise so
    // that the default of 0 applies below.
    const QelUint* priority =
        element != nullptr ? QelPresencePackageContactGetPriorityAttribute(element) : nullptr;
    QelPresenceAddress address;
    if (QelPresenceAddressConstruct(
            &address, element != nullptr ? QelPresencePackageContactGetBase_(element) : "",
            priority != nullptr ? static_cast<int32_t>(*priority) : 0, allocator) == nullptr)
        return false;
    QelVector_QelPresenceNote notes;
    QelVector_QelPresenceNoteConstructDefault(&notes, allocator);
    const QelVector_QelPresencePackageNote* packageNotes = QelPresencePackageTupleGetNoteConst(t);
    // A tuple without a note list is not an error: the local list just stays empty. A list that
    // fails to convert makes the whole contact fail.
    bool ok = packageNotes == nullptr ||
              QelPresencePackageNoteToQelPresenceNote(packageNotes, &notes, allocator);
    const char* timestamp = QelPresencePackageTupleGetTimestamp(t);
    // Runs only if the notes were converted. When the result is false the contact was never
    // constructed, so the caller must not destruct it.
    ok = ok && QelPresenceContactConstruct(contact, online, &address, &notes,
                                           QelPresencePackageTupleGetIdAttribute(t), timestamp,
                                           allocator) != nullptr;
    // The contact holds its own copies of the address and notes, so both locals are destructed on
    // success and on failure alike.
    QelVector_QelPresenceNoteDestruct(&notes);
    QelPresenceAddressDestruct(&address);
    return ok;
}

} // namespace

// ---------------------------------------------------------------------------
// Show parameters

QelProtocolShowParameters*
QelProtocolShowParametersConstructFromGeneric(QelProtocolShowParameters* protocolParameters,
                                              const QelShowParameters* parameters,
                                              QelAllocator* allocator)
{
    QEL_ASSERT(protocolParameters && parameters);
    QelProtocolShowParameters* p =
        QelProtocolShowParametersConstruct(protocolParameters, allocator);
    const QelShowParameters* g = parameters;
    // Each value is guarded by its own Has check, so one the caller never set stays unset in the
    // protocol record instead of being sent as a number. With only a 1280 by 720 window and a
    // bandwidth present, just those two setters run.
    if (QelShowParametersHasPreference(g))
        QelProtocolShowParametersSetPreference(p, g->preference);
    // Width and height travel as a pair under a single presence check, so they go through one
    // resolution record.
    if (QelShowParametersHasWindowSize(g))
        SetResolution(p, false, g->windowWidth, g->windowHeight, allocator);
    if (QelShowParametersHasFrameRate(g))
        QelProtocolShowParametersSetFramesPerSec(p, g->frameRate);
    if (QelShowParametersHasPixelRate(g))
        QelProtocolShowParametersSetPixelRate(p, g->pixelRate);
    if (QelShowParametersHasBandwidth(g))
        QelProtocolShowParametersSetBandwidth(p, g->bandwidth);
    if (QelShowParametersHasTemporalSpatialTradeoff(g))
        QelProtocolShowParametersSetTemporalSpatialTradeoff(p, g->temporalSpatialTradeoff);
    if (QelShowParametersHasMinWindowSize(g))
        SetResolution(p, true, g->minWindowWidth, g->minWindowHeight, allocator);
    if (QelShowParametersHasMinFrameRate(g))
        QelProtocolShowParametersSetMinFramesPerSec(p, g->minFrameRate);
    if (QelShowParametersHasMinPixelRate(g))
        QelProtocolShowParametersSetMinPixelRate(p, g->minPixelRate);
    if (QelShowParametersHasMinBandwidth(g))
        QelProtocolShowParametersSetMinBandwidth(p, g->minBandwidth);
    return p;
}

// The reverse of the function above: a null answer from a protocol getter means the value is
// absent, and its setter is then not called.
QelShowParameters*
QelShowParametersConstructFromProtocol(QelShowParameters* parameters,
                                       const QelProtocolShowParameters* protocolParameters)
{
    QEL_ASSERT(parameters && protocolParameters);
    // The record is constructed first because the setters below fill in a record that must already
    // be in its initial state; values absent from the protocol stay as they are after this call.
    QelShowParametersConstruct(parameters);
    QelProtocolShowParameters* p = Mut(protocolParameters);
    if (const QelUint* v = QelProtocolShowParametersGetPreference(p))
        QelShowParametersSetPreference(parameters, *v);
    // The getter returns a record here and not a number, so width and height are read out
    // separately and cast back to the unsigned form that SetResolution cast from.
    if (QelProtocolResolution* r = QelProtocolShowParametersGetWindowSize(p))
        QelShowParametersSetWindowSize(parameters,
                                       static_cast<uint32_t>(*QelProtocolResolutionGetWidth(r)),
                                       static_cast<uint32_t>(*QelProtocolResolutionGetHeight(r)));
    if (const QelUint* v = QelProtocolShowParametersGetFramesPerSec(p))
        QelShowParametersSetFrameRate(parameters, *v);
    if (const QelUint* v = QelProtocolShowParametersGetPixelRate(p))
        QelShowParametersSetPixelRate(parameters, *v);
    if (const QelUint* v = QelProtocolShowParametersGetBandwidth(p))
        QelShowParametersSetBandwidth(parameters, *v);
    if (const QelUint* v = QelProtocolShowParametersGetTemporalSpatialTradeoff(p))
        QelShowParametersSetTemporalSpatialTradeoff(parameters, *v);
    if (QelProtocolResolution* r = QelProtocolShowParametersGetMinWindowSize(p))
        QelShowParametersSetMinWindowSize(
            parameters, static_cast<uint32_t>(*QelProtocolResolutionGetWidth(r)),
            static_cast<uint32_t>(*QelProtocolResolutionGetHeight(r)));
    if (const QelUint* v = QelProtocolShowParametersGetMinFramesPerSec(p))
        QelShowParametersSetMinFrameRate(parameters, *v);
    if (const QelUint* v = QelProtocolShowParametersGetMinPixelRate(p))
        QelShowParametersSetMinPixelRate(parameters, *v);
    if (const QelUint* v = QelProtocolShowParametersGetMinBandwidth(p))
        QelShowParametersSetMinBandwidth(parameters, *v);
    return parameters;
}

// ---------------------------------------------------------------------------
// Identities

QelVector_QelIdentity*
QelIdentityListAppendFromProtocol(QelVector_QelIdentity* identities,
                                  const QelVector_QelProtocolIdentity* protocolIdentities)
{
    QEL_ASSERT(identities);
    // A null list is answered with null and leaves identities untouched; an empty list differs in
    // that it returns identities, also unchanged.
    if (protocolIdentities == nullptr)
        return nullptr;
    // New elements are built with the allocator of the list that receives them.
    QelAllocator* allocator = QelVector_QelIdentityGetAllocator(identities);
    for (const QelProtocolIdentity* p = protocolIdentities->begin; p != protocolIdentities->end;
         ++p)
    {
        QelIdentity identity;
        // An identity that cannot be constructed is skipped and the loop goes on, so the list may
        // grow by fewer elements than were given: if the second of three fails, the first and
        // third are still appended.
        if (QelIdentityConstructWithString(&identity, &p->name, &p->version, allocator) == nullptr)
            continue;
        QelVector_QelIdentityPushBack(identities, &identity);
        QelIdentityDestruct(&identity);
    }
    return identities;
}

QelVector_QelProtocolIdentity*
QelProtocolIdentityListAppendFromGeneric(QelVector_QelProtocolIdentity* protocolIdentities,
                                         const QelVector_QelIdentity* identities)
{
    QEL_ASSERT(protocolIdentities);
    // Same convention as in the other direction: null in gives null out, with the target list
    // untouched.
    if (identities == nullptr)
        return nullptr;
    QelAllocator* allocator = QelVector_QelProtocolIdentityGetAllocator(protocolIdentities);
    for (const QelIdentity* g = identities->begin; g != identities->end; ++g)
    {
        QelProtocolIdentity identity;
        // Skipping before the push and destruct matters, as neither may touch a record whose
        // construction failed.
        if (QelProtocolIdentityConstructWithString_(&identity, &g->name, &g->version, allocator) ==
            nullptr)
            continue;
        QelVector_QelProtocolIdentityPushBack(protocolIdentities, &identity);
        QelProtocolIdentityDestruct(&identity);
    }
    return protocolIdentities;
}

// ---------------------------------------------------------------------------
// Presence

bool QelPresenceNoteToQelPresencePackageNote(const QelVector_QelPresenceNote* notes,
                                             QelVector_QelPresencePackageNote* packageNotes,
                                             QelAllocator* allocator)
{
    QEL_ASSERT(notes && packageNotes);
    // No notes counts as failure here, so callers test for an empty list first and leave the note
    // element out altogether.
    if (QelVector_QelPresenceNoteEmpty(notes))
        return false;
    for (const QelPresenceNote* n = notes->begin; n != notes->end; ++n)
    {
        QelPresencePackageNote note;
        if (QelPresencePackageNoteConstructWithString_(&note, &n->note, allocator) == nullptr)
            return false;
        // Only English is written as a lang attribute. Any other language leaves the attribute
        // off, and the reverse converter reads a note without it as QEL_PRESENCE_LANG_OTHER.
        bool ok = n->lang != QEL_PRESENCE_LANG_EN ||
                  QelPresencePackageNoteSetLangAttribute(&note, "en") != nullptr;
        ok = ok && QelVector_QelPresencePackageNotePushBack(packageNotes, &note);
        // Destructed before ok is tested so that the early return does not leak the note. Notes
        // pushed in earlier rounds stay in packageNotes, and the callers here discard that list on
        // failure.
        QelPresencePackageNoteDestruct(&note);
        if (!ok)
            return false;
    }
    return true;
}

bool QelPresencePackageNoteToQelPresenceNote(const QelVector_QelPresencePackageNote* packageNotes,
                                             QelVector_QelPresenceNote* notes,
                                             QelAllocator* allocator)
{
    QEL_ASSERT(packageNotes && notes);
    for (const QelPresencePackageNote* n = packageNotes->begin; n != packageNotes->end; ++n)
    {
        const char* lang = QelPresencePackageNoteGetLangAttribute(n);
        // The null check must come before strcmp. The match is exact and case-sensitive, so "en"
        // gives QEL_PRESENCE_LANG_EN while "en-US", "EN" and "fr" all give
        // QEL_PRESENCE_LANG_OTHER.
        const int32_t language = lang != nullptr && strcmp(lang, "en") == 0
                                     ? QEL_PRESENCE_LANG_EN
                                     : QEL_PRESENCE_LANG_OTHER;
        // Stops at the first note that cannot be added; those added before it remain in notes, so
        // pass a temporary list if a partial result is not wanted.
        if (!QelPresenceNoteListAppend_(notes, QelPresencePackageNoteGetBase_(n), language,
                                        allocator))
            return false;
    }
    return true;
}

// The status is not const because publishing it also stamps its contacts with the current time.
bool QelPresenceStatusToPresencePackage(QelPresenceStatus* status,
                                        QelPresencePackagePresence* presence)
{
    QEL_ASSERT(status && presence);
    QelAllocator* allocator = presence->allocator;
    // Taken once before the loop, so all contacts of one publication carry the same timestamp.
    char timestamp[32];
    CurrentTimestamp(timestamp, sizeof timestamp);
    // A failure here is remembered but does not stop the work: notes and tuples are still filled
    // in, and the result is false at the end.
    bool ok = QelPresencePackagePresenceSetEntityAttributeWithString_(presence, &status->entity) !=
              nullptr;
    if (!QelVector_QelPresenceNoteEmpty(&status->notes))
    {
        QelVector_QelPresencePackageNote notes;
        QelVector_QelPresencePackageNoteConstructDefault(&notes, allocator);
        // The earlier ok stands last on purpose: placed first, a failed entity would short-circuit
        // the conversion and the notes would be missing too.
        ok = QelPresenceNoteToQelPresencePackageNote(&status->notes, &notes, allocator) &&
             QelPresencePackagePresenceSetNote(presence, &notes) != nullptr && ok;
        QelVector_QelPresencePackageNoteDestruct(&notes);
    }
    // Without contacts the tuple setter is not called at all, so no empty tuple list is set on the
    // presence.
    if (QelVector_QelPresenceContactEmpty(&status->contacts))
        return ok;
    QelVector_QelPresencePackageTuple tuples;
    QelVector_QelPresencePackageTupleConstructDefault(&tuples, allocator);
    for (QelPresenceContact* contact = status->contacts.begin; contact != status->contacts.end;
         ++contact)
    {
        // The status keeps the time of its last publication.
        QelPresenceContactSetTimestamp(contact, timestamp);
        QelPresencePackageTuple tuple;
        // BuildTuple has already cleaned up after a failure, so the contact is simply left out of
        // the document and the others still go in.
        if (!BuildTuple(contact, timestamp, &tuple, allocator))
            continue;
        QelVector_QelPresencePackageTuplePushBack(&tuples, &tuple);
        QelPresencePackageTupleDestruct(&tuple);
    }
    // Again ok comes last, so the tuples are set even when the entity or the notes failed before.
    ok = QelPresencePackagePresenceSetTuple(presence, &tuples) != nullptr && ok;
    QelVector_QelPresencePackageTupleDestruct(&tuples);
    return ok;
}

bool QelPresencePackageToPresenceStatus(const QelPresencePackagePresence* presence,
                                        QelPresenceStatus* status)
{
    QEL_ASSERT(presence && status);
    QelPresencePackagePresence* p = Mut(presence);
    QelAllocator* allocator = status->allocator;
    // The entity text is replaced first; if that fails, the notes and contacts below are still
    // read and only the result tells of it.
    bool ok = QelStringAssignCStr(&status->entity,
                                  QelPresencePackagePresenceGetEntityAttribute(p)) != nullptr;
    if (const QelVector_QelPresencePackageNote* packageNotes =
            QelPresencePackagePresenceGetNoteConst(p))
    {
        // Converting into a local list keeps the status's old notes whole if a note fails halfway.
        // After a successful swap the local holds the old notes, and the destruct below releases
        // them.
        QelVector_QelPresenceNote notes;
        QelVector_QelPresenceNoteConstructDefault(&notes, allocator);
        if (QelPresencePackageNoteToQelPresenceNote(packageNotes, &notes, allocator))
            QelVector_QelPresenceNoteSwap(&status->notes, &notes);
        else
            ok = false;
        QelVector_QelPresenceNoteDestruct(&notes);
    }
    // Collected separately and swapped in at the end, so the received contacts replace the old
    // ones and are not added to them. A status with three contacts that receives a presence
    // without tuples ends up with none.
    QelVector_QelPresenceContact contacts;
    QelVector_QelPresenceContactConstructDefault(&contacts, allocator);
    if (const QelVector_QelPresencePackageTuple* tuples =
            QelPresencePackagePresenceGetTupleConst(p))
    {
        for (const QelPresencePackageTuple* tuple = tuples->begin; tuple != tuples->end; ++tuple)
        {
            QelPresenceContact contact;
            // A tuple that cannot be turned into a contact is passed over without changing the
            // result; nothing was constructed, so there is nothing to destruct.
            if (!BuildContact(tuple, &contact, allocator))
                continue;
            QelVector_QelPresenceContactPushBack(&contacts, &contact);
            QelPresenceContactDestruct(&contact);
        }
    }
    // After the swap the local list holds the previous contacts, which the next line destructs.
    QelVector_QelPresenceContactSwap(&status->contacts, &contacts);
    QelVector_QelPresenceContactDestruct(&contacts);
    return ok;
}
