#pragma once
// The receiving half of the H.264 video codec module: one instance per remote
// video source, embedded at the start of the decoder plug-in instance.
//
// Packets arrive in network order on the receiver's thread and move to a
// worker (the media session's codec pool, else the instance's own pool of one
// thread). The worker validates each packet and keeps it in a receive cache
// of 1024 slots indexed by sequence number, then walks the cache in sequence
// order: what can be decoded now is reassembled and handed to the H.264
// decoder, what must wait stays cached, what is useless is released. Intra
// requests and retransmission requests go to the receiver's host services.
//
// stateMutex (recursive) guards every field below it and the packet tracker;
// only the H.264 decoding call itself runs without it, so that decode tasks of
// one frame and layer run in parallel on the codec pool.
#include <cstdint>

#include "SDK/Qel/Client/QelDecoderPlugIn.h"
#include "SDK/Qel/Os/QelDataBuffer.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelSemaphore.h"
#include "SDK/Qel/Os/QelThreadPool.h"
#include "SDK/Qel/RateShaper/QelClockRateTracker.h"
#include "SDK/Qel/Video/H264/Codec/Decoder/QelH264Decoder.h"

constexpr uint32_t QEL_SVC_DECODER_CACHE_SIZE = 1024;
// The newest received pictures whose timestamps are kept to count the ones
// never shown.
constexpr uint32_t QEL_SVC_DECODER_RECENT_PICTURES = 64;
constexpr uint32_t QEL_SVC_DECODER_MAX_SLAYERS_PER_TID = 128;
// The newest packets whose transit times measure how far the network
// reorders packets.
constexpr uint32_t QEL_SVC_DECODER_TRANSIT_SAMPLES = 128;
constexpr uint32_t QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS = 8;
// The newest answered retransmission requests whose delays measure how long
// a repair takes on the link.
constexpr uint32_t QEL_SVC_DECODER_REPAIR_SAMPLES = 32;

// A retransmission request of the packet tracker still waiting for its
// packet.
struct QelSvcDecoderRepairRequest
{
    int64_t askedAt;
    uint16_t rtpSeq;
    bool pending;
};

struct QelSvcDecoderCacheEntry
{
    QelDataBuffer payload; // released once decoded or abandoned
    int64_t receiveTime;
    uint32_t packetType; // 1 single VCL, 2 single non-VCL, 24 STAP-A, 28 FU-A
    uint32_t rtpTimestamp;
    uint16_t rtpSeq;
    bool isValid; // the slot holds packet rtpSeq
    bool decodeStarted;
    bool isIntra;
    uint16_t idrPicId;
    uint8_t tl0PicIdx;
    bool haveIdrIdAndTl0PicIdx;
    uint8_t tLevel;
    uint8_t dLevel;
    uint8_t qLevel;
    bool haveLevelInfo;
    bool pacsiStart;
    bool pacsiEnd;
    bool havePacsiFlags;
    bool fuStart;
    bool fuEnd;
    // Without PACSI: the packet opens a picture (parameter sets, SEI or the
    // slice with the first macroblock).
    bool beginsPicture;
    // The decoder had moved past the packet's frame when it came.
    bool arrivedLate;
};

QelSvcDecoderCacheEntry* QelSvcDecoderCacheEntryConstructDefault(QelSvcDecoderCacheEntry* entry);
QelSvcDecoderCacheEntry* QelSvcDecoderCacheEntryConstructCopy(QelSvcDecoderCacheEntry* entry,
                                                              const QelSvcDecoderCacheEntry* other);
QelSvcDecoderCacheEntry* QelSvcDecoderCacheEntryAssign(QelSvcDecoderCacheEntry* entry,
                                                       const QelSvcDecoderCacheEntry* other);
void QelSvcDecoderCacheEntryDestruct(QelSvcDecoderCacheEntry* entry);
// Entries are never compared: calling these stops the process.
bool QelSvcDecoderCacheEntryEqual(const QelSvcDecoderCacheEntry* a,
                                  const QelSvcDecoderCacheEntry* b);
bool QelSvcDecoderCacheEntryLess(const QelSvcDecoderCacheEntry* a,
                                 const QelSvcDecoderCacheEntry* b);

struct QelSvcDecoder;
struct QelH264SvcPacketTracker;

