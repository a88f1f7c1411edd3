#pragma once
// The other parties of a call or conference and the media sources they
// offer. Both are handles: a value holding one pointer to a shared,
// reference-counted object. Copying a handle takes a reference, destructing
// one drops it; the object goes with its last reference.
//
// A participant holds a reference on each of its sources and every source
// holds one on its participant, so neither can reach zero while the other
// holds it: the owner breaks the cycle with QelRemoteParticipantClearSources_
// when the participant leaves.
//
// Threads: counts and source lists change under the objects' own recursive
// mutexes; destruction runs after the mutex is released, on whichever thread
// dropped the last reference. The name, URI, user index, local flag, user
// data and owner pointers are set at construction or by the one owner that
// uses them and are read without a lock. The application hangs its renderer
// data on the userData fields; the local flag tells it to suppress the
// participant that is this endpoint itself.
#include <cstdint>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Signaling/QelShowParameters.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUri.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelClientConference;
struct QelLocalParticipant;
struct QelMedia;
struct QelClientReceiveStats;
struct QelRemoteParticipantImpl;
struct QelRemoteSourceImpl;

// The position a participant has when it is not in the user-selected list.
#define QEL_REMOTE_PARTICIPANT_NOT_SELECTED 24

// ---------------------------------------------------------------- sources
struct QelRemoteSource
{
    QelRemoteSourceImpl* impl;
};

struct QelRemoteSourceImpl
{
    QelMutex mutex; // guards the count and the record
    QelSource source;
    QelRemoteParticipantImpl* participant; // one reference held
    void* userData;
    int32_t referenceCount;
    QelAllocator* allocator;
};

// NULL on failure (nothing is left allocated).
QelRemoteSource* QelRemoteSourceConstruct(QelRemoteSource* source, const QelSource* record,
                                          QelRemoteParticipantImpl* participant,
                                          QelAllocator* allocator);
QelRemoteSource* QelRemoteSourceConstructCopy(QelRemoteSource* source,
                                              const QelRemoteSource* other);
QelRemoteSource* QelRemoteSourceConstructImpl_(QelRemoteSource* source, QelRemoteSourceImpl* impl);
void QelRemoteSourceDestruct(QelRemoteSource* source);
QelRemoteSource* QelRemoteSourceAssign(QelRemoteSource* source, const QelRemoteSource* other);
bool QelRemoteSourceSwap(QelRemoteSource* a, QelRemoteSource* b);
// The same object.
bool QelRemoteSourceEqual(const QelRemoteSource* a, const QelRemoteSource* b);
// Sources have no order: always false.
bool QelRemoteSourceLess(const QelRemoteSource* a, const QelRemoteSource* b);
inline void QelRemoteSourceDump(const QelRemoteSource*) {}

uint32_t QelRemoteSourceGetId(const QelRemoteSource* source);
QelSourceType QelRemoteSourceGetType(const QelRemoteSource* source);
const QelSource* QelRemoteSourceGetProperties(const QelRemoteSource* source);
struct QelRemoteParticipant;
// A view of the source's participant without a new reference.
QelRemoteParticipant QelRemoteSourceGetParticipant(const QelRemoteSource* source);
void QelRemoteSourceSetUserData(QelRemoteSource* source, void* userData);
void* QelRemoteSourceGetUserData(const QelRemoteSource* source);
bool QelRemoteSourceUpdate_(QelRemoteSource* source, const QelSource* record);

// Requests for the source's media, through the local participant.
bool QelRemoteSourceShow(QelRemoteSource* source, const QelShowParameters* showParameters);
bool QelRemoteSourceShowAuto(QelRemoteSource* source);
bool QelRemoteSourceHide(QelRemoteSource* source);
// From the receiver of the source id in the local participant's media
// session; false (record untouched) when there is none.
bool QelRemoteSourceGetStats(const QelRemoteSource* source, QelClientReceiveStats* stats);
bool QelRemoteSourceGetMedia(const QelRemoteSource* source, QelMedia* media);
bool QelRemoteSourceGetDebugInfo(const QelRemoteSource* source, void* info);

void QelRemoteSourceImplAddReference(QelRemoteSourceImpl* impl);
void QelRemoteSourceImplRemoveReference(QelRemoteSourceImpl* impl);
uint32_t QelRemoteSourceImplGetId(const QelRemoteSourceImpl* impl);
QelSourceType QelRemoteSourceImplGetType(const QelRemoteSourceImpl* impl);
const QelSource* QelRemoteSourceImplGetProperties(const QelRemoteSourceImpl* impl);
QelRemoteParticipantImpl* QelRemoteSourceImplGetParticipant(const QelRemoteSourceImpl* impl);
void QelRemoteSourceImplSetUserData(QelRemoteSourceImpl* impl, void* userData);
void* QelRemoteSourceImplGetUserData(const QelRemoteSourceImpl* impl);
bool QelRemoteSourceImplUpdate(QelRemoteSourceImpl* impl, const QelSource* record);

QEL_VECTOR_DECLARE(QelRemoteSource)

