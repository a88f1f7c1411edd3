/*
 * Keeps presence information as plain values: a status describes one entity and owns a list of
 * contacts and a list of notes, and each contact has its own address, notes, timestamp and id.
 * Data is assembled from the bottom up: texts become notes, notes and an address become a contact,
 * and the contact is pushed into the status from a local that is destructed afterwards. What is
 * added to a status is built with the status's own allocator, so the status must be constructed
 * first. Failed constructors undo what they built, while a failed assignment can leave a mix of
 * old and new fields.
 */
#include "QelPresence.h"

#include "QelPresenceInternal.h"

#include "SDK/Qel/Os/QelAssert.h"
#include "SDK/Qel/Utils/QelVectorT.h"

QEL_VECTOR_DEFINE(QelPresenceNote)
QEL_VECTOR_DEFINE(QelPresenceContact)

namespace
{

// Builds one note per text into notes (constructed empty by the caller);
// false when a copy fails.
bool AppendNotes(QelVector_QelPresenceNote* notes, const QelVector_QelString* texts,
                 int32_t language, QelAllocator* allocator)
{
    // Having no texts is a success that adds nothing, so callers can pass NULL for a contact or
    // status without notes.
    if (texts == nullptr)
        return true;
    // Stops at the first failure and leaves the notes already added: if the second of three texts
    // fails, the list holds one note. Both callers build into a local list and throw it away in
    // that case.
    for (const QelString* text = texts->begin; text != texts->end; ++text)
        if (!QelPresenceNoteListAppend_(notes, QelStringGetCStr(text), language, allocator))
            return false;
    return true;
}

} // namespace

bool QelPresenceNoteListAppend_(QelVector_QelPresenceNote* notes, const char* text,
                                int32_t language, QelAllocator* allocator)
{
    QelPresenceNote note;
    if (QelPresenceNoteConstruct(&note, text, language, allocator) == nullptr)
        return false;
    // The result is kept so that the local note is destructed whether or not the push worked. The
    // list therefore has to hold its own copy of the text.
    const bool pushed = QelVector_QelPresenceNotePushBack(notes, &note);
    QelPresenceNoteDestruct(&note);
    return pushed;
}

// ---------------------------------------------------------------------------
// Notes

QelPresenceNote* QelPresenceNoteConstruct(QelPresenceNote* note, const char* text, int32_t language,
                                          QelAllocator* allocator)
{
    QEL_ASSERT(note && text);
    // The text is the only part that can fail, so it is built first. After NULL there is nothing
    // to destruct.
    if (QelStringConstructCStr(&note->note, text, allocator) == nullptr)
        return nullptr;
    note->lang = language;
    return note;
}

QelPresenceNote* QelPresenceNoteConstructCopy(QelPresenceNote* note, const QelPresenceNote* other)
{
    if (QelStringConstructCopy(&note->note, &other->note) == nullptr)
        return nullptr;
    note->lang = other->lang;
    return note;
}

QelPresenceNote* QelPresenceNoteAssign(QelPresenceNote* note, const QelPresenceNote* other)
{
    // The language follows only once the text has been taken over, so a failed assignment does not
    // put the new language on the old note.
    if (QelStringAssign(&note->note, &other->note) == nullptr)
        return nullptr;
    note->lang = other->lang;
    return note;
}

void QelPresenceNoteDestruct(QelPresenceNote* note)
{
    QelStringDestruct(&note->note);
}

bool QelPresenceNoteEqual(const QelPresenceNote* a, const QelPresenceNote* b)
{
    // The same text in two languages makes two different notes.
    return a->lang == b->lang && QelStringEqual(&a->note, &b->note);
}

bool QelPresenceNoteLess(const QelPresenceNote*, const QelPresenceNote*)
{
    // Notes have no order. Since the answer is false both ways round, no note comes before
    // another; unlike QelMeshLess, this does not assert.
    return false;
}

