// The reference picture store: construction per temporal mode, allocation
// failures, frame_num gaps, list building and modification, marking commands
// with base representations, the saved DSR picture, and growth to 21.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "QelFrameList.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

namespace
{

// The store is a member, and built_ tells whether it holds memory. A test that destructs list_
// itself must clear built_, or TearDown would release it a second time.
class QelFrameListTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        QelAlignedAllocatorConstruct(&aligned_, 16, test_.Get());
    }
    void TearDown() override
    {
        if (built_)
            QelFrameListDestruct(&list_);
        QelVideoTest::TearDown();
    }

    // Releases an earlier store and builds a new one, so a test may call it repeatedly. The mode
    // and maxFrameNum must be set before the construction, which derives the picture roles and
    // prevRefFrameNum = maxFrameNum - 1 from them. Returns null when the construction fails.
    QelFrameList* Build(uint32_t numRefFrames, uint32_t tMode = 0, uint32_t maxFrameNum = 16,
                        bool halfPel = false)
    {
        if (built_)
            QelFrameListDestruct(&list_);
        list_ = QelFrameList{};
        list_.tMode = tMode;
        list_.maxFrameNum = maxFrameNum;
        built_ = QelFrameListConstruct(&list_, numRefFrames, 32, 32, halfPel, &aligned_) != nullptr;
        return built_ ? &list_ : nullptr;
    }

    // Decodes one reference picture into the store and stores it.
    QelImage* Store(uint32_t frameNum, const QelRefPicCtrl& ctrl,
                    QelH264Status expected = QEL_H264_STATUS_Success)
    {
        // The picture is handed out as a reference without a base representation. Gaps in
        // frame_num are not filled on this path; that happens in QelFrameListBuild_.
        QelImage* image = QelFrameListGetNewImageDec(&list_, frameNum, 1, 0, 1);
        EXPECT_NE(nullptr, image);
        if (image == nullptr)
            return nullptr;
        EXPECT_EQ(expected, QelAddFrameToDPBDec(&list_, &ctrl, image, true, false, false))
            << "frame " << frameNum;
        return image;
    }
    QelImage* Store(uint32_t frameNum) { return Store(frameNum, QelRefPicCtrl{}); }

    // Oldest entry first, as a newly stored picture goes to the end.
    std::vector<uint32_t> ShortTermFrameNums() const
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < list_.numShortTerm; ++i)
            out.push_back(list_.shortTermList[i]->frame_num);
        return out;
    }
    std::vector<uint32_t> ListFrameNums() const
    {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < list_.numRefIdxL0; ++i)
            out.push_back(list_.refPicList0[i]->frame_num);
        return out;
    }

    QelTestAllocator test_;
    QelAlignedAllocator aligned_;
    QelFrameList list_{};
    bool built_ = false;
};

using Nums = std::vector<uint32_t>;

} // namespace

TEST_F(QelFrameListTest, ConstructionRolesPerMode)
{
    struct Case
    {
        uint32_t tMode;
        uint32_t images;
        // Roles as indices into images, with -1 for a role the mode does not have.
        int tl0[2], tl1, tl2, ltr[3];
        uint32_t tFrameIdx[7];
        int32_t maxLongTermFrameIdx;
    };
    // The picture count is three more than the number of references: mode 3 has 3 references and 6
    // pictures. The last one is the non-reference picture and also serves as the top layer, tl1Pic
    // in mode 2 and tl2Pic in modes 3 and 4.
    const Case cases[] = {
        {0, 4, {-1, -1}, -1, -1, {-1, -1, -1}, {0, 0, 0, 0}, 0},
        {1, 4, {-1, -1}, -1, -1, {-1, -1, -1}, {0, 0, 0, 0}, 0},
        {2, 5, {0, 1}, 4, -1, {-1, -1, -1}, {0, 0, 0, 0, 1}, 0},
        {3, 6, {0, 1}, 2, 5, {-1, -1, -1}, {0, 0, 1, 0, 0, 2}, 0},
        {4, 7, {0, 1}, 5, 6, {2, 3, 4}, {4, 8, 0, 0, 0, 1, 2}, 1},
    };
    for (const Case& c : cases)
    {
        ASSERT_NE(nullptr, Build(QelConvertTLayerModeToNumRefFrames(c.tMode), c.tMode, 16, true));
        EXPECT_EQ(c.images, list_.numImages);
        EXPECT_EQ(list_.images[c.images - 1], list_.nonRefImage);
        // Half-sample planes were asked for, but the non-reference picture gets none.
        EXPECT_EQ(nullptr, list_.nonRefImage->halfPelBuf[0]);
        EXPECT_NE(nullptr, list_.images[0]->halfPelBuf[0]);
        auto picture = [&](int i) { return i < 0 ? nullptr : list_.images[i]; };
        EXPECT_EQ(picture(c.tl0[0]), list_.tl0Pics[0]) << c.tMode;
        EXPECT_EQ(picture(c.tl0[1]), list_.tl0Pics[1]) << c.tMode;
        EXPECT_EQ(picture(c.tl1), list_.tl1Pic) << c.tMode;
        EXPECT_EQ(picture(c.tl2), list_.tl2Pic) << c.tMode;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(picture(c.ltr[k]), list_.ltrPics[k]) << c.tMode;
        for (uint32_t i = 0; i < c.images; ++i)
            EXPECT_EQ(c.tFrameIdx[i], list_.images[i]->tFrameIdx) << c.tMode << " picture " << i;
        EXPECT_EQ(c.maxLongTermFrameIdx, list_.maxLongTermFrameIdx);
        // tl0Toggle names the newest layer-0 picture; starting at 1 it sends the first layer-0
        // frame into picture 0.
        EXPECT_EQ(c.tMode >= 2 ? 1u : 0u, list_.tl0Toggle);
        EXPECT_EQ(c.tMode == 4 ? 2u : 0u, list_.ltrIdx);
        // One before frame_num 0 modulo 16, so that a stream starting with frame 0 shows no gap.
        EXPECT_EQ(15u, list_.prevRefFrameNum);
        if (c.tMode == 4)
        {
            // A reset restores the pattern state.
            list_.images[0]->tFrameIdx = 9;
            list_.tl0Toggle = 0;
            list_.frameCnt = 5;
            QelFrameListReset(&list_, nullptr);
            EXPECT_EQ(4u, list_.images[0]->tFrameIdx);
            EXPECT_EQ(8u, list_.images[1]->tFrameIdx);
            EXPECT_EQ(1u, list_.tl0Toggle);
            EXPECT_EQ(0u, list_.frameCnt);
        }
        QelFrameListDestruct(&list_);
        EXPECT_EQ(nullptr, list_.images);
        built_ = false;
    }
    EXPECT_EQ(2u, QelConvertTLayerModeToNumRefFrames(9));
}

