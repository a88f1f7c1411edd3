#pragma once
// The decoded picture buffer of one layer: it owns the layer's pictures,
// keeps the short-term and long-term reference lists with their marking
// state, builds RefPicList0 for each P or EP slice, hands out the picture the
// next frame goes into and stores it afterwards. The encoder uses the same
// record with fixed picture roles per temporal mode. No lock of its own: one
// layer's thread changes it between pictures.
#include <cstdint>

#include "QelImage.h"
#include "SDK/Qel/Video/H264/Common/QelH264Status.h"

constexpr uint32_t QEL_FRAME_LIST_MAX_REFS = 17;
// The decoder grows a store one picture at a time up to this many.
constexpr uint32_t QEL_FRAME_LIST_MAX_IMAGES = 21;

struct QelFrameList
{
    QelImage** images;
    QelImage* nonRefImage; // the last picture, without half-sample planes
    uint32_t curIdx;
    uint32_t numImages;
    QelImage* shortTermList[QEL_FRAME_LIST_MAX_REFS]; // oldest first
    QelImage* longTermList[QEL_FRAME_LIST_MAX_REFS];
    uint32_t numShortTerm;
    uint32_t numLongTerm;
    int32_t maxLongTermFrameIdx;
    uint32_t numRefFrames;
    QelImage* refPicList0[QEL_FRAME_LIST_MAX_REFS];
    QelImage* refPicList1[QEL_FRAME_LIST_MAX_REFS]; // always empty
    uint32_t numRefIdxL0;
    uint32_t numRefIdxL1;
    uint32_t tMode; // 0..4; the decoder uses 0
    uint32_t frameCnt;
    QelImage* tl0Pics[2];
    uint32_t tl0Toggle;
    QelImage* ltrPics[3];
    uint32_t ltrIdx;
    QelImage* tl1Pic;
    QelImage* tl2Pic;
    uint32_t maxFrameNum;
    QelAlignedAllocator* allocator;
    uint32_t prevRefFrameNum;
    QelImage* dsrSavedImage; // kept intact for delayed SR decoding
};

// Reference list modification and marking values of one slice header.
// Command lists end at the first 3 (modification) or 0 (marking).
struct QelRefPicCtrl
{
    uint8_t num_ref_idx_l0_active_minus1;
    uint8_t ref_pic_list_modification_flag_l0;
    uint8_t modification_of_pic_nums_idc[16];
    uint16_t abs_diff_pic_num_minus1[16];
    uint8_t long_term_pic_num_mod[16];
    uint8_t no_output_of_prior_pics_flag;
    uint8_t long_term_reference_flag;
    uint8_t adaptive_ref_pic_marking_mode_flag;
    uint8_t memory_management_control_operation[16];
    uint16_t difference_of_pic_nums_minus1[16];
    uint8_t long_term_pic_num[16];
    uint8_t long_term_frame_idx[16];
    uint8_t max_long_term_frame_idx_plus1[16];
    uint8_t adaptive_ref_base_pic_marking_mode_flag;
    uint8_t memory_management_base_control_operation[16];
    uint16_t difference_of_base_pic_nums_minus1[16];
    uint8_t long_term_base_pic_num[16];
};

// Reference frames per temporal mode {1, 1, 2, 3, 4}; 2 above 4.
uint32_t QelConvertTLayerModeToNumRefFrames(uint32_t tMode);

// The caller sets tMode (below 5) and maxFrameNum first. numRefFrames + 3
// padded pictures, all but the last with half-sample planes when asked.
// NULL with nothing left allocated on failure.
QelFrameList* QelFrameListConstruct(QelFrameList* list, uint32_t numRefFrames, uint32_t width,
                                    uint32_t height, bool halfPel, QelAlignedAllocator* allocator);
// The decoder's store: tMode 0, no half-sample planes, and each picture's
// samples cleared when the store first hands it out (a new picture or a
// frame_num gap) rather than here: streams seldom need every picture.
QelFrameList* QelFrameListConstructDec(QelFrameList* list, uint32_t numRefFrames, uint32_t width,
                                       uint32_t height, QelAlignedAllocator* allocator);
void QelFrameListDestruct(QelFrameList* list);
// 0, or 15 when no free picture is left for a non-existing frame.
QelH264Status QelFrameListProcessGapInFrameNum_(QelFrameList* list, QelImage* current,
                                                uint8_t* inserted);
void QelSlidingWindow(QelFrameList* list);
void QelFrameListBuildInitialList_(QelFrameList* list, bool baseRepresentation);
// RefPicList0 of a P or EP slice. Modes 0 and 1 (the decoder): 15 when a
// modification names a missing picture or the list is empty or starts with a
// non-existing frame; the current picture is then reset. Modes 2 to 4 (the
// encoder, see QelFrameListEnc.h): currPicNum is the frame position; the list
// follows the pattern and its commands are written into `ctrl`; 0.
QelH264Status QelFrameListBuild_(QelFrameList* list, QelRefPicCtrl* ctrl, QelImage* current,
                                 uint32_t currPicNum, bool olderLongTerm, bool drAccessUnit,
                                 bool gapsAllowed, bool secondRef, bool topLayerIsRef,
                                 bool baseRepresentation);
// Empties the lists and frees every picture except `keep` (may be NULL).
void QelFrameListReset(QelFrameList* list, QelImage* keep);
// A free picture with unshared planes, growing the store up to 21 pictures;
// else the first picture the store does not hold; else NULL.
QelImage* QelFrameListGetNewImageDec(QelFrameList* list, uint32_t frameNum, uint8_t isRef,
                                     uint8_t storesBase, uint8_t outputFlag);
// The same, but a picture never cleared is handed out with clearPending
// set: the caller clears it (QelImageClearPending, or in pieces with
// QelImageClearMbRows) before any of its samples are read.
QelImage* QelFrameListGetNewImageDecUncleared(QelFrameList* list, uint32_t frameNum, uint8_t isRef,
                                              uint8_t storesBase, uint8_t outputFlag);
// Marks and stores a decoded picture. 15 when a command 3 finds no picture
// or the store ends above numRefFrames; a store left above numRefFrames is
// brought back by the sliding window before the next picture is stored.
QelH264Status QelAddFrameToDPBDec(QelFrameList* list, const QelRefPicCtrl* ctrl, QelImage* current,
                                  bool updatePrevRefFrameNum, bool saveForDsr,
                                  bool baseRepresentation);
void QelMarkAsLongTerm_(QelFrameList* list, QelImage* image, bool baseRepresentation,
                        uint32_t longTermFrameIdx);
bool QelFrameListCheckBufferForImage(const QelFrameList* list, const QelImage* image);
QelH264Status QelFrameListDSRBuildListForDSR(QelFrameList* list, uint32_t unused1,
                                             uint32_t unused2);
QelH264Status QelFrameListDSRMarkSavedSRUnused(QelFrameList* list);
void QelImageSetFrameCroppingForEntireImageBuffers_(QelFrameList* list, uint32_t top,
                                                    uint32_t bottom, uint32_t left, uint32_t right);
