#pragma once
// What the encoder writes into the bitstream: its picture parameter sets, the
// parameter-set and SEI getters, the slice headers, the prefix NAL unit, the
// slice trailing bits and the CAVLC macroblock layer.
//
// Every writer works on a bounded QelBitstream: a write past the buffer's end
// is dropped and marks the stream overrun, so nothing ever lands beyond the
// caller's buffer; the getters then answer 11 ("Data buffer size too small")
// and leave the buffer's length alone. Writers return the bits written, the
// 32-bit start code included when Annex B framing is asked for.
#include <cstdint>

#include "QelH264Encoder.h"

// One picture parameter set; fields one byte each.
struct QelH264EncPps
{
    uint8_t pic_parameter_set_id;
    uint8_t seq_parameter_set_id;
    uint8_t entropy_coding_mode_flag;
    uint8_t bottom_field_pic_order_in_frame_present_flag;
    uint8_t num_slice_groups_minus1;
    uint8_t num_ref_idx_l0_default_active_minus1;
    uint8_t num_ref_idx_l1_default_active_minus1;
    int8_t pic_init_qp_minus26;
    int8_t chroma_qp_index_offset;
    uint8_t deblocking_filter_control_present_flag;
    uint8_t constrained_intra_pred_flag;
    uint8_t redundant_pic_cnt_present_flag;
    uint8_t transform_8x8_mode_flag;
    uint8_t pic_scaling_matrix_present_flag;
    int8_t second_chroma_qp_index_offset;
    uint8_t weighted_bipred_idc;
    uint8_t weighted_pred_flag;
};

// ---- parameter sets and SEI ---------------------------------------------------------------

void QelInitPps(QelH264EncPps* pps, uint8_t ppsId, uint8_t spsId, uint8_t entropyCodingModeFlag,
                uint8_t initQp, uint8_t constrainedIntraPredFlag);
// The PPS NAL unit (nal_ref_idc 3, type 8) with emulation prevention.
uint32_t QelPutPpsByteStreamNal(QelBitstream* bs, const QelH264EncPps* pps, bool annexB);

// The SPS of a layer as the encoder announces it: QelInitSps with the
// profile (100 with the 8x8 transform, 77 with CABAC, else 66; 83 above the
// first layer), the level from the size, the frame rate and the entropy
// coder, the reference count of the temporal mode (+2 when every frame is a
// reference), gaps allowed from temporal mode 2 on, and a VUI carrying only
// the sample aspect ratio when it is not 1:1.
void QelH264EncInitSps_(QelH264Sps* sps, uint8_t sqLyr, uint32_t width, uint32_t height,
                        uint32_t fps, uint32_t tMode, bool allRef, bool cabac, bool transform8x8,
                        uint16_t sarWidth, uint16_t sarHeight);

QelH264Status QelH264EncoderGetSeqParamSet(QelH264Encoder* encoder, uint32_t sqLyr,
                                           QelDataBuffer* dataBuffer);
QelH264Status QelH264EncoderGetPicParamSets(QelH264Encoder* encoder, uint32_t sqLyr,
                                            QelDataBuffer* dataBuffers, uint32_t* numPps);
// Payload types 5 (the codec-version user data) and 24 (scalability
// information); 49 for any other type.
QelH264Status QelH264EncoderGetSei_(QelH264Encoder* encoder, uint32_t payloadType,
                                    QelDataBuffer* dataBuffer);
// The codec-version text "<version>:<a.b.c.d>" (no terminating zero counted).
uint32_t QelH264EncCodecVersionText_(const QelH264Encoder* encoder, char* text, uint32_t size);

// ---- slice headers and prefix NAL unit ----------------------------------------------------

// The alpha/beta deblocking offset of a slice QP when the layer asks for it.
extern const int8_t tblDblkBOffset[52];

void QelInitSliceHeader(QelH264EncSLyrData* sqLyrData, QelSlice* sh);
uint32_t QelPutPrefixNalUnit(QelBitstream* bs, const QelH264EncSLyrData* sqLyrData, bool annexB);
QelH264Status QelH264EncoderGetPrefixNalUnit(QelH264Encoder* encoder, QelDataBuffer* dataBuffer);
uint32_t QelPutSliceHeaderAvc(const QelH264EncSLyrData* sqLyrData, QelSlice* slice, bool annexB);
uint32_t QelPutSliceHeaderSvc(const QelH264EncSLyrData* sqLyrData, QelSlice* slice, bool annexB);
// rbsp_trailing_bits for CAVLC; for CABAC (the coder's flush already wrote
// the stop bit) alignment and one cabac_zero_word, written 00 00 03 so that
// the NAL unit never ends in a zero byte.
uint32_t QelPutSliceTrailingBits(QelBitstream* bs, bool cabac);

// ---- CAVLC ---------------------------------------------------------------------------------

