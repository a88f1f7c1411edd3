// The reference picture store: construction with the encoder's picture
// roles, frame_num gaps, the sliding window, RefPicList0 with its
// modification, adaptive marking with base representations, the decoder's
// picture hand-out with growth, and the picture saved for delayed SR
// decoding.
#include "QelFrameList.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "QelFrameListEnc.h"
#include "QelH264CodecCommon.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// Picture records and the pointer arrays come from the base allocator beneath the aligned one, so
// they must be returned through this same function, while the pictures themselves are built with
// the aligned allocator.
QelAllocator* Records(const QelFrameList* list)
{
    return QelAlignedAllocatorGetBase(list->allocator);
}

// The picture must be destructed while its record is still allocated, since the record holds what
// the destructor needs.
void FreeImage(QelFrameList* list, QelImage* image)
{
    QelImageDestruct(image);
    QelAllocatorDeallocate(Records(list), image, sizeof(QelImage));
}

// Closes the hole by shifting the later entries down, so the order of storing survives and index 0
// stays the oldest. Needs i < *count: on an empty list the byte count would wrap around. With 3
// entries and i = 0, two pointers move and slot 2 becomes null.
void RemoveAt(QelImage** entries, uint32_t* count, uint32_t i)
{
    memmove(entries + i, entries + i + 1, (*count - i - 1) * sizeof(QelImage*));
    --*count;
    entries[*count] = nullptr;
}

// A picture carries two independent markings, one for its base representation and one for the full
// picture; `base` selects which one is asked about.
bool IsMarked(const QelImage* image, bool base)
{
    return base ? image->isBaseRef : image->isRef;
}

// Compares pointers, not picture numbers, so two pictures that share a frame_num are told apart.
bool Listed(const QelFrameList* list, const QelImage* image)
{
    for (uint32_t i = 0; i < list->numShortTerm; ++i)
        if (list->shortTermList[i] == image)
            return true;
    for (uint32_t i = 0; i < list->numLongTerm; ++i)
        if (list->longTermList[i] == image)
            return true;
    return false;
}

// A picture whose list entry was removed becomes free only when no other
// entry refers to it: a picture can stand in both lists (its base
// representation short-term, the picture long-term, say), and a free picture
// is handed out and decoded into while the other entry still references it.
void Release(const QelFrameList* list, QelImage* image)
{
    if (!Listed(list, image))
        QelImageReset(image);
}

// Takes away one marking of a picture whose list entry was removed: the
// saved DSR picture keeps its state; a picture that another entry still
// refers to loses only this entry's marking; any other picture becomes free.
// (The markings alone can disagree with the lists after damaged streams, so
// the lists decide: no picture is freed while listed, none kept unlisted.)
void Unmark(const QelFrameList* list, QelImage* image, bool base)
{
    if (image == list->dsrSavedImage)
        return;
    if (!Listed(list, image))
        QelImageReset(image);
    else if (base)
        image->isBaseRef = 0;
    else
        image->isRef = 0;
}

// The entry has to leave the list before Unmark runs: Unmark asks Listed whether the picture is
// still referenced, and an entry not yet removed would answer for itself and keep the picture from
// being freed.
void UnmarkEntry(QelFrameList* list, QelImage** entries, uint32_t* count, uint32_t i, bool base)
{
    QelImage* image = entries[i];
    RemoveAt(entries, count, i);
    Unmark(list, image, base);
}

// The lists hold 17 entries: an append to a full list first drops the
// oldest entry, so that no stream (a parameter set announcing more than 16
// reference frames, say) can write past them.
void Append(QelFrameList* list, QelImage** entries, uint32_t* count, QelImage* image)
{
    // The dropped entry loses its base marking if that is the one marking it has, otherwise its
    // full marking. Afterwards the count is 16, so the write below lands in the last slot.
    if (*count == QEL_FRAME_LIST_MAX_REFS)
        UnmarkEntry(list, entries, count, 0, entries[0]->isBaseRef && !entries[0]->isRef);
    entries[(*count)++] = image;
}

// Storing the base representation and then the full picture of one record adds two neighbouring
// entries with the same pointer, which QelSlidingWindow recognises and takes apart one at a time.
void StoreShortTerm(QelFrameList* list, QelImage* image, bool base)
{
    image->isUsed = 1;
    image->isLongTerm = 0;
    if (base)
        image->isBaseRef = 1;
    else
        image->isRef = 1;
    Append(list, list->shortTermList, &list->numShortTerm, image);
}

// Brings a picture number into 0 to maxFrameNum - 1. The remainder keeps the sign of its dividend,
// so negative results need the addition: with maxFrameNum 16, -3 stays -3 after the remainder and
// becomes 13. maxFrameNum must not be zero.
uint32_t Wrap(const QelFrameList* list, int64_t picNum)
{
    const int64_t max = list->maxFrameNum;
    picNum %= max;
    return uint32_t(picNum < 0 ? picNum + max : picNum);
}

// Searches from the oldest entry and returns the first index where both number and marking agree,
// or -1. The number alone would not do, since base and full entries of one picture share it.
int FindShortTerm(const QelFrameList* list, uint32_t frameNum, bool base)
{
    for (uint32_t i = 0; i < list->numShortTerm; ++i)
        if (list->shortTermList[i]->frame_num == frameNum && IsMarked(list->shortTermList[i], base))
            return int(i);
    return -1;
}

// Works as FindShortTerm does, but on the long-term index: a base and a full entry may hold the
// same index and differ in their marking.
int FindLongTerm(const QelFrameList* list, uint32_t index, bool base)
{
    for (uint32_t i = 0; i < list->numLongTerm; ++i)
        if (list->longTermList[i]->longTermFrameIdx == index &&
            IsMarked(list->longTermList[i], base))
            return int(i);
    return -1;
}