TEST_F(QelFrameListTest, EveryConstructionAllocationFailureLeavesNothing)
{
    // Without and with half-sample planes, then the decoder's store.
    for (int form : {0, 1, 2})
        ForEachAllocationFailure(
            test_,
            [&]
            {
                list_ = QelFrameList{};
                list_.tMode = form == 2 ? 0 : 3;
                list_.maxFrameNum = 16;
                QelFrameList* built =
                    form == 2 ? QelFrameListConstructDec(&list_, 3, 32, 16, &aligned_)
                              : QelFrameListConstruct(&list_, 3, 32, 16, form == 1, &aligned_);
                // False stands for a construction that failed, true for one that got through and
                // was released again.
                if (built == nullptr)
                    return false;
                QelFrameListDestruct(&list_);
                return true;
            });
}

TEST_F(QelFrameListTest, GapsInFrameNum)
{
    struct Case
    {
        const char* what;
        uint32_t stored, current;
        Nums shortTerm;
        uint32_t prevRefFrameNum;
    };
    // With 4 references, going from 0 to 3 misses 1 and 2, which are inserted as non-existing
    // frames. Going from 0 to 5 misses four, as many as the store can hold, so the list is emptied
    // and prevRefFrameNum jumps to 5. From 14 to 1 modulo 16 the missing ones are 15 and 0.
    const Case cases[] = {
        {"no gap", 0, 1, {0}, 0},
        {"gap of 2 inserts two frames", 0, 3, {0, 1, 2}, 2},
        {"gap of 4 empties the list", 0, 5, {}, 5},
        {"gap across the wrap", 14, 1, {14, 15, 0}, 0},
    };
    for (const Case& c : cases)
    {
        ASSERT_NE(nullptr, Build(4));
        // Set to the number before the stored frame, so that it follows on: 15 for frame 0, 13 for
        // frame 14.
        list_.prevRefFrameNum = c.stored == 0 ? 15 : c.stored - 1;
        Store(c.stored);
        QelImage* current = QelFrameListGetNewImageDec(&list_, c.current, 1, 0, 1);
        uint8_t inserted = 9;
        EXPECT_EQ(QEL_H264_STATUS_Success,
                  QelFrameListProcessGapInFrameNum_(&list_, current, &inserted));
        EXPECT_EQ(c.shortTerm, ShortTermFrameNums()) << c.what;
        EXPECT_EQ(c.prevRefFrameNum, list_.prevRefFrameNum) << c.what;
        for (uint32_t i = 1; i < list_.numShortTerm; ++i)
            EXPECT_EQ(1, list_.shortTermList[i]->isNonExisting) << c.what;
        QelFrameListDestruct(&list_);
        built_ = false;
    }
    // No free picture left for a non-existing frame: 15.
    ASSERT_NE(nullptr, Build(4, 0, 16));
    // The whole store is taken except picture 0, which is the current picture itself. Frames 1 and
    // 2 are missing between 0 and 3, and the current picture must not be given away for them.
    for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
        (*p)->isUsed = 1;
    list_.images[0]->isUsed = 0;
    list_.prevRefFrameNum = 0;
    list_.images[0]->frame_num = 3;
    EXPECT_EQ(QEL_H264_STATUS_MissingReferenceFrame,
              QelFrameListProcessGapInFrameNum_(&list_, list_.images[0], nullptr));
}

