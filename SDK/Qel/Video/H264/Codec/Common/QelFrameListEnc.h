#pragma once
// The encoder's reference structure on a layer's store: fixed picture roles
// per temporal mode (two alternating layer-0 pictures, one picture each for
// the higher layers, three long-term pictures in rotation in mode 4), the
// picture for the next frame, RefPicList0 with the modification and marking
// commands that make any H.264 decoder form the same list and marking, the
// storing of a coded picture, and the half-size picture chains of the
// hierarchical motion search. One layer's coding thread is the only user.
//
// Frame types: 0 a regular frame of the pattern, 1 and 2 long-term reference
// frames (mode 4; 1 moves to the other long-term index, 2 keeps it), 3 IDR.
// `topLayerIsRef`: frames of the highest layer are kept as references.
// `secondRef`: P frames of mode 4 may use two references.
//
// RefPicList0 with commands, for modes 2 to 4, is QelFrameListBuild_ (see
// QelFrameList.h) with the frame position in place of CurrPicNum.
#include "QelFrameList.h"

// Chooses RefPicList0 of the next frame without writing commands: modes 0
// and 1 the initial list; 2 to 4 by role and `position` (the value of
// QelFrameListGetTLyr_). 2 for a mode above 4.
QelH264Status QelFrameListBuildEnc_(QelFrameList* list, bool olderLongTerm, bool secondRef,
                                    uint32_t position);
// The pattern state as construction leaves it.
void QelFrameListResetFrameIdx(QelFrameList* list);
// Position of the next frame in the temporal pattern.
uint32_t QelFrameListGetTLyr_(const QelFrameList* list, uint32_t frameType);
// The picture the next frame is reconstructed into, its role taken from the
// pattern; writes the frame's marking into `ctrl`. NULL in modes 0 and 1
// when every picture is held by the store.
QelImage* QelFrameListGetNewImageEnc(QelFrameList* list, QelRefPicCtrl* ctrl, uint32_t position,
                                     uint32_t frameNum, uint8_t isRef, uint32_t frameType,
                                     bool topLayerIsRef);
// Stores a coded reference picture and advances the pattern's toggles.
QelH264Status QelAddFrameToDPBEnc(QelFrameList* list, QelImage* image);
// For every picture but the last, `levels` pictures of half the previous
// size (padded, with half-sample planes), linked by hmeDown / hmeUp.
// 3 after freeing every chain when a picture cannot be made.
QelH264Status QelHmeRefFramesAllocate_(QelFrameList* list, uint32_t levels,
                                       QelAlignedAllocator* allocator);
// Frees every chain (before the store is destructed).
void QelHmeRefFramesDeAllocate_(QelFrameList* list);

// Modes 2 to 4 of QelFrameListBuild_.
QelH264Status QelFrameListBuildWithCommands_(QelFrameList* list, QelRefPicCtrl* ctrl,
                                             QelImage* current, uint32_t position,
                                             bool olderLongTerm, bool secondRef,
                                             bool topLayerIsRef);