// A picture's base representation is gone: entries of the same picture
// number no longer point at it.
void ForgetBase(QelImage** entries, uint32_t count, bool longTerm, uint32_t number)
{
    for (uint32_t i = 0; i < count; ++i)
        if ((longTerm ? entries[i]->longTermFrameIdx : entries[i]->frame_num) == number)
            entries[i]->refBasePic = nullptr;
}

// Empties one list; its pictures (except `keep`) are released.
void ResetAll(const QelFrameList* list, QelImage** entries, uint32_t* count, const QelImage* keep)
{
    // The entries are copied out and the list is emptied before anything is released, because
    // Release keeps a picture that is still listed. A picture that also stands in the other list
    // therefore survives until that list is emptied too. `keep` loses its entry but not its state.
    QelImage* removed[QEL_FRAME_LIST_MAX_REFS];
    const uint32_t n = *count;
    memcpy(removed, entries, n * sizeof(QelImage*));
    memset(entries, 0, sizeof(QelImage*) * QEL_FRAME_LIST_MAX_REFS);
    *count = 0;
    for (uint32_t i = 0; i < n; ++i)
        if (removed[i] != keep)
            Release(list, removed[i]);
}

// Roles go to fixed positions in the image array, so the array must be complete. In mode 4 with 4
// reference frames there are 7 images: 0 and 1 for tl0Pics, 2 to 4 for ltrPics, 5 for tl1Pic and 6
// for tl2Pic. Modes 0 and 1 leave the roles null.
void AssignRoles(QelFrameList* list)
{
    QelImage** images = list->images;
    // This is the same picture that ConstructStore records as nonRefImage, so in modes 2 to 4 it
    // has a second role.
    QelImage* last = images[list->numImages - 1];
    if (list->tMode < 2)
        return;
    list->tl0Pics[0] = images[0];
    list->tl0Pics[1] = images[1];
    list->tl0Toggle = 1;
    if (list->tMode == 2)
    {
        list->tl1Pic = last;
        last->tFrameIdx = 1;
        return;
    }
    if (list->tMode == 3)
    {
        list->tl1Pic = images[2];
        images[2]->tFrameIdx = 1;
        list->tl2Pic = last;
        last->tFrameIdx = 2;
        return;
    }
    images[0]->tFrameIdx = 4;
    images[1]->tFrameIdx = 8;
    for (int i = 0; i < 3; ++i)
        list->ltrPics[i] = images[2 + i];
    list->tl1Pic = images[5];
    images[5]->tFrameIdx = 1;
    list->tl2Pic = last;
    last->tFrameIdx = 2;
    list->ltrIdx = 2;
    list->maxLongTermFrameIdx = 1;
}

// Inserts `image` at position i of the list of n entries and removes the
// first later entry that `same` matches; the length stays n.
template <typename Same>
void InsertAndDeduplicate(QelFrameList* list, uint32_t i, QelImage* image, Same same)
{
    // The work happens in a copy with room for one entry more. Inserting C at 0 into A B C gives C
    // A B C, and removing the later C leaves C A B. Positions at or past the list's length are
    // ignored.
    const uint32_t n = list->numRefIdxL0;
    if (i >= n)
        return;
    QelImage* entries[QEL_FRAME_LIST_MAX_REFS + 1];
    memcpy(entries, list->refPicList0, n * sizeof(QelImage*));
    memmove(entries + i + 1, entries + i, (n - i) * sizeof(QelImage*));
    entries[i] = image;
    // The search starts behind the inserted entry so that it cannot match itself. If nothing
    // matches, the entry at position n is not copied back and so falls off the end.
    for (uint32_t k = i + 1; k <= n; ++k)
        if (same(entries[k]))
        {
            memmove(entries + k, entries + k + 1, (n - k) * sizeof(QelImage*));
            break;
        }
    memcpy(list->refPicList0, entries, n * sizeof(QelImage*));
}

// Shared exit for a list that cannot be built: the current picture is given back before the status
// is returned, so the caller must not go on decoding into it.
QelH264Status Failed(QelImage* current)
{
    QelImageReset(current);
    return QEL_H264_STATUS_MissingReferenceFrame;
}

// Keeps the first reference of the last list intact for delayed SR decoding.
// A picture saved before and no longer listed would otherwise stay held for
// good: it is freed.
void SaveForDsr(QelFrameList* list)
{
    // The new picture is recorded before the old one is examined, so saving the same picture twice
    // does not free it. An empty reference list stores null here and lets the earlier picture go.
    QelImage* previous = list->dsrSavedImage;
    list->dsrSavedImage = list->refPicList0[0];
    if (previous != nullptr && previous != list->dsrSavedImage && !Listed(list, previous))
        QelImageReset(previous);
}

// Marking command 3: the short-term picture becomes long-term.
void MoveToLongTerm(QelFrameList* list, QelImage* image, bool base, uint32_t index)
{
    // The index is written before the search, so a picture already listed with this marking finds
    // itself and gets no second entry.
    image->isLongTerm = 1;
    image->longTermFrameIdx = index;
    const int existing = FindLongTerm(list, index, base);
    if (existing >= 0 && list->longTermList[existing] != image)
    {
        QelImage* replaced = list->longTermList[existing];
        // The slot is overwritten first, so that Unmark finds the replaced picture listed only if
        // another entry refers to it.
        list->longTermList[existing] = image;
        Unmark(list, replaced, base);
    }
    else if (existing < 0)
        Append(list, list->longTermList, &list->numLongTerm, image);
    // The marking is set after the search. A record whose base marking was just moved is therefore
    // not found when its full marking follows, and receives a second entry of its own.
    if (base)
        image->isBaseRef = 1;
    else
        image->isRef = 1;
}

} // namespace