// The decoder's store clears a picture's samples when it first hands the
// picture out (a new picture or a frame_num gap), not at construction: the
// memory is filled with a pattern here, as a fresh allocation may hold
// anything, and every picture the store hands out must read as zeros,
// borders included, while one it hands out again keeps what was decoded.
TEST_F(QelFrameListTest, DecoderStoreClearsPicturesAtFirstHandOut)
{
    auto fill = [](QelImage* image, uint8_t value)
    {
        for (QelPlane* plane : {&image->yuv.y, &image->yuv.u, &image->yuv.v})
            memset(QelPlaneGetBuffer(plane), value, QelPlaneGetBufSize(plane));
    };
    auto holds = [](const QelImage* image, uint8_t value)
    {
        for (const QelPlane* plane : {&image->yuv.y, &image->yuv.u, &image->yuv.v})
        {
            const uint8_t* at = QelPlaneGetBufferConst(plane);
            for (size_t i = 0; i < QelPlaneGetBufSize(plane); ++i)
                if (at[i] != value)
                    return false;
        }
        return true;
    };
    for (bool gap : {false, true})
    {
        list_ = QelFrameList{};
        list_.maxFrameNum = 16;
        ASSERT_NE(nullptr, QelFrameListConstructDec(&list_, 2, 32, 16, &aligned_));
        built_ = true;
        for (uint32_t i = 0; i < list_.numImages; ++i)
        {
            EXPECT_EQ(nullptr, list_.images[i]->halfPelBuf[0]);
            fill(list_.images[i], 0xA5);
        }
        list_.prevRefFrameNum = 15;
        QelImage* first = Store(0);
        ASSERT_NE(nullptr, first);
        EXPECT_TRUE(holds(first, 0)) << "gap " << gap;
        fill(first, 0x33); // what the decoder wrote
        // Frame 2 after frame 0 leaves frame 1 missing; frame 1 leaves no gap. Either way the new
        // picture must read as zeros although it was filled with 0xA5 above.
        QelImage* current = QelFrameListGetNewImageDec(&list_, gap ? 2 : 1, 1, 0, 1);
        ASSERT_NE(nullptr, current);
        EXPECT_TRUE(holds(current, 0)) << "gap " << gap;
        if (gap)
        {
            ASSERT_EQ(QEL_H264_STATUS_Success,
                      QelFrameListProcessGapInFrameNum_(&list_, current, nullptr));
            ASSERT_EQ(Nums({0, 1}), ShortTermFrameNums());
            EXPECT_TRUE(holds(list_.shortTermList[1], 0)) << "the non-existing frame";
        }
        EXPECT_TRUE(holds(first, 0x33));
        // Released and handed out again: the samples stay as they were.
        QelFrameListReset(&list_, nullptr);
        QelImage* again = QelFrameListGetNewImageDec(&list_, 5, 1, 0, 1);
        ASSERT_EQ(first, again);
        EXPECT_TRUE(holds(again, 0x33));
        QelFrameListDestruct(&list_);
        built_ = false;
    }
}

TEST_F(QelFrameListTest, ListBuildingAndModification)
{
    ASSERT_NE(nullptr, Build(4));
    // Stores 12 to 15, so that a current frame_num of 0 lies past the wrap and the stored numbers
    // count as negative: 15 as -1, 12 as -4. Newest first is therefore 15, 14, 13, 12.
    for (uint32_t f = 0; f < 4; ++f)
        Store(f == 0 ? 12 : 12 + f);
    // frame_nums 12, 13, 14, 15 stored; the current picture is frame 0.
    QelImage* current = QelFrameListGetNewImageDec(&list_, 0, 1, 0, 1);
    QelRefPicCtrl ctrl{};
    ctrl.num_ref_idx_l0_active_minus1 = 3;
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListBuild_(&list_, &ctrl, current, 0, false, false,
                                                          false, false, false, false));
    EXPECT_EQ((Nums{15, 14, 13, 12}), ListFrameNums());

    struct Case
    {
        const char* what;
        std::vector<uint8_t> idc;
        std::vector<uint16_t> diff;
        Nums expected;
        QelH264Status status;
    };
    // The prediction starts at the current PicNum, 0, and an operand is the difference minus 1.
    // Operand 2 gives 0 - 3 = -3, frame 13; operand 0 then gives -4, frame 12; idc 1 with operand
    // 1 adds 2 and gives -2, frame 14. The pictures not named follow in their initial order.
    const Case cases[] = {
        {"idc 0, diff 0 from frame 0 wraps to 15",
         {0, 3},
         {0, 0},
         {15, 14, 13, 12},
         QEL_H264_STATUS_Success},
        {"13 first", {0, 3}, {2, 0}, {13, 15, 14, 12}, QEL_H264_STATUS_Success},
        {"13 then 12 then up to 14",
         {0, 0, 1, 3},
         {2, 0, 1, 0},
         {13, 12, 14, 15},
         QEL_H264_STATUS_Success},
        {"missing picture",
         {0, 3},
         {5, 0},
         {12, 14, 13, 12},
         QEL_H264_STATUS_MissingReferenceFrame},
        {"long-term missing",
         {2, 3},
         {0, 0},
         {15, 14, 13, 12},
         QEL_H264_STATUS_MissingReferenceFrame},
    };
    // Operand 5 asks for -6, frame 10, which is not stored: the call reports it and entry 0 holds
    // frame 12 instead. A missing long-term picture leaves the initial list as it was.
    for (const Case& c : cases)
    {
        ctrl = QelRefPicCtrl{};
        ctrl.num_ref_idx_l0_active_minus1 = 3;
        ctrl.ref_pic_list_modification_flag_l0 = 1;
        for (size_t k = 0; k < c.idc.size(); ++k)
        {
            ctrl.modification_of_pic_nums_idc[k] = c.idc[k];
            ctrl.abs_diff_pic_num_minus1[k] = c.diff[k];
        }
        // Taken again for each case, since a failed build before it gave the picture back.
        current->isUsed = 1;
        EXPECT_EQ(c.status, QelFrameListBuild_(&list_, &ctrl, current, 0, false, false, false,
                                               false, false, false))
            << c.what;
        EXPECT_EQ(c.expected, ListFrameNums()) << c.what;
        // A failure frees the current picture.
        EXPECT_EQ(c.status != QEL_H264_STATUS_Success ? 0 : 1, current->isUsed) << c.what;
    }

    // A long-term picture moved to the front by idc 2.
    QelMarkAsLongTerm_(&list_, list_.shortTermList[0], false, 0);
    // Takes the marked entry out of the short-term list by hand. Frame 12 was marked through entry
    // 0, so the shift may only follow the marking.
    list_.numShortTerm = 3;
    memmove(list_.shortTermList, list_.shortTermList + 1, 3 * sizeof(QelImage*));
    ctrl = QelRefPicCtrl{};
    ctrl.num_ref_idx_l0_active_minus1 = 3;
    ctrl.ref_pic_list_modification_flag_l0 = 1;
    // The initial list would put the long-term picture after the short-term ones; the command
    // brings it to the front and moves the others back by one.
    ctrl.modification_of_pic_nums_idc[0] = 2;
    ctrl.long_term_pic_num_mod[0] = 0;
    ctrl.modification_of_pic_nums_idc[1] = 3;
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListBuild_(&list_, &ctrl, current, 0, false, false,
                                                          false, false, false, false));
    EXPECT_EQ((Nums{12, 15, 14, 13}), ListFrameNums());
}