const QelString* QelPresenceNoteGetNote(const QelPresenceNote* note)
{
    return &note->note;
}

int32_t QelPresenceNoteGetLang(const QelPresenceNote* note)
{
    return note->lang;
}

// ---------------------------------------------------------------------------
// Addresses

QelPresenceAddress* QelPresenceAddressConstruct(QelPresenceAddress* address, const char* text,
                                                int32_t priority, QelAllocator* allocator)
{
    QEL_ASSERT(address && text);
    if (QelStringConstructCStr(&address->address, text, allocator) == nullptr)
        return nullptr;
    // Stored as given, with no range check; what the number means is up to the caller.
    address->priority = priority;
    return address;
}

QelPresenceAddress* QelPresenceAddressConstructCopy(QelPresenceAddress* address,
                                                    const QelPresenceAddress* other)
{
    if (QelStringConstructCopy(&address->address, &other->address) == nullptr)
        return nullptr;
    address->priority = other->priority;
    return address;
}

QelPresenceAddress* QelPresenceAddressAssign(QelPresenceAddress* address,
                                             const QelPresenceAddress* other)
{
    // As with notes, the number is changed only after the text, so a failed assignment leaves the
    // old priority in place.
    if (QelStringAssign(&address->address, &other->address) == nullptr)
        return nullptr;
    address->priority = other->priority;
    return address;
}

void QelPresenceAddressDestruct(QelPresenceAddress* address)
{
    QelStringDestruct(&address->address);
}

bool QelPresenceAddressEqual(const QelPresenceAddress* a, const QelPresenceAddress* b)
{
    // Priority counts, so the same address with priority 1 and with priority 2 is unequal, and so
    // are the contacts holding them.
    return a->priority == b->priority && QelStringEqual(&a->address, &b->address);
}

bool QelPresenceAddressLess(const QelPresenceAddress*, const QelPresenceAddress*)
{
    return false;
}

const QelString* QelPresenceAddressGetAddress(const QelPresenceAddress* address)
{
    return &address->address;
}

int32_t QelPresenceAddressGetPriority(const QelPresenceAddress* address)
{
    return address->priority;
}

// ---------------------------------------------------------------------------
// Contacts

QelPresenceContact* QelPresenceContactConstruct(QelPresenceContact* contact, bool online,
                                                const QelPresenceAddress* address,
                                                const QelVector_QelPresenceNote* notes,
                                                const char* id, const char* timestamp,
                                                QelAllocator* allocator)
{
    // notes and timestamp are left out of the assertion because both may be NULL; they become an
    // empty list and an empty string.
    QEL_ASSERT(contact && address && id);
    contact->online = online;
    // Copied by hand because QelPresenceAddressConstructCopy takes no allocator: this way the
    // address is built with the one passed in, like the other parts of the contact.
    if (QelStringConstructCStrLen(&contact->address.address, QelStringGetCStr(&address->address),
                                  QelStringGetLength(&address->address), allocator) == nullptr)
        return nullptr;
    contact->address.priority = address->priority;
    // The list is built empty before anything is assigned to it, so that the failure branch below
    // can destruct it whichever call failed.
    QelVector_QelPresenceNoteConstructDefault(&contact->notes, allocator);
    // One branch serves both failures: in either case address and notes are built and timestamp is
    // not, so timestamp must not be destructed here.
    if ((notes != nullptr && QelVector_QelPresenceNoteAssign(&contact->notes, notes) == nullptr) ||
        QelStringConstructCStr(&contact->timestamp, timestamp != nullptr ? timestamp : "",
                               allocator) == nullptr)
    {
        QelVector_QelPresenceNoteDestruct(&contact->notes);
        QelPresenceAddressDestruct(&contact->address);
        return nullptr;
    }
    // By now timestamp is built too, so this branch has one more field to undo than the one above.
    if (QelStringConstructCStr(&contact->id, id, allocator) == nullptr)
    {
        QelStringDestruct(&contact->timestamp);
        QelVector_QelPresenceNoteDestruct(&contact->notes);
        QelPresenceAddressDestruct(&contact->address);
        return nullptr;
    }
    return contact;
}