typedef bool (*QelSvcDecoderPacsiParser)(QelSvcDecoder* d, const QelDataBuffer* nalUnit, bool* y,
                                         bool* s, bool* e, uint16_t* idrPicId, uint8_t* tl0PicIdx);
typedef void (*QelSvcDecoderSerializeCallback)(QelSvcDecoder* d, const void* bytes,
                                               uint64_t length);

struct QelSvcDecoderLayerList
{
    uint64_t count;
    uint8_t dq[QEL_SVC_DECODER_MAX_SLAYERS_PER_TID][2]; // (dependency id, quality id)
};

struct QelSvcDecoderTl0LayerInfo
{
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;
};

struct QelSvcDecoder
{
    QelDecoder baseClass;
    QelMutex stateMutex;
    bool avcMode;
    uint32_t maxSLayers;
    int32_t mediaType;
    uint32_t sourceId;
    QelThreadPool threadPool;
    int64_t packetsPending;
    int64_t intraPacketsPending;
    bool haveLatestReceived;
    uint16_t latestReceivedSeq;
    uint32_t latestReceivedTimestamp;
    QelSvcDecoderCacheEntry* receiveCache; // QEL_SVC_DECODER_CACHE_SIZE slots
    bool haveDecoded;
    bool deferredTl0Valid;
    uint16_t deferredTl0Seq;
    bool intraStartValid;
    uint16_t intraStartSeq;
    uint16_t latestDecodedSeq;
    uint32_t tLayerNeeded; // 8 intra, 0-7 that level or lower, 9 nothing
    bool currentFrameHasOutput;
    int64_t packetsDecoding;
    uint32_t decodingTimestamp;
    uint8_t decodingDLevel;
    uint8_t decodingQLevel;
    bool decodingIdrStart;
    bool destructing;
    QelSemaphore idleSemaphore;
    uint32_t currentFrameTimestamp;
    int32_t currentFrameLayersCompleted;
    int32_t currentFrameLayersCompletedAtDecode;
    bool currentFrameIsIntra;
    uint8_t currentFrameTLevel;
    uint32_t tl0FrameTimestamp;
    int32_t tl0FrameLayersCompleted;
    // Since the newest base-level frame: for each temporal level above 0,
    // whether a frame of that level ended and the fewest layers such a
    // frame completed. A frame refers to frames of lower levels only, and a
    // layer none of them completed cannot be decoded from a whole chain.
    bool cycleHasLevel[QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS];
    int32_t cycleFewestLayers[QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS];
    // The layers the current frame completed, kept when it is displayed.
    int32_t currentFrameMostLayers;
    // The current frame was shown, suppressed or counted as held: one that
    // ends otherwise (its decode failed, no layer completed) is counted as
    // held when the next one starts.
    bool currentFrameAccounted;
    // The base-level packet an intra frame was last asked for because it
    // could not follow its predecessor, and when (asked again only once
    // that request is overdue: the receiver repeats a request until an
    // intra packet comes, and an intra frame that lost packets on the way
    // mends nothing).
    bool tl0OverdueAsked;
    uint16_t tl0OverdueSeq;
    int64_t tl0OverdueAskedAt;
    // Since when the stream has waited for an intra frame to start decoding
    // at (from its first packet, or from the last request for one).
    bool startWaitValid;
    int64_t startWaitSince;
    uint16_t tl0IdrPicId[QEL_SVC_DECODER_MAX_SLAYERS_PER_TID];
    uint8_t tl0PicIdx[QEL_SVC_DECODER_MAX_SLAYERS_PER_TID];
    bool haveTl0Ids[QEL_SVC_DECODER_MAX_SLAYERS_PER_TID];
    int8_t activeLayers;
    int8_t targetLayers;
    QelSvcDecoderLayerList layerTable[QEL_SVC_DECODER_MAX_TEMPORAL_LAYERS];
    uint64_t numTemporalLayers;
    QelSvcDecoderTl0LayerInfo tl0LayerInfo[QEL_SVC_DECODER_MAX_SLAYERS_PER_TID];
    uint64_t totalTl0Layers;
    QelSvcDecoderPacsiParser pacsiParser;
    QelH264Decoder decoder;
    QelClockRateTracker clockRateTracker;
    uint64_t fastForwardCount;
    QelClientReceiver* receiver;
    uint32_t clockRate;
    QelSvcDecoderSerializeCallback serializeCallback;
    void* userData;
    void* plugInUserData;
    QelAllocator* allocator;
    // The current frame's output met a decode still holding the decoder:
    // the last decode task to finish tries again.
    bool displayPending;
    // A walk stopped behind the decode tasks in flight: the last of them to
    // finish walks again, so that the packets do not wait for the next one.
    bool walkDeferred;
    // Images not shown because a timestamp reset left them after the newest
    // received timestamp.
    uint64_t staleImages;
    // Timestamps of the pictures received, each newer than the last (a ring
    // of the newest), how many so far, and how many of them were shown or
    // counted as held (QelPicturesHeldReason) in picturesHeld.
    uint32_t receivedPictures[QEL_SVC_DECODER_RECENT_PICTURES];
    uint64_t picturesReceived;
    uint64_t picturesAccounted;
    uint64_t picturesHeld[QEL_PICTURES_HELD_REASONS];
    // Packets that came after the decoder had moved past their picture and
    // were dropped: unseen by the decoder, or (a further layer of the last
    // base-level frame, which the decoder may still take) refused by it as
    // a repeat of a slice it concealed.
    uint64_t latePackets;
    // The walk waits for packets missing before the next frame (holding),
    // the first of them holdSeq. When that wait ended (at unblockedAt), the
    // packets after unblockedSeq became decodable: their age counts from
    // then, for they came in time.
    bool holding;
    uint16_t holdSeq;
    uint16_t unblockedSeq;
    int64_t unblockedAt;
    // Arrival times and RTP timestamps of the newest packets (a ring), how
    // many so far: how their transit times spread is the jitter that
    // reorders packets.
    int64_t transitArrival[QEL_SVC_DECODER_TRANSIT_SAMPLES];
    uint32_t transitTimestamp[QEL_SVC_DECODER_TRANSIT_SAMPLES];
    uint64_t transitCount;
    // The tracker's requests for missing packets (by sequence number modulo
    // the cache size) and how long the newest answered ones took, from the
    // request to the packet's arrival (a ring), how many so far: how long
    // the walk waits for a missing base-level packet.
    QelSvcDecoderRepairRequest repairRequests[QEL_SVC_DECODER_CACHE_SIZE];
    int64_t repairTimes[QEL_SVC_DECODER_REPAIR_SAMPLES];
    uint64_t repairCount;
};