TEST_F(QelFrameListTest, EmptyListOrNonExistingFirstReferenceFails)
{
    ASSERT_NE(nullptr, Build(4));
    QelRefPicCtrl ctrl{};
    QelImage* current = QelFrameListGetNewImageDec(&list_, 0, 1, 0, 1);
    // Marked as held by hand, so that its release on failure can be seen.
    current->isUsed = 1;
    EXPECT_EQ(
        QEL_H264_STATUS_MissingReferenceFrame,
        QelFrameListBuild_(&list_, &ctrl, current, 0, false, false, false, false, false, false));
    EXPECT_EQ(0, current->isUsed);
    Store(0);
    // Frame 3 follows frame 0: frames 1 and 2 are inserted, the newest first.
    current = QelFrameListGetNewImageDec(&list_, 3, 1, 0, 1);
    current->isUsed = 1;
    // The list is formed, but its first entry is the inserted frame 2, which was not decoded and
    // cannot be predicted from.
    EXPECT_EQ(
        QEL_H264_STATUS_MissingReferenceFrame,
        QelFrameListBuild_(&list_, &ctrl, current, 3, false, false, false, false, false, false));
    EXPECT_EQ(0, current->isUsed);
    EXPECT_EQ((Nums{2, 1, 0}), ListFrameNums());
    // With a DR access unit and gaps allowed no frames are inserted.
    ASSERT_NE(nullptr, Build(4));
    Store(0);
    current = QelFrameListGetNewImageDec(&list_, 3, 1, 0, 1);
    // The sixth and seventh arguments are the DR and gap flags. With both set the gap is left
    // open, and the list holds the decoded frame 0 alone.
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListBuild_(&list_, &ctrl, current, 3, false, true,
                                                          true, false, false, false));
    EXPECT_EQ((Nums{0}), ListFrameNums());
}

TEST_F(QelFrameListTest, SlidingWindowAndBaseRepresentations)
{
    ASSERT_NE(nullptr, Build(2));
    QelRefPicCtrl ctrl{};
    // Frame 0 stored as base representation and as picture: two entries.
    QelImage* image = QelFrameListGetNewImageDec(&list_, 0, 1, 1, 1);
    // Handed out with a base representation, the picture points to itself as its base.
    EXPECT_EQ(image, image->refBasePic);
    // The base representation is stored first, marked by the last argument, then the picture,
    // marked by the fourth. Both entries name the same QelImage, whose isBaseRef and isRef record
    // the two uses separately.
    EXPECT_EQ(QEL_H264_STATUS_Success,
              QelAddFrameToDPBDec(&list_, &ctrl, image, false, false, true));
    EXPECT_EQ(QEL_H264_STATUS_Success,
              QelAddFrameToDPBDec(&list_, &ctrl, image, true, false, false));
    EXPECT_EQ((Nums{0, 0}), ShortTermFrameNums());
    EXPECT_EQ(1, image->isBaseRef);
    EXPECT_EQ(1, image->isRef);
    QelFrameListBuildInitialList_(&list_, true);
    EXPECT_EQ(2u, list_.numRefIdxL0);
    // The next picture pushes the first entry out: only the base mark goes.
    Store(1);
    // Two references fit: 0 as base, 0 as picture and 1 are three, so the oldest entry goes. The
    // picture is still listed once and stays in use.
    EXPECT_EQ((Nums{0, 1}), ShortTermFrameNums());
    EXPECT_EQ(0, image->isBaseRef);
    EXPECT_EQ(1, image->isRef);
    EXPECT_EQ(1, image->isUsed);
    Store(2);
    EXPECT_EQ((Nums{1, 2}), ShortTermFrameNums());
    EXPECT_EQ(0, image->isUsed);
    // Frame 3 as base and picture: the window keeps the two newest entries.
    QelImage* three = QelFrameListGetNewImageDec(&list_, 3, 1, 1, 1);
    EXPECT_EQ(QEL_H264_STATUS_Success,
              QelAddFrameToDPBDec(&list_, &ctrl, three, false, false, true));
    EXPECT_EQ(QEL_H264_STATUS_Success,
              QelAddFrameToDPBDec(&list_, &ctrl, three, true, false, false));
    // From 1, 2 the base entry makes 2, 3 and the picture entry then makes 3, 3.
    EXPECT_EQ((Nums{3, 3}), ShortTermFrameNums());
    // Frame 4's base commands: 1 unmarks frame 3's base representation only.
    QelRefPicCtrl base{};
    base.adaptive_ref_base_pic_marking_mode_flag = 1;
    base.memory_management_base_control_operation[0] = 1;
    base.difference_of_base_pic_nums_minus1[0] = 0;
    QelImage* four = QelFrameListGetNewImageDec(&list_, 4, 1, 1, 1);
    // The command names PicNum 4 - (0 + 1) = 3. Removing that base entry makes room, so the window
    // has nothing to push out and frame 3's picture entry stays.
    EXPECT_EQ(QEL_H264_STATUS_Success,
              QelAddFrameToDPBDec(&list_, &base, four, false, false, true));
    EXPECT_EQ((Nums{3, 4}), ShortTermFrameNums());
    EXPECT_EQ(0, three->isBaseRef);
    EXPECT_EQ(1, three->isRef);
    EXPECT_EQ(nullptr, three->refBasePic);
    EXPECT_EQ(1, four->isBaseRef);
}

