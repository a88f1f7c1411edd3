/*
 * Declares the BYE and APP bodies with their constructors, accessors and destructors. A body
 * starts as raw storage, is built by one of the Construct functions, may then be assigned or
 * changed through setters, and ends with Destruct. Functions that can fail report it by a null
 * pointer or false.
 */
#pragma once
// Goodbye (RFC 3550 section 6.6) and application-defined (section 6.7)
// packets.
#include <cstdint>

#include "QelRtcpTypes.h"
#include "QelRtpSourceId.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelRtcpBye
{
    // Must share its place with the subpacket's own type: the constructors set only this one, and
    // the slot functions then check sub->type.
    QelRtcpSubpacketType type;        // QEL_RTCP_BYE
    QelVector_QelRtpSourceId sources; // 1..31 to be writable
    QelString reason;                 // below 256 octets
};

QelRtcpBye* QelRtcpByeConstructDefault(QelRtcpBye* bye, QelAllocator* allocator);
// NULL (logged) for a source count outside 1..31 or a reason of 256 octets
// or more.
QelRtcpBye* QelRtcpByeConstructFull(QelRtcpBye* bye, const QelVector_QelRtpSourceId* sources,
                                    const QelString* reason, QelAllocator* allocator);
// dst must be raw storage; on null nothing in it is left constructed.
QelRtcpBye* QelRtcpByeConstructCopy(QelRtcpBye* dst, const QelRtcpBye* src);
// dst must already be constructed, since its members are assigned in place.
QelRtcpBye* QelRtcpByeAssign(QelRtcpBye* dst, const QelRtcpBye* src);
void QelRtcpByeDestruct(QelRtcpBye* bye);
// Reading it from sources is enough, because the constructors give the same allocator to the
// reason.
inline QelAllocator* QelRtcpByeGetAllocator(const QelRtcpBye* bye)
{
    return bye->sources.allocator;
}
// Points into the body, so it must not be used after the body is destructed.
inline const QelVector_QelRtpSourceId* QelRtcpByeGetSources(const QelRtcpBye* bye)
{
    return &bye->sources;
}
bool QelRtcpByeSetSources(QelRtcpBye* bye, const QelVector_QelRtpSourceId* sources);
inline const QelString* QelRtcpByeGetReason(const QelRtcpBye* bye)
{
    return &bye->reason;
}
// False for a reason of 256 octets or more, or when the assignment fails.
bool QelRtcpByeSetReason(QelRtcpBye* bye, const QelString* reason);

struct QelRtcpApp
{
    QelRtcpSubpacketType type; // QEL_RTCP_APP
    uint32_t source;
    QelString name; // 4 octets
    // Any length is accepted, but the written packet is padded with zeros to a multiple of 4.
    QelString data;
};

// Source starts at 0 and both strings are default-constructed, so a name has to be set before
// writing.
QelRtcpApp* QelRtcpAppConstructDefault(QelRtcpApp* app, QelAllocator* allocator);
// NULL (logged) unless the name has exactly 4 octets.
QelRtcpApp* QelRtcpAppConstructFull(QelRtcpApp* app, uint32_t source, const QelString* name,
                                    const QelString* data, QelAllocator* allocator);
QelRtcpApp* QelRtcpAppConstructCopy(QelRtcpApp* dst, const QelRtcpApp* src);
QelRtcpApp* QelRtcpAppAssign(QelRtcpApp* dst, const QelRtcpApp* src);
void QelRtcpAppDestruct(QelRtcpApp* app);
inline QelAllocator* QelRtcpAppGetAllocator(const QelRtcpApp* app)
{
    return app->name.allocator;
}
inline uint32_t QelRtcpAppGetSource(const QelRtcpApp* app)
{
    return app->source;
}
// Cannot fail; it returns true to match the other setters.
inline bool QelRtcpAppSetSource(QelRtcpApp* app, uint32_t source)
{
    app->source = source;
    return true;
}
inline const QelString* QelRtcpAppGetName(const QelRtcpApp* app)
{
    return &app->name;
}
// False unless the name has exactly 4 octets.
bool QelRtcpAppSetName(QelRtcpApp* app, const QelString* name);
inline const QelString* QelRtcpAppGetData(const QelRtcpApp* app)
{
    return &app->data;
}
bool QelRtcpAppSetData(QelRtcpApp* app, const QelString* data);