QelPresenceContact* QelPresenceContactConstructCopy(QelPresenceContact* contact,
                                                    const QelPresenceContact* other)
{
    // A contact has no allocator field of its own; the one its id string was built with is used
    // for the new notes list.
    QelAllocator* allocator = other->id.allocator;
    contact->online = other->online;
    if (QelPresenceAddressConstructCopy(&contact->address, &other->address) == nullptr)
        return nullptr;
    QelVector_QelPresenceNoteConstructDefault(&contact->notes, allocator);
    // Same pattern as in QelPresenceContactConstruct: assign into an already built list, then
    // share one branch between the two failures that leave timestamp unbuilt.
    if (QelVector_QelPresenceNoteAssign(&contact->notes, &other->notes) == nullptr ||
        QelStringConstructCopy(&contact->timestamp, &other->timestamp) == nullptr)
    {
        QelVector_QelPresenceNoteDestruct(&contact->notes);
        QelPresenceAddressDestruct(&contact->address);
        return nullptr;
    }
    if (QelStringConstructCopy(&contact->id, &other->id) == nullptr)
    {
        QelStringDestruct(&contact->timestamp);
        QelVector_QelPresenceNoteDestruct(&contact->notes);
        QelPresenceAddressDestruct(&contact->address);
        return nullptr;
    }
    return contact;
}

QelPresenceContact* QelPresenceContactAssign(QelPresenceContact* contact,
                                             const QelPresenceContact* other)
{
    if (contact == other)
        return contact;
    // The chain stops at the first failure, and the fields before it keep their new values. online
    // is written last, so after NULL it still has its old value even if the address is already
    // new.
    if (QelPresenceAddressAssign(&contact->address, &other->address) == nullptr ||
        QelVector_QelPresenceNoteAssign(&contact->notes, &other->notes) == nullptr ||
        QelStringAssign(&contact->timestamp, &other->timestamp) == nullptr ||
        QelStringAssign(&contact->id, &other->id) == nullptr)
        return nullptr;
    contact->online = other->online;
    return contact;
}

void QelPresenceContactDestruct(QelPresenceContact* contact)
{
    // Reverse order of construction. All four parts must be built, which is why
    // QelPresenceStatusAddContact finishes its id before calling this.
    QelStringDestruct(&contact->id);
    QelStringDestruct(&contact->timestamp);
    QelVector_QelPresenceNoteDestruct(&contact->notes);
    QelPresenceAddressDestruct(&contact->address);
}

bool QelPresenceContactEqual(const QelPresenceContact* a, const QelPresenceContact* b)
{
    // The timestamp takes part: a contact that differs from an earlier copy only by a newer
    // timestamp is unequal, and so is a status that contains it.
    return a->online == b->online && QelPresenceAddressEqual(&a->address, &b->address) &&
           QelVector_QelPresenceNoteEqual(&a->notes, &b->notes) && QelStringEqual(&a->id, &b->id) &&
           QelStringEqual(&a->timestamp, &b->timestamp);
}

bool QelPresenceContactLess(const QelPresenceContact*, const QelPresenceContact*)
{
    // Always false, as for notes and addresses: contacts have no order.
    return false;
}

bool QelPresenceContactGetOnline(const QelPresenceContact* contact)
{
    return contact->online;
}

const QelPresenceAddress* QelPresenceContactGetAddress(const QelPresenceContact* contact)
{
    return &contact->address;
}

const QelVector_QelPresenceNote* QelPresenceContactGetNotes(const QelPresenceContact* contact)
{
    return &contact->notes;
}

const QelString* QelPresenceContactGetTimeStamp(const QelPresenceContact* contact)
{
    return &contact->timestamp;
}

const QelString* QelPresenceContactGetId(const QelPresenceContact* contact)
{
    return &contact->id;
}