// Writes one 4x4 (endIdx 15) or chroma DC (endIdx 3) block. coeffs: the
// block's levels in raster order with rows `stride` apart; interleave8x8
// takes every fourth position of the 8x8 zig-zag from blk4x4 instead.
uint32_t QelPutResidualBlockCavlc(QelBitstream* bs, const int16_t* coeffs, uint32_t stride,
                                  uint32_t startIdx, uint32_t endIdx, uint32_t nCClass,
                                  uint8_t* totalCoeffOut, bool interleave8x8, uint32_t blk4x4);

// Per-4x4-block availability bytes of the current macroblock (bit 3 left,
// bit 2 above) and the neighbouring coefficient counts the nC rule reads.
struct QelEncCavlcNeighbors
{
    uint8_t avail[24];
    uint8_t countA[24]; // count of the left neighbour block (valid with bit 3)
    uint8_t countB[24]; // count of the upper neighbour block (valid with bit 2)
};
// Fills the neighbour bytes of macroblock mbAddr from the layer's records
// (kept apart from the decoder's motion-cache function of a similar role).
void QelEncInitNeighborMbCavlc_(const QelMb* mbs, uint32_t mbAddr, uint8_t availability,
                                uint32_t widthInMbs, QelEncCavlcNeighbors* nb);

// What a macroblock without mb_qp_delta (skipped, or nothing coded) leaves
// in its record: QP_prev and its chroma QP, no delta, the 4x4 transform and
// no coefficients for deblocking.
void QelEncMbWithoutQpDelta_(const QelH264EncSLyrData* lyr, const QelH264EncSlice* slice,
                             QelMb* mb);

// Writes the macroblock's syntax; see the source for the skip-run rule. The
// snapshot is the stream as it stood before anything of this macroblock
// that must go with it.
uint32_t QelPutMbDataCavlc(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice,
                           const QelEncCavlcNeighbors* nb, uint32_t mbAddr, uint32_t* residualBits,
                           QelBitstream* snapshot, uint16_t* mbSkipRun);

// ---- CABAC ---------------------------------------------------------------------------------

void QelEncCabacInit_(QelH264EncCabac* cabac);
// One decision on a context.
void QelPutBac_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* context, uint32_t bin);
// The terminating bin (end_of_slice_flag), with its renormalisation.
void QelPutBacLast_(QelH264EncCabac* cabac, QelBitstream* bs, uint32_t bin);
// The flush after a terminating 1: the last bits, the stop bit and zero bits
// up to the byte boundary.
void QelEncCabacEnd_(QelH264EncCabac* cabac, QelBitstream* bs);
// Bits the slice holds so far, the pending ones and the next renormalisation
// counted: differences of two readings estimate what lies between them.
uint64_t QelEncCabacBits_(const QelH264EncCabac* cabac, const QelBitstream* bs);

// The element writers; ctx is the element's first context.
void QelPutAeMbTypeI_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                      uint32_t ctxIncMbTypeBin0, uint32_t mbType);
void QelPutAeMbTypeP_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t mbType);
void QelPutAeSubMbType_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                        uint32_t subMbType);
// The four luma bins from the neighbour conditions of 8x8 blocks 0 and 2
// (left) and 0 and 1 (above): 1 where the neighbour has no coded luma.
void QelPutAeCbpLuma_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t condA0,
                      uint32_t condA2, uint32_t condB0, uint32_t condB1, uint32_t cbpLuma);
void QelPutAeCbpChroma_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t inc0,
                        uint32_t inc1, uint32_t cbpChroma);
void QelPutAeMbQpDelta_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                        uint32_t ctxIncQpDeltaBin0, int32_t mbQpDelta);
void QelPutAeRemIntra4x4PredMode_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                                  uint32_t mode);
void QelPutAeChromaPredMode_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                             uint32_t ctxIncChromaPredModeBin0, uint32_t chromaPredMode);
void QelPutAeRefIdx_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx,
                     uint32_t ctxIncRefIdxBin0, uint32_t refIdx);
void QelPutAeMvd_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* ctx, uint32_t ctxIncMvdBin0,
                  int32_t mvd);

// One residual block over scan positions startIdx..endIdx (3: chroma DC,
// 15: 4x4, 63: an 8x8 block, which has no coded_block_flag; cbf may then be
// NULL). coeffs: raster order, rows `stride` apart. Returns the block's
// coded_block_flag; the count of non-zero levels goes to *numCoeffOut.
uint32_t QelPutResidualBlockCabac_(QelH264EncCabac* cabac, QelBitstream* bs, QelCtxVar* cbf,
                                   uint32_t cbfCtxIdxInc, QelCtxVar* sig, QelCtxVar* last,
                                   QelCtxVar* abs, const int16_t* coeffs, uint32_t stride,
                                   uint32_t startIdx, uint32_t endIdx, uint8_t* numCoeffOut);

// The macroblock's syntax in a CABAC slice: mb_skip_flag in P slices, then
// what QelPutMbDataCavlc writes, arithmetic coded. The caller has run
// QelSliceInit and QelInitNeighborMbCabac. Returns the estimated bits of the
// macroblock; *residualBits those of its residual blocks.
uint32_t QelPutMbDataCabac(QelH264EncSLyrData* sqLyrData, QelH264EncSlice* slice, uint32_t mbAddr,
                           uint32_t* residualBits);
