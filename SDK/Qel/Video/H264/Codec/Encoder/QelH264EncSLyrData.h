#pragma once
// Working records of one spatial+quality (SQ) layer of the encoder: the layer
// record itself, the per-macroblock motion and background record, and the
// encoder's extension of the codec core's slice record, which holds the
// macroblock buffers of the residual path. SQ layers are numbered from 0
// (the AVC base layer) upward.
#include <cstdint>

#include "QelH264EncMeCtx.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelFrameList.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelImage.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelInterLayer.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelSlice.h"
#include "SDK/Qel/Video/H264/Codec/Common/QelUpsample.h"
#include "SDK/Qel/Video/H264/Common/QelH264HighLevel.h"

struct QelRC;         // rate controller of one SQ layer
struct QelMEHme;      // hierarchical motion-estimation state
struct QelH264EncPps; // picture parameter set record
struct QelH264EncSLyrData;

// The arithmetic coder of a CABAC slice: codIRange (256..510 between bins),
// codILow (10 significant bits), the bits whose value waits for the next
// output bit, and 0 until the slice's first bit has been suppressed, then 1.
struct QelH264EncCabac
{
    uint16_t range;
    uint16_t low;
    uint32_t bitsOutstanding;
    uint32_t leadingBitCount;
};

// The encoder's slice: the codec core's record (first, so that a pointer to
// either is a pointer to both) and the buffers only the encoder uses. The
// core record already holds the prediction (predY, predU as Cb, predV as Cr),
// the residual prediction (resPredY/U/V), the coefficients (coefEncY: four
// 8x8 blocks of rows of 8; coefEncU/V: four 4x4 blocks each) and the coded
// block patterns (cbpLuma bits 0-3; cbpChroma 0 none, 1 DC only, 2 AC).
struct QelH264EncSlice
{
    QelSlice core;
    alignas(16) int16_t dcCb[4]; // block sums, then the 2x2 transform, then levels
    alignas(16) int16_t dcCr[4];
    alignas(16) int16_t dqDcCb[4]; // dequantised DC after the inverse 2x2 transform
    alignas(16) int16_t dqDcCr[4];
    // Intra coding. Predictions stay in the core's intra work areas
    // (predI4x4, predI16x16, predIntraU/V) and levels in coefEncY/U/V.
    alignas(16) int16_t intraDcY[16];   // Intra16x16 DC, raster order: sums, transform, levels
    alignas(16) int16_t dqDcY[16];      // dequantised Intra16x16 DC, raster order
    alignas(16) int16_t intraResY[256]; // decoded luma residue of the 4x4 search, pitch 16
    alignas(16) int16_t resBufCb[64];   // decoded chroma residue, pitch 8
    alignas(16) int16_t resBufCr[64];
    uint8_t intraBlkFlags[16]; // availability bits each 4x4 block was predicted with
    // Motion estimation of the macroblock being coded.
    QelMECtx me;
    // The slice loop: the thread's region, the size limit of a slice NAL
    // unit, what the region's slices took so far and the picture's sums.
    uint32_t maxSliceSize;
    uint32_t firstMbInRegion;
    uint32_t lastMbInRegion;
    // The region's first macroblock its thread left unfiltered for after
    // every region is coded; past the region when none.
    uint32_t unfilteredFrom;
    uint32_t numMbsEncoded;
    uint32_t residualBits;
    uint32_t qpSum;
    uint32_t regionBytes;  // every NAL unit of the region this frame
    uint32_t lastNalBytes; // the region's latest NAL unit
    int64_t startTime;     // monotonic, when the region was dispatched
    int64_t elapsed;       // what the region took
    uint8_t deblockMode;   // the filter mode of the current slice: 0, 2 or 3
    uint8_t prevQp;        // QP_prev of mb_qp_delta
    uint8_t skipPicture;
    // Enhancement layers: a re-searched vector of the current macroblock
    // left its inherited value.
    uint8_t mvRefined;
    QelH264EncCabac cabac; // with the core's context table
};

// Per-macroblock motion and background record.
struct QelH264EncMbMeInfo
{
    uint32_t zeroMvSad;
    uint32_t predSad;
    uint32_t hmeSad[16];    // luma4x4BlkIdx order
    const QelMv* predMvRef; // NULL: zero motion
    uint32_t mvEdgeMask;
    uint8_t bkgFlags; // bits 0-2 all set: background; bit 3 survives clean-up
    // bkgFlags as they stood when every image thread had set its band's:
    // the clean-up reads other threads' bands from here.
    uint8_t bkgFlagsAtBarrier;
    int16_t bkgAge;
    int32_t bkgFrames;
};