bool QelPresenceContactSetTimestamp(QelPresenceContact* contact, const char* text)
{
    // The text replaces the old one as it is, without being parsed or checked as a time. Contacts
    // made by QelPresenceStatusAddContact start with an empty timestamp until one is set.
    return QelStringAssignCStr(&contact->timestamp, text) != nullptr;
}

// ---------------------------------------------------------------------------
// Status

QelPresenceStatus* QelPresenceStatusConstructDefault(QelPresenceStatus* status,
                                                     QelAllocator* allocator)
{
    // Leaves every field built, with empty lists and an empty entity. The constructors below
    // depend on this: after any later failure they can call QelPresenceStatusDestruct instead of
    // undoing field by field.
    QelVector_QelPresenceContactConstructDefault(&status->contacts, allocator);
    QelVector_QelPresenceNoteConstructDefault(&status->notes, allocator);
    QelStringConstructDefault(&status->entity, allocator);
    status->allocator = allocator;
    return status;
}

QelPresenceStatus* QelPresenceStatusConstruct(QelPresenceStatus* status, const QelUri* entity,
                                              QelAllocator* allocator)
{
    QEL_ASSERT(status && entity);
    QelPresenceStatusConstructDefault(status, allocator);
    // The entity string is empty at this point, so appending leaves exactly the text form of the
    // URI in it.
    if (!QelUriAppendToString(entity, &status->entity))
    {
        QelPresenceStatusDestruct(status);
        return nullptr;
    }
    return status;
}

QelPresenceStatus* QelPresenceStatusConstructCopy(QelPresenceStatus* status,
                                                  const QelPresenceStatus* other)
{
    // The allocator has to be taken from other here, because QelPresenceStatusAssign does not copy
    // it and QelPresenceStatusEqual compares it. Without this a copy would not equal its source.
    QelPresenceStatusConstructDefault(status, other->allocator);
    if (QelPresenceStatusAssign(status, other) == nullptr)
    {
        QelPresenceStatusDestruct(status);
        return nullptr;
    }
    return status;
}

QelPresenceStatus* QelPresenceStatusAssign(QelPresenceStatus* status,
                                           const QelPresenceStatus* other)
{
    if (status == other)
        return status;
    // The status keeps its own allocator for whatever is added later. A failure part-way leaves
    // the parts before it replaced, for instance new contacts beside the old entity; the status
    // can still be destructed.
    if (QelVector_QelPresenceContactAssign(&status->contacts, &other->contacts) == nullptr ||
        QelVector_QelPresenceNoteAssign(&status->notes, &other->notes) == nullptr ||
        QelStringAssign(&status->entity, &other->entity) == nullptr)
        return nullptr;
    return status;
}

void QelPresenceStatusDestruct(QelPresenceStatus* status)
{
    QelStringDestruct(&status->entity);
    QelVector_QelPresenceNoteDestruct(&status->notes);
    QelVector_QelPresenceContactDestruct(&status->contacts);
}

bool QelPresenceStatusEqual(const QelPresenceStatus* a, const QelPresenceStatus* b)
{
    // Allocators are compared first, so two statuses with identical contents but different
    // allocators are unequal.
    return a->allocator == b->allocator &&
           QelVector_QelPresenceContactEqual(&a->contacts, &b->contacts) &&
           QelVector_QelPresenceNoteEqual(&a->notes, &b->notes) &&
           QelStringEqual(&a->entity, &b->entity);
}

bool QelPresenceStatusLess(const QelPresenceStatus*, const QelPresenceStatus*)
{
    return false;
}

