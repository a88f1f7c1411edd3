#pragma once
// What the RTCP session knows about each synchronisation source: a local
// member for every source this endpoint sends (counters and the RTP/NTP
// association of its sender reports, SDES items, a one-shot profile-specific
// extension, BYE state) and a remote member for every source it hears (the
// sequence and jitter bookkeeping of RFC 3550 appendix A.1, A.3 and A.8 --
// without probation --, the timing of the peer's last SR, a smoothed
// round-trip time, the CNAME, a pending FIR and an optional NACK tracker).
//
// Plain values kept in the session's maps; they take no lock (the session's
// mutex covers them) and read only the monotonic clock.
#include <cstdint>

#include "QelNackTracker.h"
#include "QelRtcpReport.h"
#include "QelRtcpSdes.h"
#include "QelRtpHeader.h"
#include "QelRtpSourceId.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelString.h"
#include "SDK/Qel/Utils/QelUnordered.h"

// Conversions of the RTCP timing fields. A monotonic interval becomes an NTP
// 32.32 interval (truncated); an NTP interval, taken as signed, becomes
// nanoseconds (rounded down). Both are exact for every input: no
// intermediate product overflows.
uint64_t QelRtcpNtpIntervalFromTime(QelTime interval);
int64_t QelRtcpTimeFromNtpInterval(int64_t ntpInterval);
// elapsed * rate / 10^9, truncated toward zero, without overflow.
int64_t QelRtcpScaleTime(QelTime elapsed, uint64_t rate);

// ---------------------------------------------------------------- local member

struct QelRtcpLocalMember
{
    QelRtpSourceId ssrc;
    uint32_t sampleRate;
    uint32_t packetCount;                // RTP packets sent, wrapping
    uint32_t octetCount;                 // payload octets sent, wrapping
    uint64_t recentNtp;                  // NTP time of the most recent timestamp association
    uint32_t recentRtp;                  // its RTP timestamp
    QelTime recentTime;                  // monotonic time it was made; QEL_TIME_INFINITE before
    QelVector_QelRtcpSdesItem sdesItems; // at most one per type, in insertion order
    QelString byeReason;                 // empty: none
    QelString profileSpecificExt;        // for the next SR or RR only
    bool isSender;                       // RTP sent since the last SR
    bool bye;                            // BYE requested
};

QelRtcpLocalMember* QelRtcpLocalMemberConstruct(QelRtcpLocalMember* member, QelRtpSourceId ssrc,
                                                uint32_t sampleRate, QelAllocator* allocator);
QelRtcpLocalMember* QelRtcpLocalMemberConstructCopy(QelRtcpLocalMember* dst,
                                                    const QelRtcpLocalMember* src);
QelRtcpLocalMember* QelRtcpLocalMemberAssign(QelRtcpLocalMember* dst,
                                             const QelRtcpLocalMember* src);
void QelRtcpLocalMemberDestruct(QelRtcpLocalMember* member);
bool QelRtcpLocalMemberSwap(QelRtcpLocalMember* a, QelRtcpLocalMember* b);
// Members are held in maps only for copying: comparing them is a
// programming error.
bool QelRtcpLocalMemberEqual(const QelRtcpLocalMember* a, const QelRtcpLocalMember* b);
bool QelRtcpLocalMemberLess(const QelRtcpLocalMember* a, const QelRtcpLocalMember* b);

inline uint32_t QelRtcpLocalMemberGetSampleRate(const QelRtcpLocalMember* member)
{
    return member->sampleRate;
}
// Refuses 0.
bool QelRtcpLocalMemberSetSampleRate(QelRtcpLocalMember* member, uint32_t rate);
// The text of the item of that type ("" for an item without storage), NULL
// when there is none.
const char* QelRtcpLocalMemberGetSdesItem(const QelRtcpLocalMember* member, int type);
// Adds, replaces or (NULL or empty text) removes the item; changed (may be
// NULL) tells whether anything changed. Texts of 256 octets or more are
// refused.
bool QelRtcpLocalMemberSetSdesItem(QelRtcpLocalMember* member, int type, const char* text,
                                   bool* changed);
bool QelRtcpLocalMemberHasSdes(const QelRtcpLocalMember* member);
bool QelRtcpLocalMemberHasCname(const QelRtcpLocalMember* member);
// Replaces or (append) extends the extension; its length must be a multiple
// of 4.
bool QelRtcpLocalMemberSetProfileSpecificExt(QelRtcpLocalMember* member, const QelString* ext,
                                             bool append);
