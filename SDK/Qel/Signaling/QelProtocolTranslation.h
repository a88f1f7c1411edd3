#pragma once
// Conversions between the signalling model and the records of the shared
// protocol types and of the presence document: show parameters, identity
// lists and presence, each way.
#include "QelPresence.h"
#include "QelPresencePackage.h"
#include "QelProtocol.h"
#include "QelShowParameters.h"
#include "QelSource.h"
#include "SDK/Qel/Os/QelAllocator.h"

// Constructs empty protocol parameters and sets every item whose presence
// bit is set; returns the protocol parameters.
QelProtocolShowParameters*
QelProtocolShowParametersConstructFromGeneric(QelProtocolShowParameters* protocolParameters,
                                              const QelShowParameters* parameters,
                                              QelAllocator* allocator);
// Clears every bit, then sets each item present in the protocol parameters
// (value and bit); returns the parameters.
QelShowParameters*
QelShowParametersConstructFromProtocol(QelShowParameters* parameters,
                                       const QelProtocolShowParameters* protocolParameters);

// Appends one identity per protocol identity, in order, made with the list's
// allocator; an item that cannot be appended is skipped. NULL when
// protocolIdentities is NULL, else the list.
QelVector_QelIdentity*
QelIdentityListAppendFromProtocol(QelVector_QelIdentity* identities,
                                  const QelVector_QelProtocolIdentity* protocolIdentities);
// The reverse, with the protocol list's allocator; NULL when identities is
// NULL.
QelVector_QelProtocolIdentity*
QelProtocolIdentityListAppendFromGeneric(QelVector_QelProtocolIdentity* protocolIdentities,
                                         const QelVector_QelIdentity* identities);

// Fills a constructed presence document from a status. Every contact gets
// the current local time as its timestamp, in the document and in the
// status. A tuple that cannot be built is left out; false when the document
// itself could not take the entity, the notes or the tuples.
bool QelPresenceStatusToPresencePackage(QelPresenceStatus* status,
                                        QelPresencePackagePresence* presence);
// Fills a status from a document: the entity, the notes (kept as they were
// when the document has none) and one contact per tuple, replacing the
// contacts. A contact that cannot be built is left out; false when the
// status itself could not take the entity, the notes or the contacts.
bool QelPresencePackageToPresenceStatus(const QelPresencePackagePresence* presence,
                                        QelPresenceStatus* status);

// One document note per model note ("lang" is "en" for language 1 and
// absent otherwise), appended to packageNotes; false, adding nothing, when
// there are no notes.
bool QelPresenceNoteToQelPresencePackageNote(const QelVector_QelPresenceNote* notes,
                                             QelVector_QelPresencePackageNote* packageNotes,
                                             QelAllocator* allocator);
// One model note per document note (language 1 when "lang" is exactly
// "en", else 0), appended to notes; false when one could not be appended.
bool QelPresencePackageNoteToQelPresenceNote(const QelVector_QelPresencePackageNote* packageNotes,
                                             QelVector_QelPresenceNote* notes,
                                             QelAllocator* allocator);