QelPresenceStatus* QelPresenceStatusAddContact(QelPresenceStatus* status, const QelString* id,
                                               bool online, const QelString* address,
                                               int32_t priority,
                                               const QelVector_QelString* noteTexts,
                                               int32_t language)
{
    // noteTexts is not asserted, since NULL is allowed and gives a contact without notes.
    QEL_ASSERT(status && id && address);
    QelAllocator* allocator = status->allocator;
    // Filled field by field, because the notes arrive as plain texts and not as the built list
    // that QelPresenceContactConstruct takes. Until id is built, an early return has to destruct
    // the finished fields itself.
    QelPresenceContact contact;
    contact.online = online;
    if (QelStringConstructCStrLen(&contact.address.address, QelStringGetCStr(address),
                                  QelStringGetLength(address), allocator) == nullptr)
        return nullptr;
    contact.address.priority = priority;
    QelVector_QelPresenceNoteConstructDefault(&contact.notes, allocator);
    QelStringConstructDefault(&contact.timestamp, allocator);
    // A failure is only remembered for now. The id is built all the same, so that the local
    // contact is complete and QelPresenceContactDestruct can clean it up on the common path below.
    bool ok = AppendNotes(&contact.notes, noteTexts, language, allocator);
    if (QelStringConstructCStrLen(&contact.id, QelStringGetCStr(id), QelStringGetLength(id),
                                  allocator) == nullptr)
    {
        QelStringDestruct(&contact.timestamp);
        QelVector_QelPresenceNoteDestruct(&contact.notes);
        QelPresenceAddressDestruct(&contact.address);
        return nullptr;
    }
    // A contact with missing notes is not pushed, so a partly filled one does not reach the
    // status. Ids are not checked against the list: adding the same id twice gives two contacts.
    ok = ok && QelVector_QelPresenceContactPushBack(&status->contacts, &contact);
    QelPresenceContactDestruct(&contact);
    return ok ? status : nullptr;
}

QelPresenceStatus* QelPresenceStatusAddNote(QelPresenceStatus* status, const QelString* text,
                                            int32_t language)
{
    QEL_ASSERT(text);
    // The text goes on as a C string, so it ends at the first zero byte, whereas the id and
    // address of a contact are copied by their length.
    return QelPresenceStatusAddNoteCStr(status, QelStringGetCStr(text), language);
}

QelPresenceStatus* QelPresenceStatusAddNoteCStr(QelPresenceStatus* status, const char* text,
                                                int32_t language)
{
    QEL_ASSERT(status && text);
    // Appends after the notes already there, even if the text is a duplicate;
    // QelPresenceStatusSetNotes is the call that replaces them.
    return QelPresenceNoteListAppend_(&status->notes, text, language, status->allocator) ? status
                                                                                         : nullptr;
}

QelPresenceStatus* QelPresenceStatusSetNotes(QelPresenceStatus* status,
                                             const QelVector_QelString* texts, int32_t language)
{
    QEL_ASSERT(status);
    // The new list is built on the side and swapped in only when complete, so if a text cannot be
    // copied the status keeps its old notes. With texts NULL the new list is empty, which clears
    // the notes.
    QelVector_QelPresenceNote notes;
    QelVector_QelPresenceNoteConstructDefault(&notes, status->allocator);
    const bool ok = AppendNotes(&notes, texts, language, status->allocator) &&
                    QelVector_QelPresenceNoteSwap(&status->notes, &notes);
    // After a successful swap this local holds the status's former notes, otherwise the unfinished
    // new ones; either way they are released here.
    QelVector_QelPresenceNoteDestruct(&notes);
    return ok ? status : nullptr;
}

const QelString* QelPresenceStatusGetEntity(const QelPresenceStatus* status)
{
    return &status->entity;
}

const char* QelPresenceStatusGetEntityCStr(const QelPresenceStatus* status)
{
    return QelStringGetCStr(&status->entity);
}

const QelVector_QelPresenceContact* QelPresenceStatusGetContact(const QelPresenceStatus* status)
{
    // Gives the whole list, despite the singular name. It is the status's own list and not a copy,
    // so a later QelPresenceStatusAddContact changes it; do not keep pointers to single contacts
    // across such a call.
    return &status->contacts;
}