QelSvcDecoder* QelSvcDecoderConstruct(QelSvcDecoder* d, const QelSource* source,
                                      const QelMedia* media, QelClientReceiver* receiver,
                                      const QelDecoderPlugIn* plugInTable, void* plugInUserData,
                                      QelAllocator* allocator);
void QelSvcDecoderDestruct(QelSvcDecoder* d);
// True when the packet was queued (or dropped because skip decode is on).
bool QelSvcDecoderProcessPacket(QelSvcDecoder* d, const QelRtpHeader* header,
                                QelMediaPayload* payload);

void QelSvcDecoderRegisterSerializeBitstreamCallback(QelSvcDecoder* d,
                                                     QelSvcDecoderSerializeCallback callback);
void QelSvcDecoderSetUserData(QelSvcDecoder* d, void* value);
void* QelSvcDecoderGetUserData(QelSvcDecoder* d);
void QelSvcDecoderSetPacsiDecoder(QelSvcDecoder* d, QelSvcDecoderPacsiParser parser);
uint32_t QelSvcDecoderGetInterpolationType(QelSvcDecoder* d);
uint32_t QelSvcDecoderGetInterpolationType_(QelSvcDecoder* d);
void QelSvcDecoderSetInterpolationType(QelSvcDecoder* d, uint32_t type);
void QelSvcDecoderSetInterpolationType_(QelSvcDecoder* d, uint32_t type);
QelSvcDecoder* QelDecoderCastToSvcDecoder(QelDecoder* decoder);

// The default PACSI parser: false when the unit does not parse; the flags and
// indexes are written only when Y is set.
bool ParsePacsi(QelSvcDecoder* d, const QelDataBuffer* nalUnit, bool* y, bool* s, bool* e,
                uint16_t* idrPicId, uint8_t* tl0PicIdx);

// The packet tracker's callbacks; the tracker's user data is the decoder.
void SvcPacketNeeded(QelH264SvcPacketTracker* tracker, uint16_t seq);
void SvcPacketNotNeeded(QelH264SvcPacketTracker* tracker, uint16_t seq, int32_t reason);