// Gives the least number of reference frames a mode can work with; ConstructStore refuses modes 2
// to 4 with fewer. Values above 4 yield 2.
uint32_t QelConvertTLayerModeToNumRefFrames(uint32_t tMode)
{
    static constexpr uint32_t kRefs[5] = {1, 1, 2, 3, 4};
    return tMode < 5 ? kRefs[tMode] : 2;
}

namespace
{

// Builds the store in memory the caller provides. tMode and maxFrameNum are read here but not set,
// so they must be filled in beforehand. If an allocation fails, whatever was built is freed again
// and null is returned; the memory of `fl` itself stays with the caller.
QelFrameList* ConstructStore(QelFrameList* fl, uint32_t numRefFrames, uint32_t width,
                             uint32_t height, bool halfPel, bool clearLater,
                             QelAlignedAllocator* allocator)
{
    // The check's text is the one the crash reports quote.
    // clang-format off
    QEL_ASSERT(fl->tMode<5);
    // clang-format on
    // The roles of modes 2-4 need the mode's pictures.
    if (fl->tMode >= 2 && numRefFrames < QelConvertTLayerModeToNumRefFrames(fl->tMode))
        return nullptr;
    fl->allocator = allocator;
    // The store owns three pictures more than it may keep as references: 4 reference frames give 7
    // pictures, with indices 0 to 6.
    fl->numImages = numRefFrames + 3;
    const size_t arrayBytes = sizeof(QelImage*) * fl->numImages;
    fl->images = static_cast<QelImage**>(QelAllocatorAllocate(Records(fl), arrayBytes));
    if (fl->images == nullptr)
        return nullptr;
    // Null slots let QelFrameListDestruct clean up a store whose construction stopped partway.
    memset(fl->images, 0, arrayBytes);
    fl->curIdx = fl->numShortTerm = fl->numLongTerm = 0;
    fl->maxLongTermFrameIdx = 0;
    fl->frameCnt = 0;
    fl->dsrSavedImage = nullptr;
    fl->numRefIdxL0 = fl->numRefIdxL1 = 0;
    fl->numRefFrames = numRefFrames;
    memset(fl->shortTermList, 0, sizeof(fl->shortTermList));
    memset(fl->longTermList, 0, sizeof(fl->longTermList));
    memset(fl->refPicList0, 0, sizeof(fl->refPicList0));
    memset(fl->refPicList1, 0, sizeof(fl->refPicList1));
    memset(fl->tl0Pics, 0, sizeof(fl->tl0Pics));
    memset(fl->ltrPics, 0, sizeof(fl->ltrPics));
    fl->tl1Pic = fl->tl2Pic = nullptr;
    fl->tl0Toggle = fl->ltrIdx = 0;
    for (uint32_t i = 0; i < fl->numImages; ++i)
    {
        auto* record = static_cast<QelImage*>(QelAllocatorAllocate(Records(fl), sizeof(QelImage)));
        // The last picture becomes nonRefImage and gets no half-pel planes even when the others
        // do.
        const bool withHalfPel = halfPel && i + 1 != fl->numImages;
        QelImage* built = nullptr;
        if (record != nullptr)
            built = clearLater
                        ? QelImageConstructClearLater(record, width, height, allocator)
                        : QelImageConstruct(record, width, height, withHalfPel, 1, allocator);
        // The failed record is not in the array yet, so it has to be freed here;
        // QelFrameListDestruct then takes care of the pictures built before it.
        if (built == nullptr)
        {
            if (record != nullptr)
                QelAllocatorDeallocate(Records(fl), record, sizeof(QelImage));
            QelFrameListDestruct(fl);
            return nullptr;
        }
        fl->images[i] = record;
    }
    fl->nonRefImage = fl->images[fl->numImages - 1];
    AssignRoles(fl);
    // Makes a first picture with frame_num 0 follow without a gap: with maxFrameNum 16 this is 15,
    // and (0 + 16 - 15 - 1) % 16 is 0.
    fl->prevRefFrameNum = fl->maxFrameNum - 1;
    return fl;
}

} // namespace

QelFrameList* QelFrameListConstruct(QelFrameList* fl, uint32_t numRefFrames, uint32_t width,
                                    uint32_t height, bool halfPel, QelAlignedAllocator* allocator)
{
    return ConstructStore(fl, numRefFrames, width, height, halfPel, false, allocator);
}

// The decoder's pictures have no half-pel planes and put off clearing their samples.
// QelFrameListGetNewImageDec and the gap filling settle that through QelImageClearPending before a
// picture is used.
QelFrameList* QelFrameListConstructDec(QelFrameList* fl, uint32_t numRefFrames, uint32_t width,
                                       uint32_t height, QelAlignedAllocator* allocator)
{
    return ConstructStore(fl, numRefFrames, width, height, false, true, allocator);
}

// Accepts null and partly built stores. Setting `images` to null at the end turns a second call
// into a no-op. The list record itself is not freed.
void QelFrameListDestruct(QelFrameList* list)
{
    if (list == nullptr || list->images == nullptr)
        return;
    for (uint32_t i = 0; i < list->numImages; ++i)
        if (list->images[i] != nullptr)
            FreeImage(list, list->images[i]);
    QelAllocatorDeallocate(Records(list), list->images, sizeof(QelImage*) * list->numImages);
    list->images = nullptr;
}

