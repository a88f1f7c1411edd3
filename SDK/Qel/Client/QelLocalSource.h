#pragma once
// One stream the endpoint offers (a camera, a microphone, a shared screen or
// window). The application constructs it, shares it through its local
// participant, feeds it frames and finally unshares and releases it. While
// shared it has a client sender in the participant's media session and is
// listed in the participant's capabilities.
//
// QelLocalSource is a handle: one pointer to a reference-counted
// QelLocalSourceImpl; every handle held anywhere holds one reference.
//
// Locks: the source lock guards the sender pointer and the count; lock order
// participant lock, then source lock. Neither is held while the media
// session is called. Frames come on the capture and encode threads; show,
// hide and codec selection on the signalling thread.
#include <cstdint>

#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Utils/QelVector.h"

struct QelClientSender;
struct QelClientSendStats;
struct QelLocalParticipant;
struct QelMedia;
struct QelMediaFrame;

struct QelLocalSourceImpl
{
    QelMutex lock;           // recursive
    QelSource source;        // ids 0 until shared
    QelClientSender* sender; // set while registered in the media session
    void* userData;
    int32_t referenceCount;
    QelLocalParticipant* participant;
    QelAllocator* allocator;
    uint32_t maxBitRate; // all ones: no limit
};

struct QelLocalSource
{
    QelLocalSourceImpl* impl;
};

// NULL on failure.
QelLocalSource* QelLocalSourceConstruct(QelLocalSource* handle, QelSourceType type,
                                        const char* name, void* userData,
                                        QelLocalParticipant* participant, QelAllocator* allocator);
QelLocalSourceImpl* QelLocalSourceImplConstruct(QelLocalSourceImpl* impl, const QelSource* source,
                                                void* userData, QelLocalParticipant* participant,
                                                QelAllocator* allocator);
void QelLocalSourceImplDestruct(QelLocalSourceImpl* impl);
void QelLocalSourceImplAddReference(QelLocalSourceImpl* impl);
// The last reference destructs and frees the object.
void QelLocalSourceImplRemoveReference(QelLocalSourceImpl* impl);

// Container element: copies take references, equality is identity.
QelLocalSource* QelLocalSourceConstructCopy(QelLocalSource* handle, const QelLocalSource* other);
void QelLocalSourceDestruct(QelLocalSource* handle);
QelLocalSource* QelLocalSourceAssign(QelLocalSource* handle, const QelLocalSource* other);
bool QelLocalSourceSwap(QelLocalSource* a, QelLocalSource* b);
bool QelLocalSourceEqual(const QelLocalSource* a, const QelLocalSource* b);
bool QelLocalSourceLess(const QelLocalSource* a, const QelLocalSource* b);
inline void QelLocalSourceDump(const QelLocalSource*) {}
QEL_VECTOR_DECLARE(QelLocalSource)

const QelSource* QelLocalSourceGetProperties(const QelLocalSource* handle);
const QelSource* QelLocalSourceImplGetProperties(const QelLocalSourceImpl* impl);
bool QelLocalSourceSetProperties(QelLocalSource* handle, const QelVector_QelProperty* properties);
const char* QelLocalSourceGetName(const QelLocalSource* handle);
QelSourceType QelLocalSourceGetType(const QelLocalSource* handle);
uint32_t QelLocalSourceGetId(const QelLocalSource* handle);
QelClientSender* QelLocalSourceGetSender_(const QelLocalSource* handle);
QelClientSender* QelLocalSourceImplGetSender(const QelLocalSourceImpl* impl);
void* QelLocalSourceGetUserData(const QelLocalSource* handle);
void* QelLocalSourceImplGetUserData(const QelLocalSourceImpl* impl);
QelLocalParticipant* QelLocalSourceImplGetParticipant(const QelLocalSourceImpl* impl);
uint32_t QelLocalSourceImplGetMaxBitRate(const QelLocalSourceImpl* impl);
void QelLocalSourceImplSetMaxBitRate(QelLocalSourceImpl* impl, uint32_t bitsPerSecond);

// Sharing through the owning participant: the media session's registration
// status (0 registered; 4 when registration could not run).
uint32_t QelLocalSourceShare(QelLocalSource* handle);
void QelLocalSourceUnshare(QelLocalSource* handle);

// Operations on a shared source, by its id in the participant's media
// session.
uint32_t QelLocalSourceSendFrameEx(QelLocalSource* handle, QelMediaFrame* frame);
bool QelLocalSourceSendFrame(QelLocalSource* handle, QelMediaFrame* frame);
bool QelLocalSourceSelectCodec(QelLocalSource* handle, const QelMedia* media);
bool QelLocalSourceIsEncoding(QelLocalSource* handle);
uint32_t QelLocalSourceGetMaxBitRate(QelLocalSource* handle);
void QelLocalSourceSetMaxBitRate(QelLocalSource* handle, uint32_t bitsPerSecond);
void QelLocalSourceSendIntra(QelLocalSource* handle);
// False without a sender.
bool QelLocalSourceGetStats(QelLocalSource* handle, QelClientSendStats* stats);
bool QelLocalSourceImplGetStats_(QelLocalSourceImpl* impl, QelClientSendStats* stats);
bool QelLocalSourceGetMedia(QelLocalSource* handle, QelMedia* media);
bool QelLocalSourceImplGetMedia_(QelLocalSourceImpl* impl, QelMedia* media);
void QelLocalSourceSetFec(QelLocalSource* handle, bool on);
void QelLocalSourceImplSetFec_(QelLocalSourceImpl* impl, bool on);
bool QelLocalSourceGetFec(QelLocalSource* handle);
bool QelLocalSourceImplGetFec_(QelLocalSourceImpl* impl);