TEST_F(QelFrameListTest, MarkingCommands)
{
    struct Command
    {
        uint8_t op;
        uint16_t diff;
        uint8_t longTermPicNum, longTermFrameIdx, maxPlus1;
    };
    struct Case
    {
        const char* what;
        std::vector<Command> commands;
        QelH264Status status;
        Nums shortTerm, longTermIdx;
    };
    // Before each case: frames 0, 1, 2 short-term, frame 3 is being stored.
    const Case cases[] = {
        {"1 unmarks frame 1", {{1, 1, 0, 0, 0}}, QEL_H264_STATUS_Success, {0, 2, 3}, {}},
        {"3 moves frame 2 to long-term 1",
         {{4, 0, 0, 0, 2}, {3, 0, 0, 1, 0}},
         QEL_H264_STATUS_Success,
         {0, 1, 3},
         {1}},
        {"3 on a missing frame stops",
         {{3, 5, 0, 0, 0}, {1, 1, 0, 0, 0}},
         QEL_H264_STATUS_MissingReferenceFrame,
         {0, 1, 2},
         {}},
        {"6 stores the current long-term",
         {{4, 0, 0, 0, 1}, {6, 0, 0, 0, 0}},
         QEL_H264_STATUS_Success,
         {0, 1, 2},
         {0}},
        {"5 empties everything", {{5, 0, 0, 0, 0}}, QEL_H264_STATUS_Success, {3}, {}},
        {"2 on an empty long-term list",
         {{2, 0, 0, 0, 0}},
         QEL_H264_STATUS_Success,
         {0, 1, 2, 3},
         {}},
    };
    for (const Case& c : cases)
    {
        ASSERT_NE(nullptr, Build(4));
        for (uint32_t f = 0; f < 3; ++f)
            Store(f);
        QelRefPicCtrl ctrl{};
        ctrl.adaptive_ref_pic_marking_mode_flag = 1;
        // The operations after the last command stay 0 from the initialization, and 0 ends the
        // command list.
        for (size_t k = 0; k < c.commands.size(); ++k)
        {
            ctrl.memory_management_control_operation[k] = c.commands[k].op;
            ctrl.difference_of_pic_nums_minus1[k] = c.commands[k].diff;
            ctrl.long_term_pic_num[k] = c.commands[k].longTermPicNum;
            ctrl.long_term_frame_idx[k] = c.commands[k].longTermFrameIdx;
            ctrl.max_long_term_frame_idx_plus1[k] = c.commands[k].maxPlus1;
        }
        // Frame 3 is current, so operand 1 names 3 - 2 = frame 1 and operand 0 names frame 2.
        // Operand 5 names 3 - 6 = -3, which is not stored: processing stops there, command 1 after
        // it does not run, and frame 3 is not stored either.
        Store(3, ctrl, c.status);
        // Command 6 puts the current picture in the long-term list instead of the short-term one.
        // Command 5 empties the store first, and frame 3 is then stored alone.
        EXPECT_EQ(c.shortTerm, ShortTermFrameNums()) << c.what;
        Nums longTerm;
        for (uint32_t i = 0; i < list_.numLongTerm; ++i)
            longTerm.push_back(list_.longTermList[i]->longTermFrameIdx);
        EXPECT_EQ(c.longTermIdx, longTerm) << c.what;
        // Every listed picture is held and every held picture listed.
        for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
            EXPECT_EQ((*p)->isUsed != 0, QelFrameListCheckBufferForImage(&list_, *p)) << c.what;
        QelFrameListDestruct(&list_);
        built_ = false;
    }

    // Command 4 then 2: a long-term picture above the new maximum goes; 2
    // unmarks by LongTermFrameIdx.
    ASSERT_NE(nullptr, Build(4));
    QelRefPicCtrl ctrl{};
    ctrl.adaptive_ref_pic_marking_mode_flag = 1;
    ctrl.memory_management_control_operation[0] = 4;
    // Command 4 with 3 allows the indices 0 to 2. Command 6 then stores frame 0 at index 2 and, in
    // the second call, frame 1 at index 1.
    ctrl.max_long_term_frame_idx_plus1[0] = 3;
    ctrl.memory_management_control_operation[1] = 6;
    ctrl.long_term_frame_idx[1] = 2;
    Store(0, ctrl);
    ctrl.long_term_frame_idx[1] = 1;
    Store(1, ctrl);
    EXPECT_EQ(2u, list_.numLongTerm);
    ctrl = QelRefPicCtrl{};
    ctrl.adaptive_ref_pic_marking_mode_flag = 1;
    ctrl.memory_management_control_operation[0] = 4;
    // 2 lowers the highest index to 1, so frame 0 at index 2 goes; command 2 then removes frame 1
    // at index 1. Neither command concerns frame 2, which is stored as short-term.
    ctrl.max_long_term_frame_idx_plus1[0] = 2;
    ctrl.memory_management_control_operation[1] = 2;
    ctrl.long_term_pic_num[1] = 1;
    Store(2, ctrl);
    EXPECT_EQ(0u, list_.numLongTerm);
    EXPECT_EQ((Nums{2}), ShortTermFrameNums());
}