bool QelRtcpLocalMemberSetProfileSpecificExtCStrLen(QelRtcpLocalMember* member, const char* bytes,
                                                    size_t length, bool append);
inline bool QelRtcpLocalMemberHasProfileSpecificExt(const QelRtcpLocalMember* member)
{
    return member->profileSpecificExt.length != 0;
}
// The BYE flag; with the flag set and reason given, *reason is the reason.
bool QelRtcpLocalMemberGetByeState(const QelRtcpLocalMember* member, const QelString** reason);
// Sets the BYE flag with the reason (NULL: none); false, unchanged, when the
// reason cannot be copied.
bool QelRtcpLocalMemberSetByeState(QelRtcpLocalMember* member, const char* reason);
// The association of an RTP timestamp with an NTP time, made now.
void QelRtcpLocalMemberAssociateTimestamp(QelRtcpLocalMember* member, uint32_t rtpTimestamp,
                                          uint64_t ntp);
// Accounts one sent RTP packet; captureTime is its wall-clock capture time,
// or QEL_TIME_INFINITE when it carries no new association.
void QelRtcpLocalMemberUpdateFromRtp(QelRtcpLocalMember* member, const QelRtpHeader* header,
                                     const QelDataBuffer* payload, size_t payloadSize,
                                     QelTime captureTime);
inline bool QelRtcpLocalMemberIsSender(const QelRtcpLocalMember* member)
{
    return member->isSender;
}
// Fill a report body: false when the member sent nothing since its last SR
// (for an SR) or its extension is not a multiple of 4 octets. The extension
// goes out once.
bool QelRtcpLocalMemberPopulateSr(QelRtcpLocalMember* member, QelRtcpSr* sr);
bool QelRtcpLocalMemberPopulateRr(QelRtcpLocalMember* member, QelRtcpRr* rr);
// A chunk with all items, or with the CNAME alone; false when there is none.
bool QelRtcpLocalMemberPopulateSdesChunk(const QelRtcpLocalMember* member, QelRtcpSdesChunk* chunk);
bool QelRtcpLocalMemberPopulateMinimalSdesChunk(const QelRtcpLocalMember* member,
                                                QelRtcpSdesChunk* chunk);
// The round-trip time (ns, may be negative) from the LSR and DLSR a peer
// reported about this source; QEL_TIME_INFINITE when unknown.
QelTime QelRtcpLocalMemberCalculateRoundTripTime(const QelRtcpLocalMember* member, uint32_t lsr,
                                                 uint32_t dlsr);

// ---------------------------------------------------------------- remote member

struct QelRtcpRemoteMember
{
    QelRtpSourceId ssrc;
    uint32_t sampleRate;
    uint64_t lastSrNtp;    // NtpTimestamp of the last SR received
    QelTime lastSrArrival; // monotonic; QEL_TIME_INFINITE before the first
    QelTime createdTime;   // monotonic; origin of the arrival clock
    QelTime rttEstimate;   // 8 x smoothed round-trip time; QEL_TIME_INFINITE before
    uint32_t cycles;       // sequence wraps, in units of 65536
    uint32_t base_seq;     // first sequence number
    uint32_t bad_seq;      // expected after a suspected restart; 65537: none
    uint32_t received;     // packets received
    uint32_t expected_prior;
    uint32_t received_prior;
    int32_t transit; // relative transit time of the previous packet, RTP units
    uint32_t jitter; // interarrival jitter x 16
    uint16_t max_seq;
    QelString cname;
    QelNackTracker nackTracker; // only while nackEnabled
    bool nackEnabled;
    bool activeSinceReport; // RTP arrived since the last report block
    bool sendingFir;
    uint8_t firSequence;   // of the pending or last FIR request
    uint32_t lossFraction; // over the last report interval, 0.32 fixed point
};

QelRtcpRemoteMember* QelRtcpRemoteMemberConstruct(QelRtcpRemoteMember* member, QelRtpSourceId ssrc,
                                                  uint32_t sampleRate, QelAllocator* allocator);
QelRtcpRemoteMember* QelRtcpRemoteMemberConstructCopy(QelRtcpRemoteMember* dst,
                                                      const QelRtcpRemoteMember* src);
QelRtcpRemoteMember* QelRtcpRemoteMemberAssign(QelRtcpRemoteMember* dst,
                                               const QelRtcpRemoteMember* src);
