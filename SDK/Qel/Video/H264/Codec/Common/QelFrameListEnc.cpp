// The encoder's reference structure: picture roles per temporal mode, the
// list of the next frame with the commands a standard decoder needs to form
// it, the marking of long-term and IDR frames, storing, and the HME chains.
#include "QelFrameListEnc.h"

#include <cstdint>
#include <cstring>

#include "SDK/Qel/Os/QelAssert.h"

namespace
{

QelImage* NewestTl0(const QelFrameList* fl)
{
    return fl->tl0Pics[fl->tl0Toggle];
}

QelImage* OlderTl0(const QelFrameList* fl)
{
    return fl->tl0Pics[1 - fl->tl0Toggle];
}

QelImage* CurrentLtr(const QelFrameList* fl)
{
    return fl->ltrPics[fl->ltrIdx];
}

bool HeldLongTerm(const QelImage* image)
{
    return image->isUsed && image->isLongTerm;
}

// The long-term picture held besides the current one: the previous one of
// the rotation, unless a long-term frame that kept its index (type 2) has
// replaced it; then the one before. A command can only name a long-term
// entry, so neither a replaced picture nor the one being coded (`coded`)
// may be chosen.
QelImage* PreviousLtr(const QelFrameList* fl, const QelImage* coded)
{
    QelImage* previous = fl->ltrPics[(fl->ltrIdx + 2) % 3];
    QelImage* before = fl->ltrPics[(fl->ltrIdx + 1) % 3];
    auto usable = [coded](const QelImage* image) { return image != coded && HeldLongTerm(image); };
    return !usable(previous) && usable(before) ? before : previous;
}

// The picture of the next long-term frame: the next one of the rotation,
// unless that is still held (a type 2 frame replaced the previous one
// instead); then the free one. Never a picture a command may still name.
QelImage* NextLtr(const QelFrameList* fl)
{
    QelImage* next = fl->ltrPics[(fl->ltrIdx + 1) % 3];
    return HeldLongTerm(next) ? fl->ltrPics[(fl->ltrIdx + 2) % 3] : next;
}

// Mode 4 frames that predict from the long-term pictures: the long-term
// frame itself and the first frames of the pattern after it.
bool PredictsFromLongTerm(uint32_t tFrameIdx)
{
    return tFrameIdx == 0 || tFrameIdx == 1 || tFrameIdx == 2 || tFrameIdx == 4;
}

// The modification commands of one slice; none when `ctrl` is NULL.
struct Commands
{
    QelRefPicCtrl* ctrl;
    uint32_t n;