// ---------------------------------------------------------------- participants
struct QelRemoteParticipant
{
    QelRemoteParticipantImpl* impl;
};

struct QelRemoteParticipantImpl
{
    QelMutex mutex; // guards the count and the source list
    QelString name;
    QelUri uri;
    QelVector_QelRemoteSource sources;
    int32_t userIndex; // position in the conference's user-selected list
    bool local;        // the URI is the local participant's own
    void* userData;
    int32_t referenceCount;
    QelClientConference* conference; // NULL for a point-to-point peer
    QelLocalParticipant* localParticipant;
    QelAllocator* allocator;
};

// sources: the remote sources to create, in order (NULL for none). NULL on
// failure of the object itself; a source that cannot be made is left out.
QelRemoteParticipant* QelRemoteParticipantConstruct(QelRemoteParticipant* participant,
                                                    const char* name, const QelUri* uri,
                                                    const QelVector_QelSource* sources,
                                                    QelClientConference* conference,
                                                    QelLocalParticipant* localParticipant,
                                                    QelAllocator* allocator);
QelRemoteParticipant* QelRemoteParticipantConstructCopy(QelRemoteParticipant* participant,
                                                        const QelRemoteParticipant* other);
QelRemoteParticipant* QelRemoteParticipantConstructImpl_(QelRemoteParticipant* participant,
                                                         QelRemoteParticipantImpl* impl);
void QelRemoteParticipantDestruct(QelRemoteParticipant* participant);
QelRemoteParticipant* QelRemoteParticipantAssign(QelRemoteParticipant* participant,
                                                 const QelRemoteParticipant* other);
bool QelRemoteParticipantSwap(QelRemoteParticipant* a, QelRemoteParticipant* b);
bool QelRemoteParticipantEqual(const QelRemoteParticipant* a, const QelRemoteParticipant* b);
bool QelRemoteParticipantLess(const QelRemoteParticipant* a, const QelRemoteParticipant* b);
inline void QelRemoteParticipantDump(const QelRemoteParticipant*) {}

const char* QelRemoteParticipantGetName(const QelRemoteParticipant* participant);
const QelUri* QelRemoteParticipantGetUri(const QelRemoteParticipant* participant);
bool QelRemoteParticipantIsLocal(const QelRemoteParticipant* participant);
QelClientConference* QelRemoteParticipantGetConference(const QelRemoteParticipant* participant);
QelLocalParticipant*
QelRemoteParticipantGetLocalParticipant(const QelRemoteParticipant* participant);
void QelRemoteParticipantSetUserData(QelRemoteParticipant* participant, void* userData);
void* QelRemoteParticipantGetUserData(const QelRemoteParticipant* participant);
void QelRemoteParticipantSetUserIndex_(QelRemoteParticipant* participant, int32_t index);
int32_t QelRemoteParticipantGetUserIndex_(const QelRemoteParticipant* participant);

// Appends copies (with references) of all sources.
bool QelRemoteParticipantGetSources(const QelRemoteParticipant* participant,
                                    QelVector_QelRemoteSource* out);
bool QelRemoteParticipantAddSource(QelRemoteParticipant* participant,
                                   const QelRemoteSource* source);
// Moves every source into out and empties the participant's list.
void QelRemoteParticipantClearSources_(QelRemoteParticipant* participant,
                                       QelVector_QelRemoteSource* out);
// Replaces the source list by newSources (kept in that order): sources with
// a known id keep their object and take the new record (updated), unknown
// ids become new sources (added), the rest go to removed.
void QelRemoteParticipantUpdateSources_(QelRemoteParticipant* participant,
                                        const QelVector_QelSource* newSources,
                                        QelVector_QelRemoteSource* added,
                                        QelVector_QelRemoteSource* removed,
                                        QelVector_QelRemoteSource* updated);

void QelRemoteParticipantImplAddReference(QelRemoteParticipantImpl* impl);
void QelRemoteParticipantImplRemoveReference(QelRemoteParticipantImpl* impl);
const char* QelRemoteParticipantImplGetName(const QelRemoteParticipantImpl* impl);
const QelUri* QelRemoteParticipantImplGetUri(const QelRemoteParticipantImpl* impl);
bool QelRemoteParticipantImplIsLocal(const QelRemoteParticipantImpl* impl);
QelLocalParticipant*
QelRemoteParticipantImplGetLocalParticipant(const QelRemoteParticipantImpl* impl);
QelClientConference* QelRemoteParticipantImplGetConference(const QelRemoteParticipantImpl* impl);
void QelRemoteParticipantImplSetUserIndex_(QelRemoteParticipantImpl* impl, int32_t index);
int32_t QelRemoteParticipantImplGetUserIndex_(const QelRemoteParticipantImpl* impl);
void QelRemoteParticipantImplSetUserData(QelRemoteParticipantImpl* impl, void* userData);
void* QelRemoteParticipantImplGetUserData(const QelRemoteParticipantImpl* impl);

QEL_VECTOR_DECLARE(QelRemoteParticipant)