// Fills skipped frame numbers with placeholder references, so that the sliding window and the
// picture order advance as if those pictures had arrived. Pictures inserted before a failure stay
// in the store.
QelH264Status QelFrameListProcessGapInFrameNum_(QelFrameList* list, QelImage* current,
                                                uint8_t* inserted)
{
    // Counts the numbers skipped between the last reference and this picture, across the wrap.
    // With maxFrameNum 16, previous 14 and current 1 the result is 2, for the missing 15 and 0. A
    // repeated number counts as the largest gap, maxFrameNum - 1. The 64-bit sum cannot overflow.
    const uint32_t gap =
        uint32_t((uint64_t(current->frame_num) + list->maxFrameNum - list->prevRefFrameNum - 1) %
                 list->maxFrameNum);
    // A gap this long would push out all short-term pictures anyway, so they are dropped at once
    // without inserting placeholders. Long-term pictures stay.
    if (gap >= list->numRefFrames)
    {
        ResetAll(list, list->shortTermList, &list->numShortTerm, nullptr);
        list->prevRefFrameNum = current->frame_num;
        return QEL_H264_STATUS_Success;
    }
    if (inserted != nullptr)
        *inserted = 0;
    // The loop advances prevRefFrameNum, so the starting number is kept apart; otherwise the
    // numbering below would count each step twice.
    const uint32_t before = list->prevRefFrameNum;
    for (uint32_t i = 0; i < gap; ++i)
    {
        QelImage* image = nullptr;
        // The current picture may not be marked used yet, since marking happens when it is stored.
        // Without the second test it could be taken as a placeholder for another frame.
        for (uint32_t k = 0; k < list->numImages && image == nullptr; ++k)
            if (!list->images[k]->isUsed && list->images[k] != current)
                image = list->images[k];
        if (image == nullptr)
            return QEL_H264_STATUS_MissingReferenceFrame;
        // Never decoded into, but referenced: defined samples all the same.
        QelImageClearPending(image);
        // isNonExisting lets QelFrameListBuild_ refuse such a picture as the first reference,
        // although it takes part in the sliding window like a real one.
        image->isRefPic = image->isUsed = image->isRef = image->isNonExisting = 1;
        image->isLongTerm = image->isBaseRef = 0;
        image->tFrameIdx = 0;
        image->frame_num = uint32_t((uint64_t(before) + i + 1) % list->maxFrameNum);
        Append(list, list->shortTermList, &list->numShortTerm, image);
        // Running the window after each insertion keeps the store within its limit and can free a
        // picture for the next round of the loop.
        QelSlidingWindow(list);
        list->prevRefFrameNum = image->frame_num;
        if (inserted != nullptr)
            *inserted = 1;
    }
    return QEL_H264_STATUS_Success;
}

// Works in two steps: long-term pictures above the permitted index go first, then the oldest
// entries until the store fits numRefFrames. Short-term entries are used up before a long-term one
// is touched.
void QelSlidingWindow(QelFrameList* list)
{
    for (uint32_t i = 0; i < list->numLongTerm;)
    {
        // The limit is compared as unsigned, so at -1 it becomes the largest value and this loop
        // removes nothing. Marking command 4, which can set -1, empties the long-term list itself.
        if (list->longTermList[i]->longTermFrameIdx > uint32_t(list->maxLongTermFrameIdx))
        {
            QelImage* image = list->longTermList[i];
            RemoveAt(list->longTermList, &list->numLongTerm, i);
            Release(list, image);
        }
        else
            ++i;
    }
    // Entries are counted, not pictures: a record listed for both its base and its full
    // representation uses two places. Each pass removes one entry, so the loop ends.
    while (list->numShortTerm + list->numLongTerm > list->numRefFrames)
    {
        if (list->numShortTerm > 0)
        {
            QelImage* oldest = list->shortTermList[0];
            // Must be read before the removal shifts the list. Two equal neighbours mean that only
            // the base marking goes now and the full picture remains a reference.
            const bool alsoNext = list->numShortTerm > 1 && list->shortTermList[1] == oldest;
            RemoveAt(list->shortTermList, &list->numShortTerm, 0);
            // The picture saved for delayed SR decoding leaves the list but keeps its samples and
            // state; the loop then checks the count again.
            if (oldest == list->dsrSavedImage)
                continue;
            if (alsoNext)
                oldest->isBaseRef = 0;
            else
                Release(list, oldest);
        }
        else
        {
            QelImage* image = list->longTermList[0];
            RemoveAt(list->longTermList, &list->numLongTerm, 0);
            Release(list, image);
        }
    }
}

// Short-term pictures come newest first, by order of storing, then long-term ones by rising index.
// Short-term A, B, C and long-term indices 1 and 0 give C, B, A, then index 0, then index 1.
void QelFrameListBuildInitialList_(QelFrameList* list, bool baseRepresentation)
{
    auto qualifies = [baseRepresentation](const QelImage* image)
    {
        // When predicting from base representations, a full picture without a separate base stands
        // in for it. ForgetBase relies on this when it clears refBasePic.
        if (baseRepresentation)
            return image->isBaseRef || (image->isRef && image->refBasePic == nullptr);
        return image->isRef != 0;
    };
    memset(list->refPicList0, 0, sizeof(list->refPicList0));
    memset(list->refPicList1, 0, sizeof(list->refPicList1));
    uint32_t n = 0;
    for (uint32_t i = list->numShortTerm; i-- > 0 && n < QEL_FRAME_LIST_MAX_REFS;)
        if (qualifies(list->shortTermList[i]))
            list->refPicList0[n++] = list->shortTermList[i];
    // The signed comparison matters: a limit of -1 leaves the loop without a single pass and the
    // list without long-term pictures.
    for (int32_t index = 0; index <= list->maxLongTermFrameIdx; ++index)
        for (uint32_t i = 0; i < list->numLongTerm && n < QEL_FRAME_LIST_MAX_REFS; ++i)
            if (list->longTermList[i]->longTermFrameIdx == uint32_t(index) &&
                qualifies(list->longTermList[i]))
                list->refPicList0[n++] = list->longTermList[i];
    list->numRefIdxL0 = n;
    list->numRefIdxL1 = 0;
}