    void ShortTerm(uint16_t absDiffPicNumMinus1)
    {
        if (ctrl == nullptr)
            return;
        ctrl->modification_of_pic_nums_idc[n] = 0;
        ctrl->abs_diff_pic_num_minus1[n] = absDiffPicNumMinus1;
        ++n;
    }
    void LongTerm(const QelImage* image)
    {
        if (ctrl == nullptr)
            return;
        ctrl->modification_of_pic_nums_idc[n] = 2;
        ctrl->long_term_pic_num_mod[n] = uint8_t(image->longTermFrameIdx);
        ++n;
    }
};

void SetList(QelFrameList* fl, QelImage* first, QelImage* second)
{
    memset(fl->refPicList0, 0, sizeof(fl->refPicList0));
    memset(fl->refPicList1, 0, sizeof(fl->refPicList1));
    fl->refPicList0[0] = first;
    fl->refPicList0[1] = second;
    fl->numRefIdxL0 = second != nullptr ? 2 : 1;
    fl->numRefIdxL1 = 0;
}

// The short-term command of a new layer-0 or layer-1 frame: the newest
// layer-0 picture lies 4 pictures back when every frame is kept (2 when only
// layers 0 and 1 are), or 2 back for a layer-1 frame when every frame is kept.
void LayerCommands(uint32_t index, bool topLayerIsRef, Commands* commands)
{
    if (index % 4 == 0)
        commands->ShortTerm(topLayerIsRef ? 3 : 1);
    else if (index % 4 == 2 && topLayerIsRef)
        commands->ShortTerm(1);
}

// RefPicList0 of modes 2 to 4, by `index` (the frame position, or in mode 4
// the current picture's tFrameIdx), writing commands through `commands`;
// `coded` is the picture being coded into (NULL when not chosen yet).
void Choose(QelFrameList* fl, const QelImage* coded, uint32_t index, bool olderLongTerm,
            bool secondRef, bool topLayerIsRef, Commands* commands)
{
    if (fl->tMode == 2)
    {
        SetList(fl, NewestTl0(fl), nullptr);
        return;
    }
    if (fl->tMode == 3)
    {
        if (index % 4 == 3)
        {
            SetList(fl, fl->tl1Pic, nullptr);
            return;
        }
        SetList(fl, NewestTl0(fl), nullptr);
        LayerCommands(index, topLayerIsRef, commands);
        return;
    }
    QelImage* second = nullptr;
    if (PredictsFromLongTerm(index))
    {
        QelImage* first = CurrentLtr(fl);
        if (index == 0 && olderLongTerm)
        {
            first = PreviousLtr(fl, coded);
            // The text is the one crash reports quote.
            if (!first->isUsed)
                QelDoAssert_("fl->longTermList[1]->isUsed", __func__, __FILE__, __LINE__);
        }
        commands->LongTerm(first);
        if (secondRef && !(index == 0 && olderLongTerm) && fl->numLongTerm >= 2)
        {
            second = PreviousLtr(fl, coded);
            commands->LongTerm(second);
        }
        SetList(fl, first, second);
        return;
    }
    QelImage* first = index % 4 == 3 ? fl->tl1Pic : NewestTl0(fl);
    if (index % 4 != 3)
        LayerCommands(index, topLayerIsRef, commands);
    if (secondRef && fl->numLongTerm >= 1)
    {
        second = CurrentLtr(fl);
        // Entry 0 must be placed by a command before entry 1 can be.
        if (commands->n == 0)
            commands->ShortTerm(0);
        commands->LongTerm(second);
    }
    SetList(fl, first, second);
}

// Layer pictures of modes 3 and 4: the highest layer at odd counts (kept
// only when every frame is), layer 1 at 2 mod 4, the older layer-0 picture
// at 0 mod 4.
QelImage* LayerPicture(QelFrameList* fl, bool topLayerIsRef)
{
    QelImage* image;
    uint8_t isRef = 1;
    if (fl->frameCnt % 2 == 1)
    {
        image = fl->tl2Pic;
        isRef = topLayerIsRef ? 1 : 0;
    }
    else if (fl->frameCnt % 4 == 2)
        image = fl->tl1Pic;
    else
        image = OlderTl0(fl);
    image->isRefPic = image->isUsed = isRef;
    image->tFrameIdx = fl->frameCnt;
    return image;
}

// How far back (in frame numbers) the oldest of `count` short-term frames
// lies from the frame about to be coded. Every reference frame takes the next
// frame number, so the distance is `count` plus one for each long-term frame
// stored since that frame. The newest long-term frame lies as many
// references back as the pattern has kept since it (its counter does not
// wrap); the rotation's other pictures still carry the numbers of the
// long-term frames before it (a picture unused since the pattern restarted
// carries none, see QelFrameListResetFrameIdx).
uint32_t OldestShortTermDistance(const QelFrameList* fl, uint32_t count, bool topLayerIsRef)
{
    const QelImage* current = CurrentLtr(fl);
    // Kept frames since the newest long-term frame: every one, or the layer-0
    // and layer-1 frames (even positions).
    const uint32_t since = topLayerIsRef ? fl->frameCnt - 1 : (fl->frameCnt - 1) / 2;
    uint32_t distances[3];
    for (int k = 0; k < 3; ++k)
    {
        const QelImage* ltr = fl->ltrPics[k];
        const uint32_t older =
            (current->frame_num + fl->maxFrameNum - ltr->frame_num % fl->maxFrameNum) %
            fl->maxFrameNum;
        if (ltr == current)
            distances[k] = since + 1;
        else if (ltr->isRefPic && older != 0)
            distances[k] = since + 1 + older;
        else
            distances[k] = UINT32_MAX;
    }
    uint32_t back = count;
    for (;;)
    {
        uint32_t longTerm = 0;
        for (uint32_t distance : distances)
            if (distance <= back)
                ++longTerm;
        if (count + longTerm == back)
            return back;
        back = count + longTerm;
    }
}

// The decoder lets the oldest short-term frame go when it stores the frame
// whose marking names it; this store does the same at once (the long-term
// frame does not predict from it).
void DropOldestShortTerm(QelFrameList* fl)
{
    QelImage* oldest = fl->shortTermList[0];
    memmove(fl->shortTermList, fl->shortTermList + 1, (fl->numShortTerm - 1) * sizeof(QelImage*));
    fl->shortTermList[--fl->numShortTerm] = nullptr;
    if (!QelFrameListCheckBufferForImage(fl, oldest))
        QelImageReset(oldest);
}

// Mode 4's long-term and IDR frames: the next picture of the rotation, with
// the marking that keeps the decoder's store equal to ours.
QelImage* LongTermPicture(QelFrameList* fl, QelRefPicCtrl* ctrl, uint32_t frameType,
                          bool topLayerIsRef)
{
    QelImage* image = NextLtr(fl);
    // A full short-term list gives up its oldest frame, in both
    // representations, so that the long-term frame fits. It lies 5 (or 3)
    // frame numbers back unless long-term frames were stored since: the
    // command names the frame itself (a fixed distance would name a
    // long-term frame then, and the decoder's store would end over-full).
    const uint32_t full = topLayerIsRef ? 5 : 3;
    const bool drop = frameType != 3 && fl->numShortTerm == full;
    const uint32_t back = drop ? OldestShortTermDistance(fl, full, topLayerIsRef) : 0;
    image->isRefPic = image->isUsed = image->isLongTerm = 1;
    image->tFrameIdx = 0;
    fl->frameCnt = 1;
    if (frameType == 3)
    {
        ctrl->long_term_reference_flag = 1;
        image->longTermFrameIdx = 0;
        return image;
    }
    const uint32_t index = (CurrentLtr(fl)->longTermFrameIdx + (frameType == 1 ? 1 : 0)) % 2;
    image->longTermFrameIdx = index;
    ctrl->adaptive_ref_pic_marking_mode_flag = 1;
    ctrl->memory_management_control_operation[0] = 4;
    ctrl->max_long_term_frame_idx_plus1[0] = 2;
    ctrl->memory_management_control_operation[1] = 6;
    ctrl->long_term_frame_idx[1] = uint8_t(index);
    uint32_t n = 2;
    if (drop)
    {
        const uint16_t difference = uint16_t(back - 1);
        ctrl->memory_management_control_operation[n] = 1;
        ctrl->difference_of_pic_nums_minus1[n] = difference;
        ++n;
        ctrl->adaptive_ref_base_pic_marking_mode_flag = 1;
        ctrl->memory_management_base_control_operation[0] = 1;
        ctrl->difference_of_base_pic_nums_minus1[0] = difference;
        ctrl->memory_management_base_control_operation[1] = 0;
        DropOldestShortTerm(fl);
    }
    ctrl->memory_management_control_operation[n] = 0;
    return image;
}

QelAllocator* Records(QelAlignedAllocator* allocator)
{
    return QelAlignedAllocatorGetBase(allocator);
}

// Frees the chain below `image`, from its end upward.
void FreeChain(QelImage* image)
{
    QelImage* last = image;
    while (last->hmeDown != nullptr)
        last = last->hmeDown;
    while (last != image)
    {
        QelImage* up = last->hmeUp;
        QelAlignedAllocator* allocator = last->allocator;
        QelImageDestruct(last);
        QelAllocatorDeallocate(Records(allocator), last, sizeof(QelImage));
        up->hmeDown = nullptr;
        last = up;
    }
}

} // namespace