void QelRtcpRemoteMemberDestruct(QelRtcpRemoteMember* member);
bool QelRtcpRemoteMemberSwap(QelRtcpRemoteMember* a, QelRtcpRemoteMember* b);
bool QelRtcpRemoteMemberEqual(const QelRtcpRemoteMember* a, const QelRtcpRemoteMember* b);
bool QelRtcpRemoteMemberLess(const QelRtcpRemoteMember* a, const QelRtcpRemoteMember* b);

inline uint32_t QelRtcpRemoteMemberGetSampleRate(const QelRtcpRemoteMember* member)
{
    return member->sampleRate;
}
bool QelRtcpRemoteMemberSetSampleRate(QelRtcpRemoteMember* member, uint32_t rate);
inline const QelString* QelRtcpRemoteMemberGetCname(const QelRtcpRemoteMember* member)
{
    return &member->cname;
}
// Stores the CNAME; changed (may be NULL) tells whether a different one was
// replaced, whose text goes to old when both are given.
bool QelRtcpRemoteMemberSetCname(QelRtcpRemoteMember* member, const char* text, bool* changed,
                                 QelString* old);
inline bool QelRtcpRemoteMemberIsSender(const QelRtcpRemoteMember* member)
{
    return member->activeSinceReport;
}
void QelRtcpRemoteMemberInitSeq_(QelRtcpRemoteMember* member, uint16_t seq);
// Accounts one received RTP packet.
bool QelRtcpRemoteMemberUpdateFromRtp(QelRtcpRemoteMember* member, const QelRtpHeader* header,
                                      const QelDataBuffer* payload);
void QelRtcpRemoteMemberUpdateFromSr(QelRtcpRemoteMember* member, const QelRtcpSr* sr);
// The report block about this source; false (block untouched) when nothing
// arrived since the previous one.
bool QelRtcpRemoteMemberPopulateReportBlock(QelRtcpRemoteMember* member, QelRtcpReportBlock* block);
// Smooths a measured round-trip time in; QEL_TIME_INFINITE is ignored.
void QelRtcpRemoteMemberUpdateRoundTripTime(QelRtcpRemoteMember* member, QelTime rtt);
// QEL_TIME_INFINITE before any measurement, never negative.
QelTime QelRtcpRemoteMemberGetRoundTripTime(const QelRtcpRemoteMember* member);
inline bool QelRtcpRemoteMemberSendingFir(const QelRtcpRemoteMember* member)
{
    return member->sendingFir;
}
inline uint8_t QelRtcpRemoteMemberGetFirSequence(const QelRtcpRemoteMember* member)
{
    return member->firSequence;
}
// A new FIR command: its sequence number.
uint8_t QelRtcpRemoteMemberStartFir(QelRtcpRemoteMember* member);
inline void QelRtcpRemoteMemberStopFir(QelRtcpRemoteMember* member)
{
    member->sendingFir = false;
}
// NACK tracking on with a window of windowSize, resized, or (0) off; false
// only when out of memory.
bool QelRtcpRemoteMemberNackPackets(QelRtcpRemoteMember* member, size_t windowSize);
void QelRtcpRemoteMemberResetNacks(QelRtcpRemoteMember* member);
// The tracker's operations while tracking is on; false or 0 otherwise.
bool QelRtcpRemoteMemberSendNack(QelRtcpRemoteMember* member, uint16_t seq);
bool QelRtcpRemoteMemberIsSendingNack(const QelRtcpRemoteMember* member, uint16_t seq);
bool QelRtcpRemoteMemberClearNack(QelRtcpRemoteMember* member, uint16_t seq);
bool QelRtcpRemoteMemberClearNacks(QelRtcpRemoteMember* member, uint16_t first, uint16_t last);
bool QelRtcpRemoteMemberClearNacksBefore(QelRtcpRemoteMember* member, uint16_t seq);
uint64_t QelRtcpRemoteMemberGetNacksTransmitted(const QelRtcpRemoteMember* member);
bool QelRtcpRemoteMemberHasActiveNacks(const QelRtcpRemoteMember* member);
bool QelRtcpRemoteMemberAppendNackPackets(QelRtcpRemoteMember* member, uint32_t sender,
                                          QelVector_QelRtcpSubpacket* out);
uint32_t QelRtcpRemoteMemberGetLossFraction(const QelRtcpRemoteMember* member);

QEL_UNORDERED_DECLARE(QelRtpSourceId, QelRtcpLocalMember)
QEL_UNORDERED_DECLARE(QelRtpSourceId, QelRtcpRemoteMember)