// Prepares RefPicList0 for a slice: gap handling, then the initial order, then the slice's
// modifications. `current` is reset when the list cannot be built. The gap step must come first
// because it changes which short-term pictures exist.
QelH264Status QelFrameListBuild_(QelFrameList* list, QelRefPicCtrl* ctrl, QelImage* current,
                                 uint32_t currPicNum, bool olderLongTerm, bool drAccessUnit,
                                 bool gapsAllowed, bool secondRef, bool topLayerIsRef,
                                 bool baseRepresentation)
{
    // The encoder's modes write the commands of their fixed structure.
    if (list->tMode >= 2)
        return QelFrameListBuildWithCommands_(list, ctrl, current, currPicNum, olderLongTerm,
                                              secondRef, topLayerIsRef);
    // When both flags are set, the gap is left as it is and no placeholders enter the store.
    if (!(drAccessUnit && gapsAllowed))
    {
        const QelH264Status status = QelFrameListProcessGapInFrameNum_(list, current, nullptr);
        if (status != QEL_H264_STATUS_Success)
            return status;
    }
    QelFrameListBuildInitialList_(list, baseRepresentation);
    if (ctrl->ref_pic_list_modification_flag_l0)
    {
        // Modifications work on the slice's active length: they may place a
        // picture (a weighted duplicate, say) beyond the initial entries.
        const uint32_t active = std::min<uint32_t>(ctrl->num_ref_idx_l0_active_minus1 + 1u,
                                                   QEL_FRAME_LIST_MAX_REFS - 1);
        // The added positions are null until a modification fills them: 2 initial entries and an
        // active length of 3 leave slot 2 empty. An empty list is not lengthened, so the check at
        // the end still catches it.
        if (list->numRefIdxL0 != 0 && list->numRefIdxL0 < active)
            list->numRefIdxL0 = active;
        // The prediction starts at the current picture number and moves on with each short-term
        // command, so the differences chain; long-term commands leave it unchanged.
        int64_t picNumPred = currPicNum;
        const int64_t max = list->maxFrameNum;
        // The command's index is also the position it fills, so command 0 decides the first
        // reference. The value 3 ends the commands early.
        for (uint32_t i = 0; i <= ctrl->num_ref_idx_l0_active_minus1 && i < 16; ++i)
        {
            const uint8_t idc = ctrl->modification_of_pic_nums_idc[i];
            if (idc == 3)
                break;
            if (idc == 0 || idc == 1)
            {
                // The stored difference is one less than the real one. With maxFrameNum 16, a
                // prediction of 2 and a stored 4 give 2 - 5 = -3, wrapped to 13; adding 3 to 14
                // gives 17, wrapped to 1.
                const int64_t diff = int64_t(ctrl->abs_diff_pic_num_minus1[i]) + 1;
                int64_t picNum = idc == 0 ? picNumPred - diff : picNumPred + diff;
                if (idc == 0 && picNum < 0)
                    picNum += max;
                if (idc == 1 && picNum >= max)
                    picNum -= max;
                int found = -1;
                for (uint32_t k = 0; k < list->numShortTerm && found < 0; ++k)
                    if (int64_t(list->shortTermList[k]->frame_num) == picNum &&
                        IsMarked(list->shortTermList[k], baseRepresentation))
                        found = int(k);
                // The missing picture's position receives the oldest short-term picture and the
                // length becomes the short-term count, but the build still fails.
                if (found < 0)
                {
                    if (list->numShortTerm > 0 && i < QEL_FRAME_LIST_MAX_REFS)
                        list->refPicList0[i] = list->shortTermList[0];
                    list->numRefIdxL0 = list->numShortTerm;
                    return Failed(current);
                }
                // The duplicate is recognised by number here; the null test is needed because a
                // lengthened list can have empty slots.
                InsertAndDeduplicate(list, i, list->shortTermList[found],
                                     [picNum](QelImage* e)
                                     { return e != nullptr && int64_t(e->frame_num) == picNum; });
                picNumPred = picNum;
            }
            else if (idc == 2)
            {
                // Long-term pictures are looked up by their index, and the duplicate is recognised
                // by pointer rather than by number.
                const int found =
                    FindLongTerm(list, ctrl->long_term_pic_num_mod[i], baseRepresentation);
                if (found < 0)
                    return Failed(current);
                QelImage* picture = list->longTermList[found];
                InsertAndDeduplicate(list, i, picture,
                                     [picture](QelImage* e) { return e == picture; });
            }
        }
    }
    // Success promises a real picture in position 0 and nothing about the later positions, which
    // can be null.
    if (list->numRefIdxL0 == 0 || list->refPicList0[0] == nullptr ||
        list->refPicList0[0]->isNonExisting)
        return Failed(current);
    return QEL_H264_STATUS_Success;
}