QelH264Status QelFrameListBuildWithCommands_(QelFrameList* fl, QelRefPicCtrl* ctrl,
                                             QelImage* current, uint32_t position,
                                             bool olderLongTerm, bool secondRef, bool topLayerIsRef)
{
    Commands commands{ctrl, 0};
    const uint32_t index = fl->tMode == 4 ? current->tFrameIdx : position;
    Choose(fl, current, index, olderLongTerm, secondRef, topLayerIsRef, &commands);
    ctrl->modification_of_pic_nums_idc[commands.n] = 3;
    ctrl->ref_pic_list_modification_flag_l0 = commands.n > 0 ? 1 : 0;
    ctrl->num_ref_idx_l0_active_minus1 = uint8_t(fl->numRefIdxL0 - 1);
    return QEL_H264_STATUS_Success;
}

QelH264Status QelFrameListBuildEnc_(QelFrameList* fl, bool olderLongTerm, bool secondRef,
                                    uint32_t position)
{
    if (fl->tMode > 4)
        return QEL_H264_STATUS_GeneralError;
    if (fl->tMode < 2)
    {
        QelFrameListBuildInitialList_(fl, false);
        return QEL_H264_STATUS_Success;
    }
    Commands none{nullptr, 0};
    Choose(fl, nullptr, position, olderLongTerm, secondRef, false, &none);
    return QEL_H264_STATUS_Success;
}

