#pragma once
// What the SVC decoder's files share: log categories, the decoder operations
// in use, the packet tag of the log lines, sequence arithmetic and the steps
// of the receive path, the scheduling walk and the decode path.
#include <cstdint>

#include "QelSvcDecoder.h"
#include "QelSvcDecoderTesting.h"
#include "SDK/Qel/Os/QelLog.h"

extern QelLogCategory g_qelH264SvcDecoderPlugInLog;
extern QelLogCategory g_qelH264SvcDecoderPlugInNackLog;

// The decoder operations every instance calls.
const QelSvcDecoderCodecOps* QelSvcDecoderCodecOps_();

// 16-bit and 32-bit signed differences.
inline int16_t SeqDiff(uint16_t a, uint16_t b)
{
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}
inline bool SeqLess(uint16_t a, uint16_t b)
{
    return SeqDiff(a, b) < 0;
}
inline int32_t TsDiff(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b);
}
// Distance from b forward to a, modulo 2^16.
inline uint16_t SeqAhead(uint16_t a, uint16_t b)
{
    return static_cast<uint16_t>(a - b);
}

// The layer letter of a dependency level: L, S, T, * for 255, else 'R' + d.
char LayerLetter(uint8_t d);
// The two-character tag of a packet in log lines.
struct PacketTag
{
    char layer;
    char kind;
};
PacketTag TagOf(const QelSvcDecoderCacheEntry* e);

// Settings read by the decoder threads.
int64_t SvcDecodeAgeLimit(uint32_t tLevel);
int64_t SvcDisplayAgeLimit(int32_t mediaType);
bool SvcSkipDecode();

// Receive path.
void SendFir(QelSvcDecoder* d);
void CheckAndPurgeCacheEntry(QelSvcDecoder* d, QelSvcDecoderCacheEntry* slot, uint16_t seq);
void QelSvcDecoderSignalIdleIfDone_(QelSvcDecoder* d);
// Queues a job on the session's codec pool, else on the own pool with one
// thread; false when it cannot be queued.
bool QelSvcDecoderTryExecute_(QelSvcDecoder* d, QelThreadPoolFunction fn, void* arg);

// Scheduling.
// A retransmission request of the tracker was answered `took` after it was
// made: a sample of how long a repair takes (QelSvcDecoderSchedule.cpp).
void NoteRepairAnswered(QelSvcDecoder* d, int64_t took);
void ProcessCachedPackets(QelSvcDecoder* d, QelSvcDecoderCacheEntry* entry, uint16_t startSeq,
                          bool haveStart);
bool FragmentMatch(QelSvcDecoder* d, const QelSvcDecoderCacheEntry* reference,
                   const QelSvcDecoderCacheEntry* candidate, const char* direction);

struct QelSvcDecoderDecodeTask
{
    QelSvcDecoder* d;
    uint16_t seq;
    bool isLateTl0;
    bool idrStart;
    uint16_t endSeq;
    uint64_t nalLength;
};

// Decode path.
void DecoderProcessPacket(void* task);
bool DefragmentAndDecode(QelSvcDecoder* d, QelSvcDecoderCacheEntry* entry, bool isLateTl0,
                         uint16_t endSeq, uint64_t nalLength);
void DecodeNalUnit(QelSvcDecoder* d, const QelDataBuffer* nal, const QelSvcDecoderCacheEntry* entry,
                   bool isLateTl0);
void MarkPacketDecoded(QelSvcDecoder* d, uint16_t seq, bool subsequentFragment);
void DisplayOrResetCurrentFrame(QelSvcDecoder* d);
void ProcessWakeup(void* decoder);
int32_t GetDecSLyr(const QelSvcDecoder* d, uint32_t tId, uint32_t dId, uint32_t qId);
void DecoderReset(QelSvcDecoder* d, bool packetHasIntra);