// Starts the store over. `keep` loses its list entries but not its state, so the caller has to
// store it again if it is to remain a reference.
void QelFrameListReset(QelFrameList* list, QelImage* keep)
{
    memset(list->refPicList0, 0, sizeof(list->refPicList0));
    memset(list->refPicList1, 0, sizeof(list->refPicList1));
    ResetAll(list, list->shortTermList, &list->numShortTerm, keep);
    ResetAll(list, list->longTermList, &list->numLongTerm, keep);
    list->numRefIdxL0 = list->numRefIdxL1 = 0;
    // Also reaches pictures that stand in neither list, such as one held just for delayed SR
    // decoding.
    for (uint32_t i = 0; i < list->numImages; ++i)
        if (list->images[i] != keep)
            QelImageReset(list->images[i]);
    list->dsrSavedImage = nullptr;
    if (list->tMode >= 2)
        QelFrameListResetFrameIdx(list);
}

namespace
{

// A new picture of picture 0's size whose plane views take picture 0's crop.
QelImage* Grow(QelFrameList* list)
{
    // Picture 0 serves as the pattern because cropping is applied to all pictures of the store
    // alike.
    QelImage* first = list->images[0];
    const uint32_t count = list->numImages + 1;
    auto** images =
        static_cast<QelImage**>(QelAllocatorAllocate(Records(list), sizeof(QelImage*) * count));
    // Everything that can fail happens before the store is changed, so after a failure the old
    // array and count remain valid.
    if (images == nullptr)
        return nullptr;
    auto* image = static_cast<QelImage*>(QelAllocatorAllocate(Records(list), sizeof(QelImage)));
    if (image == nullptr ||
        QelImageConstruct(image, first->width, first->height, 0, 1, list->allocator) == nullptr)
    {
        if (image != nullptr)
            QelAllocatorDeallocate(Records(list), image, sizeof(QelImage));
        QelAllocatorDeallocate(Records(list), images, sizeof(QelImage*) * count);
        return nullptr;
    }
    const QelPlane* from[3] = {&first->yuv.y, &first->yuv.u, &first->yuv.v};
    QelPlane* to[3] = {&image->yuv.y, &image->yuv.u, &image->yuv.v};
    for (int p = 0; p < 3; ++p)
    {
        // The distance from the start of the buffer to the first visible pixel is carried over,
        // not the pointer, since the new picture has its own buffer.
        to[p]->startPixel =
            QelPlaneGetBuffer(to[p]) + (from[p]->startPixel - QelPlaneGetBufferConst(from[p]));
        to[p]->impl->width = from[p]->impl->width;
        to[p]->impl->height = from[p]->impl->height;
    }
    // The array of pointers moves but the picture records do not, so the entries in the reference
    // lists and the saved picture stay valid.
    memcpy(images, list->images, sizeof(QelImage*) * list->numImages);
    images[list->numImages] = image;
    QelAllocatorDeallocate(Records(list), list->images, sizeof(QelImage*) * list->numImages);
    list->images = images;
    list->numImages = count;
    return image;
}

// Returns the first unused picture, or -1. With `exclusiveOnly`, an unused picture is passed over
// while QelImageIsExclusive denies it.
int FindFree(const QelFrameList* list, bool exclusiveOnly)
{
    for (uint32_t i = 0; i < list->numImages; ++i)
        if (!list->images[i]->isUsed && (!exclusiveOnly || QelImageIsExclusive(list->images[i])))
            return int(i);
    return -1;
}

} // namespace

// Use this form when parts of the picture may stay undecoded: the postponed clearing is done
// before the picture is returned.
QelImage* QelFrameListGetNewImageDec(QelFrameList* list, uint32_t frameNum, uint8_t isRef,
                                     uint8_t storesBase, uint8_t outputFlag)
{
    QelImage* image =
        QelFrameListGetNewImageDecUncleared(list, frameNum, isRef, storesBase, outputFlag);
    if (image != nullptr)
        QelImageClearPending(image);
    return image;
}

// Prefers a picture that is free and exclusive, grows the store if there is none, and falls back
// to any free picture. Returns null if even that fails. A postponed clearing is left to the
// caller.
QelImage* QelFrameListGetNewImageDecUncleared(QelFrameList* list, uint32_t frameNum, uint8_t isRef,
                                              uint8_t storesBase, uint8_t outputFlag)
{
    int index = FindFree(list, true);
    if (index < 0 && list->numImages < QEL_FRAME_LIST_MAX_IMAGES)
        Grow(list);
    // Searching again covers both outcomes of Grow: a new picture is found here, and after a
    // failure or at the size limit the wider search below takes over.
    index = FindFree(list, true);
    if (index < 0)
        index = FindFree(list, false);
    if (index < 0)
        return nullptr;
    QelImage* image = list->images[index];
    list->curIdx = uint32_t(index);
    image->isRefPic = isRef;
    image->frame_num = frameNum;
    image->tFrameIdx = 0;
    // The picture goes out unmarked. It becomes used when it is stored, so until then another call
    // can return the same one.
    QelImageReset(image);
    // A picture that stores its base representation points at itself, as one record serves both.
    image->refBasePic = storesBase ? image : nullptr;
    image->output_flag = outputFlag;
    return image;
}

// Marks the picture used first, because MoveToLongTerm assumes a stored picture and does not set
// that flag, while a current picture does not have it yet.
void QelMarkAsLongTerm_(QelFrameList* list, QelImage* image, bool baseRepresentation,
                        uint32_t longTermFrameIdx)
{
    image->isUsed = 1;
    MoveToLongTerm(list, image, baseRepresentation, longTermFrameIdx);
}