void QelFrameListResetFrameIdx(QelFrameList* fl)
{
    // The rotation's pictures hold no long-term frame of the new pattern
    // (except one the store still holds: a reset may keep a picture).
    for (QelImage* ltr : fl->ltrPics)
        if (ltr != nullptr && !ltr->isUsed)
            ltr->isRefPic = 0;
    fl->tl0Pics[0]->tFrameIdx = 4;
    fl->tl0Pics[1]->tFrameIdx = 8;
    fl->tl0Toggle = 1;
    fl->ltrIdx = 2;
    fl->maxLongTermFrameIdx = 1;
    fl->frameCnt = 0;
}

uint32_t QelFrameListGetTLyr_(const QelFrameList* fl, uint32_t frameType)
{
    if (fl->tMode < 2 || frameType == 1 || frameType == 3)
        return 0;
    return fl->tMode == 2 ? fl->frameCnt % 2 : fl->frameCnt % 4;
}

QelImage* QelFrameListGetNewImageEnc(QelFrameList* fl, QelRefPicCtrl* ctrl, uint32_t position,
                                     uint32_t frameNum, uint8_t isRef, uint32_t frameType,
                                     bool topLayerIsRef)
{
    (void)position;
    QEL_ASSERT(fl->tMode < 5);
    ctrl->no_output_of_prior_pics_flag = 0;
    ctrl->long_term_reference_flag = 0;
    ctrl->adaptive_ref_pic_marking_mode_flag = 0;
    ctrl->adaptive_ref_base_pic_marking_mode_flag = 0;
    QelImage* image = nullptr;
    const bool restart = frameType == 1 || frameType == 3;
    switch (fl->tMode)
    {
    case 0:
    case 1:
        if (isRef)
        {
            for (uint32_t i = 0; i < fl->numImages && image == nullptr; ++i)
                if (!fl->images[i]->isUsed)
                    image = fl->images[i];
        }
        else
            image = fl->nonRefImage;
        if (image == nullptr)
            return nullptr;
        image->isRefPic = isRef;
        image->tFrameIdx = 0;
        QelImageReset(image);
        break;
    case 2:
        if (restart)
            fl->frameCnt = 0;
        if (fl->frameCnt % 2 == 1)
        {
            image = fl->tl1Pic;
            image->tFrameIdx = 1;
            image->isRefPic = 0;
        }
        else
        {
            image = OlderTl0(fl);
            image->tFrameIdx = 0;
            image->isRefPic = 1;
        }
        fl->frameCnt = (fl->frameCnt + 1) % 8;
        break;
    case 3:
        if (restart)
            fl->frameCnt = 0;
        image = LayerPicture(fl, topLayerIsRef);
        fl->frameCnt = (fl->frameCnt + 1) % 4;
        break;
    default:
        if (frameType == 0)
        {
            image = LayerPicture(fl, topLayerIsRef);
            image->isLongTerm = 0;
            ++fl->frameCnt;
        }
        else
            image = LongTermPicture(fl, ctrl, frameType, topLayerIsRef);
        break;
    }
    image->frame_num = frameNum;
    image->isNonExisting = 0;
    image->halfPelReady = 0;
    return image;
}