struct QelH264EncSLyrData
{
    QelAllocator* allocator;
    QelAlignedAllocator* alignedAllocator; // the encoder's, for pictures
    uint8_t nalRefIdc;
    uint8_t nalUnitType;
    uint8_t isI;
    uint8_t isLowestLyr;
    uint8_t dependencyId;
    uint8_t qualityId;
    uint8_t temporalId;
    // NAL header fields of the current picture: temporal_id as written
    // (0, 2 or 3), apart from the temporal layer index above.
    uint8_t idrFlag;
    uint8_t noInterLayerPredFlag;
    uint8_t nalTemporalId;
    QelH264Sps* sps;
    QelH264EncPps* pps;
    QelRC* rc;
    QelFrameList* frameList;
    QelRefPicCtrl refListState;
    int32_t inputMode; // 0 encoder input, 2 own picture, 3 the lower layer's
    QelImage* input;
    QelImage* lpfImage;
    QelImage* filteredInput;
    QelImage* reconPic;
    QelImage* resReconImg;
    QelImage* ilIntraImgCur;
    QelImage* ilIntraImg;
    QelMb* mb;
    QelH264EncMbMeInfo* mbMeInfo;
    QelH264EncSlice* sliceList; // numThreads entries
    uint32_t fps;
    uint32_t tMode;
    uint32_t width;
    uint32_t height;
    uint16_t mbWidth;
    uint16_t mbHeight;
    uint32_t numMbs;
    uint16_t frameNum;
    uint32_t frameCounter;
    uint32_t rcMethod;
    uint32_t targetRate;
    uint8_t qp;
    uint8_t initQp;
    uint8_t initQpCopy;
    uint32_t meAccuracy;
    uint32_t searchRangeX;
    uint32_t searchRangeY;
    uint32_t nonSqrBlkMode;
    uint8_t earlyExit;
    uint8_t earlySkip;
    uint8_t searchBg;
    uint8_t me8x8;
    uint8_t me4x4;
    uint8_t coeffZero;
    uint32_t transform8x8Mode;
    uint32_t iSkipMode;
    uint32_t iCodingMode;
    // constrained_intra_pred_flag of the picture parameter set in use.
    uint8_t constrainedIntraPred;
    uint8_t markAllRef;
    int32_t frameType; // 0 regular, 1 forced TL0, 2 second reference, 3 IDR
    uint16_t idrPicId;
    uint8_t interLayerDeblockIdc;
    int8_t interLayerAlphaOffset;
    int8_t interLayerBetaOffset;
    uint8_t dqId;
    uint8_t refDqId;
    uint8_t tl0FrameIdx;
    uint16_t effectiveIdrPicId;
    uint8_t tl0SinceConversion;
    uint8_t reconstruct;
    int32_t sMode;
    uint8_t multiRef;
    uint8_t subjective1On;
    int32_t subjective1DeltaQp;
    int32_t subjective1Param;
    uint32_t bkgRefreshQpStep;
    uint32_t bkgRefreshMinQp;
    uint8_t bkgFlatCleanup;
    uint8_t dblkOffsetOn;
    uint8_t* availMask;
    uint8_t* availWork;
    uint8_t* codedMap;
    QelH264EncSLyrData* lowerLyr;
    QelH264EncSLyrData* upperLyr;
    QelResampleIntraFn intraUpsampleFn;
    int16_t* mvMinX;
    int16_t* mvMaxX;
    int16_t* mvMinY;
    int16_t* mvMaxY;
    int16_t* intMinX;
    int16_t* intMaxX;
    int16_t* intMinY;
    int16_t* intMaxY;
    QelResamplingInfo resamplingInfo;
    QelImage* dsInput;
    uint32_t meMethod; // 0 full, 1 diamond, 2 hierarchical
    uint8_t hmeBuilt;
    QelMEHme* hme;
    uint32_t hmeSparseX;
    uint32_t hmeSparseY;
    uint32_t hmeRangeX;
    uint32_t hmeRangeY;
    uint32_t hmeNumLyrs;
    uint8_t sliceNalCount;
    uint32_t pktOverhead;
    uint8_t* refreshPending;
    uint32_t iMbRefreshPeriod;
    uint32_t iMbRefreshPos;
    uint8_t iMbWalkRefresh;
    uint8_t* refreshMap;
    uint32_t nominalRate;
    uint32_t maxRate;
    uint8_t afrLow;
    uint8_t bkgRefreshActive;
    uint8_t sceneChange;
};

// ---- construction ----------------------------------------------------------------------------
// The caller has set the layer's size, temporal mode, SPS, hierarchical-ME
// settings and its lowerLyr / upperLyr links. Builds the pictures, the
// per-macroblock arrays and the frame list; NULL with nothing left built.
QelH264EncSLyrData* QelH264EncSLyrDataConstruct(QelH264EncSLyrData* sqLyrData, uint32_t maxFrameNum,
                                                QelAlignedAllocator* allocator);
// Frees what construction built; NULL is accepted.
void QelH264EncSLyrDataDestruct(QelH264EncSLyrData* sqLyrData);
// Input mode 2: a picture of the layer's (macroblock-aligned) size.
bool QelH264EncSLyrDataOwnInputImageConstruct(QelH264EncSLyrData* sqLyrData);
void QelH264EncSLyrDataOwnInputImageDestruct(QelH264EncSLyrData* sqLyrData);
// The lowest layer's chain of half-size input pictures.
bool QelH264EncSLyrDataDsInputImageConstruct(QelH264EncSLyrData* sqLyrData);
void QelH264EncSLyrDataDsInputImageDestruct(QelH264EncSLyrData* sqLyrData);
bool QelH264EncSLyrDataHmeConstruct(QelH264EncSLyrData* sqLyrData);
void QelH264EncSLyrDataHmeDestruct(QelH264EncSLyrData* sqLyrData);
// The intra walk-refresh period actually used for a layer of numMbs
// macroblocks: 0 stays 0; otherwise the first period from `period` up whose
// step (numMbs mod period) lets the walk visit every macroblock, 617 past 616.
uint32_t QelH264EncSLyrDataSetIMbRefreshPeriod_(uint32_t numMbs, uint32_t period);