// Adaptive marking that keeps every reference: 15, and the store comes back
// within bounds before the next picture is stored (no fatal check).
TEST_F(QelFrameListTest, OverfullStoreRecoversBySlidingWindow)
{
    ASSERT_NE(nullptr, Build(2));
    Store(0);
    Store(1);
    QelRefPicCtrl keepAll{};
    keepAll.adaptive_ref_pic_marking_mode_flag = 1; // command list ends at once
    // Three entries in a store of two: the picture is stored all the same, and the status reports
    // the excess.
    Store(2, keepAll, QEL_H264_STATUS_MissingReferenceFrame);
    EXPECT_EQ((Nums{0, 1, 2}), ShortTermFrameNums());
    // The store goes back to two first, by dropping frame 0, and frame 3 makes three again.
    Store(3, keepAll, QEL_H264_STATUS_MissingReferenceFrame);
    EXPECT_EQ((Nums{1, 2, 3}), ShortTermFrameNums());
    // Without adaptive marking the window applies: 1, 2, 3 shrinks to 2, 3, then frame 2 gives way
    // to frame 4.
    Store(4);
    EXPECT_EQ((Nums{3, 4}), ShortTermFrameNums());
    // isUsed must agree with the lists, or a picture would be lost to the store or overwritten
    // while still referenced.
    for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
        EXPECT_EQ((*p)->isUsed != 0, QelFrameListCheckBufferForImage(&list_, *p));
    // The lists never hold more than 17 entries, whatever the stream says.
    ASSERT_NE(nullptr, Build(40, 0, 256));
    // 40 references are allowed and maxFrameNum is 256, so neither the count nor the wrap
    // interferes. Of 30 frames the last 17 stay, 13 to 29.
    for (uint32_t f = 0; f < 30; ++f)
        Store(f, keepAll);
    EXPECT_EQ(17u, list_.numShortTerm);
    EXPECT_EQ(13u, list_.shortTermList[0]->frame_num);
}

TEST_F(QelFrameListTest, IdrLongTermAndReset)
{
    ASSERT_NE(nullptr, Build(3));
    Store(0);
    Store(1);
    QelRefPicCtrl idr{};
    // The flag alone is enough here: the stored frames go and the picture is kept as the single
    // long-term reference, with index 0 as the highest allowed.
    idr.long_term_reference_flag = 1;
    QelImage* image = Store(0, idr);
    EXPECT_EQ(0u, list_.numShortTerm);
    EXPECT_EQ(1u, list_.numLongTerm);
    EXPECT_EQ(image, list_.longTermList[0]);
    EXPECT_EQ(1, image->isLongTerm);
    EXPECT_EQ(0, list_.maxLongTermFrameIdx);
    uint32_t held = 0;
    for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
        held += (*p)->isUsed;
    EXPECT_EQ(1u, held);
    // The picture passed to the reset leaves the lists but stays in use.
    QelFrameListReset(&list_, image);
    EXPECT_EQ(0u, list_.numLongTerm);
    EXPECT_EQ(1, image->isUsed);
}

