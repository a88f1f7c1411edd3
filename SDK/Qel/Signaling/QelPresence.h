#pragma once
// The protocol-neutral presence of one entity (a user or an endpoint named by
// a URI): its contacts, each with an online flag, an address with a priority,
// notes, a timestamp and an id, and notes about the entity as a whole. The
// presence document of the session protocol is built from a status and read
// back into one (QelProtocolTranslation.h).
//
// Every record is built in place with an allocator; constructors and Assign
// answer NULL when a copy cannot be made, and a constructor that fails leaves
// nothing to destruct.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelStringVector.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Utils/QelVector.h"

// Languages of a note.
enum
{
    QEL_PRESENCE_LANG_OTHER = 0, // any other language, or none stated
    QEL_PRESENCE_LANG_EN = 1,
};

// ---------------------------------------------------------------------------
// Notes and addresses

struct QelPresenceNote
{
    QelString note;
    int32_t lang; // QEL_PRESENCE_LANG_EN or QEL_PRESENCE_LANG_OTHER
};

QelPresenceNote* QelPresenceNoteConstruct(QelPresenceNote* note, const char* text, int32_t language,
                                          QelAllocator* allocator);
QelPresenceNote* QelPresenceNoteConstructCopy(QelPresenceNote* note, const QelPresenceNote* other);
QelPresenceNote* QelPresenceNoteAssign(QelPresenceNote* note, const QelPresenceNote* other);
void QelPresenceNoteDestruct(QelPresenceNote* note);
// Texts and languages equal.
bool QelPresenceNoteEqual(const QelPresenceNote* a, const QelPresenceNote* b);
// Notes have no order: always false.
bool QelPresenceNoteLess(const QelPresenceNote* a, const QelPresenceNote* b);
const QelString* QelPresenceNoteGetNote(const QelPresenceNote* note);
int32_t QelPresenceNoteGetLang(const QelPresenceNote* note);

QEL_VECTOR_DECLARE(QelPresenceNote)

struct QelPresenceAddress
{
    QelString address; // a URI
    int32_t priority;
};

QelPresenceAddress* QelPresenceAddressConstruct(QelPresenceAddress* address, const char* text,
                                                int32_t priority, QelAllocator* allocator);
QelPresenceAddress* QelPresenceAddressConstructCopy(QelPresenceAddress* address,
                                                    const QelPresenceAddress* other);
QelPresenceAddress* QelPresenceAddressAssign(QelPresenceAddress* address,
                                             const QelPresenceAddress* other);
void QelPresenceAddressDestruct(QelPresenceAddress* address);
// Texts and priorities equal.
bool QelPresenceAddressEqual(const QelPresenceAddress* a, const QelPresenceAddress* b);
// Addresses have no order: always false.
bool QelPresenceAddressLess(const QelPresenceAddress* a, const QelPresenceAddress* b);
const QelString* QelPresenceAddressGetAddress(const QelPresenceAddress* address);
int32_t QelPresenceAddressGetPriority(const QelPresenceAddress* address);

// ---------------------------------------------------------------------------
// Contacts

struct QelPresenceContact
{
    bool online;
    QelPresenceAddress address;
    QelVector_QelPresenceNote notes;
    QelString timestamp; // "YYYY-MM-DD hh:mm:ss.mmm" local time, or empty
    QelString id;
};

// Copies the address with its priority, the notes and the id; a NULL
// timestamp gives an empty one.
QelPresenceContact* QelPresenceContactConstruct(QelPresenceContact* contact, bool online,
                                                const QelPresenceAddress* address,
                                                const QelVector_QelPresenceNote* notes,
                                                const char* id, const char* timestamp,
                                                QelAllocator* allocator);
QelPresenceContact* QelPresenceContactConstructCopy(QelPresenceContact* contact,
                                                    const QelPresenceContact* other);
QelPresenceContact* QelPresenceContactAssign(QelPresenceContact* contact,
                                             const QelPresenceContact* other);
void QelPresenceContactDestruct(QelPresenceContact* contact);
// Address text, priority, notes, id, timestamp and online flag equal.
bool QelPresenceContactEqual(const QelPresenceContact* a, const QelPresenceContact* b);
// Contacts have no order: always false.
bool QelPresenceContactLess(const QelPresenceContact* a, const QelPresenceContact* b);
bool QelPresenceContactGetOnline(const QelPresenceContact* contact);
const QelPresenceAddress* QelPresenceContactGetAddress(const QelPresenceContact* contact);
const QelVector_QelPresenceNote* QelPresenceContactGetNotes(const QelPresenceContact* contact);
const QelString* QelPresenceContactGetTimeStamp(const QelPresenceContact* contact);
const QelString* QelPresenceContactGetId(const QelPresenceContact* contact);
// Replaces the timestamp; false (the old one kept) when it cannot be copied.
bool QelPresenceContactSetTimestamp(QelPresenceContact* contact, const char* text);

QEL_VECTOR_DECLARE(QelPresenceContact)

// ---------------------------------------------------------------------------
// Status

struct QelPresenceStatus
{
    QelVector_QelPresenceContact contacts;
    QelVector_QelPresenceNote notes;
    QelString entity; // the URI text of the entity
    QelAllocator* allocator;
};

// No contacts, no notes, empty entity.
QelPresenceStatus* QelPresenceStatusConstructDefault(QelPresenceStatus* status,
                                                     QelAllocator* allocator);
// The entity is the URI's text form.
QelPresenceStatus* QelPresenceStatusConstruct(QelPresenceStatus* status, const QelUri* entity,
                                              QelAllocator* allocator);
QelPresenceStatus* QelPresenceStatusConstructCopy(QelPresenceStatus* status,
                                                  const QelPresenceStatus* other);
QelPresenceStatus* QelPresenceStatusAssign(QelPresenceStatus* status,
                                           const QelPresenceStatus* other);
void QelPresenceStatusDestruct(QelPresenceStatus* status);
// Contacts, notes and entity equal, and the same allocator.
bool QelPresenceStatusEqual(const QelPresenceStatus* a, const QelPresenceStatus* b);
// Statuses have no order: always false.
bool QelPresenceStatusLess(const QelPresenceStatus* a, const QelPresenceStatus* b);

// Appends a contact with that id, online flag, address and priority, one note
// per text (all in the given language) and an empty timestamp. The status, or
// NULL when a copy fails (the status is then unchanged).
QelPresenceStatus* QelPresenceStatusAddContact(QelPresenceStatus* status, const QelString* id,
                                               bool online, const QelString* address,
                                               int32_t priority,
                                               const QelVector_QelString* noteTexts,
                                               int32_t language);
// Append one note about the entity; the status or NULL.
QelPresenceStatus* QelPresenceStatusAddNote(QelPresenceStatus* status, const QelString* text,
                                            int32_t language);
QelPresenceStatus* QelPresenceStatusAddNoteCStr(QelPresenceStatus* status, const char* text,
                                                int32_t language);
// Replaces the notes about the entity by one note per text; the status, or
// NULL with the old notes kept.
QelPresenceStatus* QelPresenceStatusSetNotes(QelPresenceStatus* status,
                                             const QelVector_QelString* texts, int32_t language);
const QelString* QelPresenceStatusGetEntity(const QelPresenceStatus* status);
const char* QelPresenceStatusGetEntityCStr(const QelPresenceStatus* status);
const QelVector_QelPresenceContact* QelPresenceStatusGetContact(const QelPresenceStatus* status);