// Stores a decoded picture by one of three routes: its base representation, the adaptive commands,
// or the plain sliding window. When a picture has both representations, the base is stored first,
// which the long-term route checks for. Ending with more entries than numRefFrames is reported as
// a missing reference, with the picture already stored.
QelH264Status QelAddFrameToDPBDec(QelFrameList* list, const QelRefPicCtrl* ctrl, QelImage* current,
                                  bool updatePrevRefFrameNum, bool saveForDsr,
                                  bool baseRepresentation)
{
    // Adaptive marking in a received stream can leave more references than
    // the store allows (reported as 15 when it happened); the sliding window
    // brings the store back before anything else is stored.
    if (list->numShortTerm + list->numLongTerm > list->numRefFrames)
        QelSlidingWindow(list);
    // Signed and 64 bits wide, so that subtracting a difference can go below zero before Wrap
    // corrects it.
    const int64_t currPicNum = current->frame_num;
    if (baseRepresentation)
    {
        if (ctrl->adaptive_ref_base_pic_marking_mode_flag)
        {
            for (int k = 0; k < 16; ++k)
            {
                const uint8_t op = ctrl->memory_management_base_control_operation[k];
                if (op == 0)
                    break;
                if (op == 1)
                {
                    // With maxFrameNum 32, current number 1 and a stored difference of 3, this is
                    // 1 - 4 = -3, wrapped to 29. A number that is not found is skipped without an
                    // error.
                    const uint32_t picNumX =
                        Wrap(list, currPicNum -
                                       (int64_t(ctrl->difference_of_base_pic_nums_minus1[k]) + 1));
                    const int i = FindShortTerm(list, picNumX, true);
                    if (i < 0)
                        continue;
                    UnmarkEntry(list, list->shortTermList, &list->numShortTerm, uint32_t(i), true);
                    // The full picture of that number may still be listed; with its pointer
                    // cleared it can stand in for the lost base when the next list is built.
                    ForgetBase(list->shortTermList, list->numShortTerm, false, picNumX);
                }
                else if (op == 2)
                {
                    const uint32_t index = ctrl->long_term_base_pic_num[k];
                    const int i = FindLongTerm(list, index, true);
                    if (i < 0)
                        continue;
                    UnmarkEntry(list, list->longTermList, &list->numLongTerm, uint32_t(i), true);
                    ForgetBase(list->longTermList, list->numLongTerm, true, index);
                }
            }
        }
        else
            QelSlidingWindow(list);
        // Without adaptive commands the window runs on both sides of this step, as the new entry
        // can exceed the limit again. After adaptive commands it does not run, and the excess
        // shows in the returned status.
        StoreShortTerm(list, current, true);
        if (!ctrl->adaptive_ref_base_pic_marking_mode_flag)
            QelSlidingWindow(list);
    }
    else if (ctrl->adaptive_ref_pic_marking_mode_flag)
    {
        // Must come before the commands, since one of them may remove the first reference; once
        // saved, Unmark leaves it alone.
        if (saveForDsr)
            SaveForDsr(list);
        bool storedLongTerm = false;
        for (int k = 0; k < 16; ++k)
        {
            const uint8_t op = ctrl->memory_management_control_operation[k];
            if (op == 0)
                break;
            const uint32_t picNumX =
                Wrap(list, currPicNum - (int64_t(ctrl->difference_of_pic_nums_minus1[k]) + 1));
            switch (op)
            {
            case 1:
            {
                const int i = FindShortTerm(list, picNumX, false);
                if (i >= 0)
                    UnmarkEntry(list, list->shortTermList, &list->numShortTerm, uint32_t(i), false);
                break;
            }
            case 2:
            {
                const int i = FindLongTerm(list, ctrl->long_term_pic_num[k], false);
                if (i >= 0)
                    UnmarkEntry(list, list->longTermList, &list->numLongTerm, uint32_t(i), false);
                break;
            }
            // Collects all short-term entries of the number, then moves them to the long-term list
            // under one index. Unlike commands 1 and 2, a missing picture ends the call with an
            // error, before the current picture is stored.
            case 3:
            {
                QelImage* full = nullptr;
                QelImage* base = nullptr;
                for (uint32_t i = 0; i < list->numShortTerm;)
                {
                    QelImage* image = list->shortTermList[i];
                    if (image->frame_num != picNumX)
                    {
                        ++i;
                        continue;
                    }
                    // Each visit clears one marking. A record listed twice is taken as the full
                    // picture on the first visit and, with isRef now 0, as the base on the second.
                    const bool isFull = image->isRef != 0;
                    if (isFull)
                        image->isRef = 0;
                    else
                        image->isBaseRef = 0;
                    QelImage*& candidate = isFull ? full : base;
                    // The index is not advanced here, because the next entry has moved into this
                    // position.
                    RemoveAt(list->shortTermList, &list->numShortTerm, i);
                    // A damaged stream can carry two pictures of one number:
                    // the one not moved to long-term is let go.
                    if (candidate != nullptr && candidate != image)
                        Unmark(list, candidate, !isFull);
                    candidate = image;
                }
                if (full == nullptr && base == nullptr)
                    return QEL_H264_STATUS_MissingReferenceFrame;
                if (base != nullptr)
                    MoveToLongTerm(list, base, true, ctrl->long_term_frame_idx[k]);
                if (full != nullptr)
                    MoveToLongTerm(list, full, false, ctrl->long_term_frame_idx[k]);
                break;
            }
            case 4:
            {
                // The value is stored plus one: 2 allows indices 0 and 1, and 0 gives -1, which
                // allows none.
                list->maxLongTermFrameIdx = int32_t(ctrl->max_long_term_frame_idx_plus1[k]) - 1;
                for (uint32_t i = 0; i < list->numLongTerm;)
                {
                    QelImage* image = list->longTermList[i];
                    // The sign is tested before the cast; otherwise -1 would turn into the largest
                    // unsigned value and keep every long-term picture.
                    if (list->maxLongTermFrameIdx >= 0 &&
                        image->longTermFrameIdx <= uint32_t(list->maxLongTermFrameIdx))
                    {
                        ++i;
                        continue;
                    }
                    RemoveAt(list->longTermList, &list->numLongTerm, i);
                    if (image != list->dsrSavedImage)
                        Release(list, image);
                }
                break;
            }
            // Drops all references, including the one saved for delayed SR decoding, which the
            // other commands spare. The break leaves just the switch, so later commands still run.
            case 5:
                ResetAll(list, list->longTermList, &list->numLongTerm, nullptr);
                ResetAll(list, list->shortTermList, &list->numShortTerm, nullptr);
                if (list->dsrSavedImage != nullptr)
                    QelImageReset(list->dsrSavedImage);
                list->dsrSavedImage = nullptr;
                break;
            // Any other value makes the current picture long-term. The flag then keeps it from
            // being stored as short-term as well.
            default:
                QelMarkAsLongTerm_(list, current, false, ctrl->long_term_frame_idx[k]);
                storedLongTerm = true;
                break;
            }
        }
        if (!storedLongTerm)
            StoreShortTerm(list, current, false);
    }
    else
    {
        if (ctrl->long_term_reference_flag)
        {
            // An IDR picture kept as long-term: it starts the store over,
            // unless its base representation is already stored.
            if (list->numShortTerm + list->numLongTerm > 0 && current->refBasePic == nullptr)
                QelFrameListReset(list, current);
            // Index 0 together with a limit of 0 leaves one permitted index; the sliding window
            // below removes long-term pictures with a higher one.
            QelMarkAsLongTerm_(list, current, false, 0);
            list->maxLongTermFrameIdx = 0;
        }
        else
        {
            // Saving comes before storing and the window, either of which could free the first
            // reference.
            if (saveForDsr)
                SaveForDsr(list);
            StoreShortTerm(list, current, false);
        }
        QelSlidingWindow(list);
    }
    // The next gap is measured from this number, so the caller decides whether this picture
    // counts.
    if (updatePrevRefFrameNum)
        list->prevRefFrameNum = current->frame_num;
    return list->numShortTerm + list->numLongTerm > list->numRefFrames
               ? QEL_H264_STATUS_MissingReferenceFrame
               : QEL_H264_STATUS_Success;
}