TEST_F(QelFrameListTest, SavedPictureForDelayedDecoding)
{
    ASSERT_NE(nullptr, Build(2));
    Store(0);
    Store(1);
    QelImage* current = QelFrameListGetNewImageDec(&list_, 2, 1, 0, 1);
    QelRefPicCtrl ctrl{};
    ASSERT_EQ(QEL_H264_STATUS_Success, QelFrameListBuild_(&list_, &ctrl, current, 2, false, false,
                                                          false, false, false, false));
    QelImage* saved = list_.refPicList0[0];
    EXPECT_EQ(1u, saved->frame_num);
    // The fifth argument asks for the first entry of the list, here frame 1, to be saved, so it
    // must follow a list build.
    EXPECT_EQ(QEL_H264_STATUS_Success,
              QelAddFrameToDPBDec(&list_, &ctrl, current, true, true, false));
    EXPECT_EQ(saved, list_.dsrSavedImage);
    // The sliding window takes it out of the list without freeing it.
    Store(3);
    Store(4);
    // The list went from 1, 2 to 3, 4. dsrSavedImage still holds frame 1's picture, so isUsed
    // stays set although the picture is unlisted.
    EXPECT_FALSE(QelFrameListCheckBufferForImage(&list_, saved));
    EXPECT_EQ(1, saved->isUsed);
    QelFrameListBuildInitialList_(&list_, false);
    // Brings the saved picture to entry 0, where the list just built had a newer frame.
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListDSRBuildListForDSR(&list_, 0, 0));
    EXPECT_EQ(saved, list_.refPicList0[0]);
    // No list entry is left, so the release frees the picture. Repeating it, or passing null, has
    // no effect and still succeeds.
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListDSRMarkSavedSRUnused(&list_));
    EXPECT_EQ(nullptr, list_.dsrSavedImage);
    EXPECT_EQ(0, saved->isUsed);
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListDSRMarkSavedSRUnused(&list_));
    EXPECT_EQ(QEL_H264_STATUS_Success, QelFrameListDSRMarkSavedSRUnused(nullptr));
    // A saved picture that the store no longer holds: status 2.
    list_.dsrSavedImage = saved;
    // The saved picture was freed above, so the call has to refuse it instead of putting it in the
    // list.
    list_.numRefIdxL0 = 2;
    EXPECT_EQ(QEL_H264_STATUS_GeneralError, QelFrameListDSRBuildListForDSR(&list_, 0, 0));
    list_.dsrSavedImage = nullptr;

    // Saved and still listed: releasing it removes its entries too.
    current = QelFrameListGetNewImageDec(&list_, 5, 1, 0, 1);
    QelFrameListBuildInitialList_(&list_, false);
    saved = list_.refPicList0[0];
    QelAddFrameToDPBDec(&list_, &ctrl, current, true, true, false);
    ASSERT_TRUE(QelFrameListCheckBufferForImage(&list_, saved));
    QelFrameListDSRMarkSavedSRUnused(&list_);
    EXPECT_FALSE(QelFrameListCheckBufferForImage(&list_, saved));
    EXPECT_EQ(0, saved->isUsed);

    // Command 5 resets the saved picture as well.
    Store(6);
    list_.dsrSavedImage = list_.shortTermList[0];
    QelImage* kept = list_.dsrSavedImage;
    QelRefPicCtrl five{};
    five.adaptive_ref_pic_marking_mode_flag = 1;
    five.memory_management_control_operation[0] = 5;
    Store(7, five);
    EXPECT_EQ(nullptr, list_.dsrSavedImage);
    EXPECT_EQ(0, kept->isUsed);
    EXPECT_EQ((Nums{7}), ShortTermFrameNums());
}

TEST_F(QelFrameListTest, GrowthTo21Pictures)
{
    ASSERT_NE(nullptr, Build(1));
    // These crop values become an offset of 2 rows and 6 columns in the check below, two luma
    // samples for a unit: 2 * 1 and 2 * 3.
    QelImageSetFrameCroppingForEntireImageBuffers_(&list_, 1, 2, 3, 0);
    // The application holds every handed-out picture's planes.
    std::vector<std::unique_ptr<QelYuv420Image>> held;
    // The copy shares the planes instead of duplicating the samples, so the store sees the picture
    // as not exclusive and grows rather than hand it out again.
    auto hold = [&](QelImage* image)
    {
        held.push_back(std::make_unique<QelYuv420Image>());
        QelYuv420ImageConstructCopy(held.back().get(), &image->yuv);
    };
    for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
        hold(*p);
    std::vector<QelImage*> handedOut;
    for (uint32_t expected = 5; expected <= 21; ++expected)
    {
        // Asks for a non-reference picture; nothing is stored, so the existing pictures are busy
        // just because the application holds them.
        QelImage* image = QelFrameListGetNewImageDec(&list_, 0, 0, 0, 1);
        ASSERT_NE(nullptr, image);
        EXPECT_EQ(expected, list_.numImages);
        EXPECT_EQ(list_.images[expected - 1], image);
        EXPECT_TRUE(QelImageIsExclusive(image));
        // The new picture takes picture 0's crop.
        EXPECT_EQ(QelYuv420ImageGetWidth(&list_.images[0]->yuv),
                  QelYuv420ImageGetWidth(&image->yuv));
        EXPECT_EQ(image->y + 2 * image->pitchY + 6, QelYuv420ImageGetStartPixelY(&image->yuv));
        EXPECT_EQ(QelPlaneGetHeight(&list_.images[0]->yuv.u), QelPlaneGetHeight(&image->yuv.u));
        hold(image);
    }
    // At 21: the first picture the store does not hold, shared or not.
    QelImage* shared = QelFrameListGetNewImageDec(&list_, 0, 0, 0, 1);
    // The limit is reached, so picture 0 is handed out although the application shares its planes:
    // the store itself does not have it in use.
    EXPECT_EQ(list_.images[0], shared);
    EXPECT_EQ(21u, list_.numImages);
    for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
        (*p)->isUsed = 1;
    EXPECT_EQ(nullptr, QelFrameListGetNewImageDec(&list_, 0, 0, 0, 1));
    // The unique_ptr frees the object alone; its share of the planes needs this explicit release.
    for (auto& image : held)
        QelYuv420ImageDestruct(image.get());
}

// A failed growth leaves the store as it was.
TEST_F(QelFrameListTest, GrowthAllocationFailures)
{
    ASSERT_NE(nullptr, Build(1));
    std::vector<std::unique_ptr<QelYuv420Image>> held;
    for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
    {
        held.push_back(std::make_unique<QelYuv420Image>());
        QelYuv420ImageConstructCopy(held.back().get(), &(*p)->yuv);
    }
    // Fails the n-th allocation for n = 1, 2 and so on, until a call gets through without meeting
    // the failure.
    for (size_t n = 1;; ++n)
    {
        // The array address and the number of live blocks are noted to see that a failed attempt
        // put nothing new in place and leaked nothing.
        QelImage** before = list_.images;
        const size_t live = test_.LiveBlocks();
        test_.FailOnCall(n);
        const size_t failures = test_.Failures();
        QelImage* image = QelFrameListGetNewImageDec(&list_, 0, 0, 0, 1);
        // No new failure means that growth needed fewer than n allocations and went through, which
        // ends the loop with 5 pictures.
        const bool injected = test_.Failures() != failures;
        test_.Heal();
        if (!injected)
        {
            EXPECT_EQ(5u, list_.numImages);
            break;
        }
        // Without growth the first free (shared) picture is handed out.
        EXPECT_EQ(list_.images[0], image);
        EXPECT_EQ(4u, list_.numImages);
        EXPECT_EQ(before, list_.images);
        EXPECT_EQ(live, test_.LiveBlocks());
        ASSERT_LT(n, 50u);
    }
    for (auto& image : held)
        QelYuv420ImageDestruct(image.get());
}