QelH264Status QelAddFrameToDPBEnc(QelFrameList* fl, QelImage* image)
{
    for (QelImage* level = image->hmeDown; level != nullptr; level = level->hmeDown)
        level->hmeReady = 0;
    QEL_ASSERT(fl->numShortTerm + fl->numLongTerm <= fl->numRefFrames);
    const bool layer0 = image->tFrameIdx % 4 == 0;
    if (fl->tMode == 2 || (fl->tMode >= 3 && layer0))
        fl->tl0Toggle ^= 1;
    // The stored long-term picture becomes the current one (the next of the
    // rotation, see NextLtr).
    if (fl->tMode == 4 && image->tFrameIdx == 0)
    {
        uint32_t k = (fl->ltrIdx + 1) % 3;
        if (fl->ltrPics[(fl->ltrIdx + 2) % 3] == image)
            k = (fl->ltrIdx + 2) % 3;
        fl->ltrIdx = k;
    }
    image->isUsed = 1;
    image->isNonExisting = 0;
    // Marked as a reference, so that the initial list of modes 0 and 1
    // finds it.
    image->isRef = 1;
    if (image->isLongTerm)
    {
        uint32_t i = 0;
        while (i < fl->numLongTerm &&
               fl->longTermList[i]->longTermFrameIdx != image->longTermFrameIdx)
            ++i;
        if (i == fl->numLongTerm)
            fl->longTermList[fl->numLongTerm++] = image;
        else if (fl->longTermList[i] != image)
        {
            fl->longTermList[i]->isUsed = 0;
            fl->longTermList[i]->isLongTerm = 0;
            fl->longTermList[i] = image;
        }
    }
    else
        fl->shortTermList[fl->numShortTerm++] = image;
    fl->prevRefFrameNum = image->frame_num;
    if (fl->numShortTerm + fl->numLongTerm > fl->numRefFrames)
        QelSlidingWindow(fl);
    return QEL_H264_STATUS_Success;
}

QelH264Status QelHmeRefFramesAllocate_(QelFrameList* fl, uint32_t levels,
                                       QelAlignedAllocator* allocator)
{
    if (fl->numImages < 2)
        return QEL_H264_STATUS_Success;
    for (uint32_t i = 0; i + 1 < fl->numImages; ++i)
    {
        QelImage* up = fl->images[i];
        for (uint32_t l = 0; l < levels; ++l)
        {
            auto* image =
                static_cast<QelImage*>(QelAllocatorAllocate(Records(allocator), sizeof(QelImage)));
            if (image == nullptr ||
                QelImageConstruct(image, up->width / 2, up->height / 2, 1, 1, allocator) == nullptr)
            {
                if (image != nullptr)
                    QelAllocatorDeallocate(Records(allocator), image, sizeof(QelImage));
                QelHmeRefFramesDeAllocate_(fl);
                return QEL_H264_STATUS_MemoryAllocationError;
            }
            up->hmeDown = image;
            image->hmeUp = up;
            up = image;
        }
    }
    return QEL_H264_STATUS_Success;
}

void QelHmeRefFramesDeAllocate_(QelFrameList* fl)
{
    for (uint32_t i = 0; i < fl->numImages; ++i)
        if (fl->images[i] != nullptr)
            FreeChain(fl->images[i]);
}