bool QelFrameListCheckBufferForImage(const QelFrameList* list, const QelImage* image)
{
    for (uint32_t i = 0; i < list->numLongTerm; ++i)
        if (list->longTermList[i] == image)
            return true;
    for (uint32_t i = 0; i < list->numShortTerm; ++i)
        if (list->shortTermList[i] == image)
            return true;
    return false;
}

// Puts the saved picture in front of the list and leaves the other entries and the length alone.
// Nothing changes for a list of one entry or without a saved picture; a saved picture that is no
// longer in use is an error.
QelH264Status QelFrameListDSRBuildListForDSR(QelFrameList* list, uint32_t unused1, uint32_t unused2)
{
    (void)unused1;
    (void)unused2;
    if (list->numRefIdxL0 == 1 || list->dsrSavedImage == nullptr)
        return QEL_H264_STATUS_Success;
    if (!list->dsrSavedImage->isUsed)
        return QEL_H264_STATUS_GeneralError;
    list->refPicList0[0] = list->dsrSavedImage;
    return QEL_H264_STATUS_Success;
}

QelH264Status QelFrameListDSRMarkSavedSRUnused(QelFrameList* list)
{
    if (list == nullptr || list->dsrSavedImage == nullptr)
        return QEL_H264_STATUS_Success;
    QelImage* saved = list->dsrSavedImage;
    list->dsrSavedImage = nullptr;
    // Every entry of the saved picture goes (matched by identity, so that a
    // picture that reuses its number is left alone): a picture made free must
    // not stay listed, or it would be decoded into while still referenced.
    const bool base = saved->isBaseRef != 0;
    // The number and the markings are read before the reset at the end; which number applies
    // depends on the list the picture belonged to.
    const uint32_t number = saved->isLongTerm ? saved->longTermFrameIdx : saved->frame_num;
    // The pairs hold pointers to the list and its count, so the removals below change the store
    // itself.
    for (auto [entries, count] : {std::pair{list->shortTermList, &list->numShortTerm},
                                  std::pair{list->longTermList, &list->numLongTerm}})
    {
        for (uint32_t i = 0; i < *count;)
            if (entries[i] == saved)
                RemoveAt(entries, count, i);
            else
                ++i;
    }
    // Other entries with the same number may still refer to this base representation and must stop
    // doing so before it is reset.
    if (base)
    {
        QelImage** entries = saved->isLongTerm ? list->longTermList : list->shortTermList;
        ForgetBase(entries, saved->isLongTerm ? list->numLongTerm : list->numShortTerm,
                   saved->isLongTerm, number);
    }
    QelImageReset(saved);
    return QEL_H264_STATUS_Success;
}

// Cropping all pictures alike is what lets Grow copy the crop of picture 0 to a picture added
// later.
void QelImageSetFrameCroppingForEntireImageBuffers_(QelFrameList* list, uint32_t top,
                                                    uint32_t bottom, uint32_t left, uint32_t right)
{
    for (uint32_t i = 0; i < list->numImages; ++i)
        QelImageSetFrameCropping_(list->images[i], top, bottom, left, right);
}