// Random marking and modification commands, gaps and DSR releases, as a
// damaged or hostile stream would send them: no status stops the process,
// the lists stay within 17 entries, and a picture is held exactly when it is
// listed (or saved for DSR).
TEST_F(QelFrameListTest, RandomStreamsKeepTheStoreConsistent)
{
    // The seed is fixed and the mt19937 sequence is set by the C++ standard, so a failing run and
    // step can be repeated. The plain modulo avoids the standard distributions, whose results
    // differ between libraries.
    std::mt19937 rng(2024);
    auto pick = [&rng](uint32_t n) { return uint32_t(rng() % n); };
    for (int run = 0; run < 100; ++run)
    {
        ASSERT_NE(nullptr, Build(1 + pick(5), 0, 16));
        uint32_t frameNum = 0;
        for (int step = 0; step < 150; ++step)
        {
            // Usually the next number; one time in six 0 to 4 more are added, so the gap handling
            // runs too, across the wrap as well.
            frameNum = (frameNum + 1 + (pick(6) == 0 ? pick(5) : 0)) % 16;
            const bool storesBase = pick(4) == 0;
            QelImage* current = QelFrameListGetNewImageDec(&list_, frameNum, 1, storesBase, 1);
            ASSERT_NE(nullptr, current);
            QelRefPicCtrl ctrl{};
            // Asks for 1 to 20 entries, which can be more than the 17 a list can hold.
            ctrl.num_ref_idx_l0_active_minus1 = uint8_t(pick(20));
            ctrl.ref_pic_list_modification_flag_l0 = pick(2);
            ctrl.adaptive_ref_pic_marking_mode_flag = pick(2);
            ctrl.adaptive_ref_base_pic_marking_mode_flag = pick(2);
            ctrl.long_term_reference_flag = pick(8) == 0;
            // Nothing guarantees an end code among the 16 entries, the operations go up to 7 and
            // the idc up to 4, so the command loops must stop by themselves.
            for (int k = 0; k < 16; ++k)
            {
                ctrl.modification_of_pic_nums_idc[k] = uint8_t(pick(5));
                // One operand in four is an arbitrary 16-bit value, which can lie far beyond
                // maxFrameNum.
                ctrl.abs_diff_pic_num_minus1[k] = uint16_t(pick(4) == 0 ? rng() : pick(4));
                ctrl.long_term_pic_num_mod[k] = uint8_t(pick(4));
                ctrl.memory_management_control_operation[k] = uint8_t(pick(8));
                ctrl.difference_of_pic_nums_minus1[k] = uint16_t(pick(4));
                ctrl.long_term_pic_num[k] = uint8_t(pick(4));
                ctrl.long_term_frame_idx[k] = uint8_t(pick(4));
                ctrl.max_long_term_frame_idx_plus1[k] = uint8_t(pick(5));
                ctrl.memory_management_base_control_operation[k] = uint8_t(pick(4));
                ctrl.difference_of_base_pic_nums_minus1[k] = uint16_t(pick(4));
                ctrl.long_term_base_pic_num[k] = uint8_t(pick(4));
            }
            // After each call: held exactly when listed (or saved for DSR).
            auto consistent = [&](const char* after)
            {
                ASSERT_LE(list_.numShortTerm, QEL_FRAME_LIST_MAX_REFS);
                ASSERT_LE(list_.numLongTerm, QEL_FRAME_LIST_MAX_REFS);
                // The saved picture is left out because it may be held without being listed.
                for (QelImage** p = list_.images; p != list_.images + list_.numImages; ++p)
                    if (*p != list_.dsrSavedImage)
                    {
                        ASSERT_EQ(QelFrameListCheckBufferForImage(&list_, *p), (*p)->isUsed != 0)
                            << "run " << run << " step " << step << " after " << after;
                    }
            };
            const bool dr = pick(5) == 0;
            // The status is not looked at: random commands may fail, and the store must be
            // consistent either way. After a failure the current picture has been released, yet it
            // is stored below all the same.
            QelFrameListBuild_(&list_, &ctrl, current, frameNum, false, dr, pick(2), false, false,
                               storesBase);
            if (dr)
                QelFrameListDSRBuildListForDSR(&list_, 0, 0);
            if (pick(10) == 0)
                QelFrameListDSRMarkSavedSRUnused(&list_);
            consistent("list building");
            // The base representation goes in before the picture, as in the sliding window test.
            if (storesBase)
                QelAddFrameToDPBDec(&list_, &ctrl, current, false, pick(6) == 0, true);
            consistent("storing the base representation");
            QelAddFrameToDPBDec(&list_, &ctrl, current, true, pick(6) == 0, false);
            consistent("storing the picture");
        }
    }
}
