// The encoder's reference structure. The main check replays what the encoder
// writes (the list modification and marking commands of every frame) through
// the decoder's own store, which holds a picture per decoded frame: at every
// frame the decoder must form the encoder's RefPicList0 and keep the
// pictures the encoder keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QelFrameList.h"
#include "QelFrameListEnc.h"
#include "SDK/Qel/Video/Common/Tests/QelVideoTestSupport.h"

namespace
{

// The replay codes 80 frames per setting, so frame_num wraps where no IDR comes in between: mode 2
// without its top layer stores every other frame, 40 in total, and passes from 15 to 0 twice.
constexpr uint32_t kMaxFrameNum = 16;

// The stores are locals of the tests, which destruct them themselves; the fixture supplies the
// allocators they are built from.
class QelFrameListEncTest : public QelVideoTest
{
  protected:
    void SetUp() override
    {
        QelVideoTest::SetUp();
        QelAlignedAllocatorConstruct(&aligned_, 16, test_.Get());
    }

    // Overwrites the store without releasing it, so a store that was built before must have been
    // destructed first. The mode and maxFrameNum are set ahead of the construction because the
    // roles of the pictures and the starting prevRefFrameNum come from them.
    bool Construct(QelFrameList* list, uint32_t tMode, uint32_t numRefFrames, uint32_t width = 32,
                   uint32_t height = 32)
    {
        *list = QelFrameList{};
        list->tMode = tMode;
        list->maxFrameNum = kMaxFrameNum;
        return QelFrameListConstruct(list, numRefFrames, width, height, false, &aligned_) !=
               nullptr;
    }

    QelTestAllocator test_;
    QelAlignedAllocator aligned_;
};

struct Settings
{
    // The encoder's temporal mode. The decoder's store is built with mode 0 whatever this is,
    // since a decoder knows the commands but not the pattern.
    uint32_t tMode;
    // topLayerIsRef adds two reference frames to both stores. olderLongTerm is a wish: it takes
    // effect on type 2 frames while two long-term pictures are held.
    bool topLayerIsRef, secondRef, olderLongTerm;
    // Frame type of frame n (0 regular, 1 and 2 long-term, 3 IDR).
    std::function<uint32_t(uint32_t)> type;
    // Names the run in failure messages and also selects a check: the test looks for the word
    // mixed in it, so rewording the label would drop that check.
    std::string what;
};

// One encoder store and one decoder store fed the same frames.
class Replay
{
  public:
    Replay(QelFrameListEncTest* test, QelFrameList* enc, QelFrameList* dec, const Settings& s)
        : enc_(enc), dec_(dec), s_(s)
    {
        (void)test;
    }

    // Codes frame n; false after the first failed expectation.
    bool Frame(uint32_t n)
    {
        const uint32_t type = s_.type(n);
        SCOPED_TRACE(testing::Message() << s_.what << ", frame " << n << " type " << type);
        if (type == 3)
        {
            // An IDR picture starts both stores over.
            QelFrameListReset(enc_, nullptr);
            QelFrameListReset(dec_, nullptr);
            frameNum_ = 0;
        }
        QelRefPicCtrl ctrl{};
        // Asked once per frame and before the picture: in mode 2 successive frames get 0, 1, 0, 1.
        const uint32_t position = QelFrameListGetTLyr_(enc_, type);
        // Writes the marking commands into ctrl. The same ctrl then goes to QelFrameListBuild_,
        // which adds the list modification commands, and on to the decoder, so it must not be
        // cleared in between.
        QelImage* picture =
            QelFrameListGetNewImageEnc(enc_, &ctrl, position, frameNum_, 1, type, s_.topLayerIsRef);
        if (picture == nullptr)
        {
            ADD_FAILURE() << "no picture";
            return false;
        }
        // Overwrites the frame the picture held before, so a tag names the last frame coded into a
        // picture. CompareMarking has to allow for this.
        encFrame_[picture] = n;
        // The encoder takes the older long-term picture for a type 2 frame
        // when two long-term pictures are held.
        const bool older = s_.olderLongTerm && type == 2 && enc_->numLongTerm >= 2;
        olderUsed_ += older ? 1 : 0;
        // The encoder's picture tells the decoder's store whether the frame is a reference, as
        // nal_ref_idc would in a stream.
        QelImage* decoded = QelFrameListGetNewImageDec(dec_, frameNum_, picture->isRefPic, 0, 1);
        if (decoded == nullptr)
        {
            ADD_FAILURE() << "no decoder picture";
            return false;
        }
        decFrame_[decoded] = n;
        if (type != 3)
        {
            // This call must come before the decoder's: it fills ctrl with the commands that the
            // decoder's call executes. Its fourth argument is the position in the pattern, where
            // the decoder passes frame_num.
            EXPECT_EQ(QEL_H264_STATUS_Success,
                      QelFrameListBuild_(enc_, &ctrl, picture, position, older, false, false,
                                         s_.secondRef, s_.topLayerIsRef, false));
            EXPECT_EQ(QEL_H264_STATUS_Success,
                      QelFrameListBuild_(dec_, &ctrl, decoded, frameNum_, false, false, false,
                                         false, false, false));
            EXPECT_EQ(enc_->numRefIdxL0, uint32_t(ctrl.num_ref_idx_l0_active_minus1) + 1);
            EXPECT_GE(dec_->numRefIdxL0, enc_->numRefIdxL0);
            std::vector<int> encList, decList;
            for (uint32_t i = 0; i < enc_->numRefIdxL0; ++i)
            {
                // The stores hold different QelImage objects, so entries are compared by the
                // number of the frame last put into them.
                encList.push_back(Tag(encFrame_, enc_->refPicList0[i]));
                decList.push_back(Tag(decFrame_, dec_->refPicList0[i]));
            }
            EXPECT_EQ(encList, decList) << "RefPicList0";
            // No frame predicts from the picture it is coded into.
            for (uint32_t i = 0; i < enc_->numRefIdxL0; ++i)
                EXPECT_NE(picture, enc_->refPicList0[i]);
            lists_.insert(encList.size());
        }
        // A frame that is not a reference enters neither store's lists and leaves frame_num as it
        // is, so the next frame carries the same number.
        if (picture->isRefPic)
        {
            EXPECT_EQ(QEL_H264_STATUS_Success, QelAddFrameToDPBEnc(enc_, picture));
            EXPECT_EQ(QEL_H264_STATUS_Success,
                      QelAddFrameToDPBDec(dec_, &ctrl, decoded, true, false, false));
            frameNum_ = (frameNum_ + 1) % kMaxFrameNum;
        }
        CompareMarking();
        return !testing::Test::HasFailure();
    }

    // The numbers of references the lists had.
    std::set<size_t> lists_;
    // Frames that predicted from the older long-term picture.
    int olderUsed_ = 0;

  private:
    // Gives -1 for null or for a picture that no frame was coded into.
    static int Tag(const std::map<const QelImage*, int>& frames, const QelImage* image)
    {
        const auto it = frames.find(image);
        return it == frames.end() ? -1 : it->second;
    }

    // The decoder holds the frames the encoder holds: the same long-term
    // frames by index, the same number of short-term frames and, entry by
    // entry, the frame of every encoder entry whose picture is not listed
    // again later (an earlier entry of a reused picture stands for a frame
    // the picture no longer holds, and is never referred to).
    void CompareMarking()
    {
        std::map<uint32_t, int> encLong, decLong;
        for (uint32_t i = 0; i < enc_->numLongTerm; ++i)
            encLong[enc_->longTermList[i]->longTermFrameIdx] =
                Tag(encFrame_, enc_->longTermList[i]);
        for (uint32_t i = 0; i < dec_->numLongTerm; ++i)
            decLong[dec_->longTermList[i]->longTermFrameIdx] =
                Tag(decFrame_, dec_->longTermList[i]);
        EXPECT_EQ(encLong, decLong) << "long-term frames";
        EXPECT_EQ(enc_->numShortTerm, dec_->numShortTerm) << "short-term count";
        for (uint32_t i = 0; i < enc_->numShortTerm && i < dec_->numShortTerm; ++i)
        {
            const QelImage* e = enc_->shortTermList[i];
            // With short-term entries P, Q, P the map knows just the last frame coded into P, so
            // comparing the first entry would set a new frame against an old one. The decoder has
            // a separate picture for both.
            if (std::find(enc_->shortTermList + i + 1, enc_->shortTermList + enc_->numShortTerm,
                          e) != enc_->shortTermList + enc_->numShortTerm)
                continue;
            EXPECT_EQ(Tag(encFrame_, e), Tag(decFrame_, dec_->shortTermList[i]))
                << "short-term entry " << i;
        }
        EXPECT_LE(dec_->numShortTerm + dec_->numLongTerm, dec_->numRefFrames);
    }

    QelFrameList* enc_;
    QelFrameList* dec_;
    Settings s_;
    uint32_t frameNum_ = 0;
    std::map<const QelImage*, int> encFrame_, decFrame_;
};

} // namespace

// Runs forty settings: with the top layer dropped and kept, two each of modes 2 and 3 and sixteen
// of mode 4. 80 frames are enough for the schedule with the longest period to reach its IDR, at
// frame 13 * 4 = 52.
TEST_F(QelFrameListEncTest, DecoderReplayFormsTheEncodersListsAndMarking)
{
    // Makes a schedule of frame types: IDR at frame 0, then at multiples of period the next entry
    // of longTerm, starting over at its end. With 6 and {1, 3}, frame 6 is type 1, frame 12 type 3
    // and frame 18 type 1 again.
    auto idrThen = [](uint32_t period, std::vector<uint32_t> longTerm)
    {
        return [period, longTerm](uint32_t n) -> uint32_t
        {
            if (n == 0)
                return 3;
            // Period 0 means no further special frames. It is tested first because it guards both
            // the division and the empty longTerm.
            if (period != 0 && n % period == 0)
                return longTerm[(n / period - 1) % longTerm.size()];
            return 0;
        };
    };
    std::vector<Settings> settings;
    for (bool top : {false, true})
    {
        const std::string t = top ? ", top layer kept" : "";
        settings.push_back({2, top, false, false, idrThen(0, {}), "mode 2" + t});
        settings.push_back(
            {2, top, false, false, idrThen(6, {1, 3}), "mode 2, type 1 and IDR" + t});
        settings.push_back({3, top, false, false, idrThen(0, {}), "mode 3" + t});
        settings.push_back(
            {3, top, false, false, idrThen(8, {1, 3}), "mode 3, type 1 and IDR" + t});
        for (bool second : {false, true})
            for (bool older : {false, true})
            {
                const std::string v =
                    t + (second ? ", second reference" : "") + (older ? ", older long-term" : "");
                settings.push_back({4, top, second, older, idrThen(9, {1}), "mode 4, type 1" + v});
                settings.push_back({4, top, second, older, idrThen(7, {2}), "mode 4, type 2" + v});
                // Frame 6 (type 1) adds a second long-term picture to that of the IDR frame, so
                // frame 12 (type 2) can already take the older one.
                settings.push_back({4, top, second, older, idrThen(6, {1, 2, 1, 1, 3, 2, 2, 1}),
                                    "mode 4, mixed" + v});
                settings.push_back(
                    {4, top, second, older, idrThen(13, {1, 1, 2, 3}), "mode 4, long periods" + v});
            }
    }
    for (const Settings& s : settings)
    {
        // Both stores get the same number of references, as the sliding window depends on it: mode
        // 3 has 3, or 5 with the top layer kept.
        const uint32_t refs =
            QelConvertTLayerModeToNumRefFrames(s.tMode) + (s.topLayerIsRef ? 2 : 0);
        QelFrameList enc, dec;
        ASSERT_TRUE(Construct(&enc, s.tMode, refs));
        ASSERT_TRUE(Construct(&dec, 0, refs));
        Replay replay(this, &enc, &dec, s);
        for (uint32_t n = 0; n < 80; ++n)
            if (!replay.Frame(n))
                break;
        // Guards against a replay that passes without exercising the feature: at least one list
        // must have had two entries.
        if (s.tMode == 4 && s.secondRef)
        {
            EXPECT_EQ(1u, replay.lists_.count(2)) << s.what << ": two references used";
        }
        // The schedule with type 1 alone has no type 2 frame, so the count could not rise there.
        if (s.olderLongTerm && s.what.find("mixed") != std::string::npos)
        {
            EXPECT_LT(0, replay.olderUsed_) << s.what;
        }
        QelFrameListDestruct(&enc);
        QelFrameListDestruct(&dec);
        if (HasFailure())
            break;
    }
}

TEST_F(QelFrameListEncTest, ModificationAndMarkingCommands)
{
    QelFrameList list;
    // Mode 3 with the top layer kept: a new layer-0 frame names the newest
    // layer-0 frame four frame numbers back; a layer-1 frame two back.
    for (bool top : {true, false})
    {
        ASSERT_TRUE(Construct(&list, 3, 3 + (top ? 2 : 0)));
        uint32_t frameNum = 0;
        std::vector<std::vector<uint16_t>> written;
        for (uint32_t n = 0; n < 5; ++n)
        {
            QelRefPicCtrl ctrl{};
            const uint32_t type = n == 0 ? 3 : 0;
            const uint32_t position = QelFrameListGetTLyr_(&list, type);
            QelImage* picture =
                QelFrameListGetNewImageEnc(&list, &ctrl, position, frameNum, 1, type, top);
            ASSERT_NE(nullptr, picture);
            if (n > 0)
            {
                ASSERT_EQ(QEL_H264_STATUS_Success,
                          QelFrameListBuild_(&list, &ctrl, picture, position, false, false, false,
                                             false, top, false));
                std::vector<uint16_t> commands;
                for (int k = 0; ctrl.modification_of_pic_nums_idc[k] != 3; ++k)
                    commands.push_back(ctrl.abs_diff_pic_num_minus1[k]);
                EXPECT_EQ(commands.empty() ? 0 : 1, ctrl.ref_pic_list_modification_flag_l0);
                written.push_back(commands);
            }
            if (picture->isRefPic)
            {
                QelAddFrameToDPBEnc(&list, picture);
                ++frameNum;
            }
        }
        // Positions 1, 2, 3, 0.
        const std::vector<std::vector<uint16_t>> expected =
            top ? std::vector<std::vector<uint16_t>>{{}, {1}, {}, {3}}
                : std::vector<std::vector<uint16_t>>{{}, {}, {}, {1}};
        // The values are the frame number difference minus 1. With the top layer kept, frames 0 to
        // 4 have frame_num 0 to 4: frame 2 wants frame 0 but the newest is 1, so it writes 2 - 1 =
        // 1, and frame 4 writes 4 - 1 = 3. Without it, frames 1 and 3 are no references, frame 4
        // has frame_num 2 and writes 2 - 1 = 1. Where the wanted frame is the newest, no command
        // is needed.
        EXPECT_EQ(expected, written) << top;
        QelFrameListDestruct(&list);
    }

    // Mode 4: the long-term index of type 1 moves, type 2 keeps it.
    for (uint32_t type : {1u, 2u})
    {
        ASSERT_TRUE(Construct(&list, 4, 4));
        QelRefPicCtrl ctrl{};
        QelImage* idr = QelFrameListGetNewImageEnc(&list, &ctrl, 0, 0, 1, 3, false);
        // An IDR picture becomes long-term by its own flag, with index 0, and not by an adaptive
        // marking command.
        EXPECT_EQ(1, ctrl.long_term_reference_flag);
        EXPECT_EQ(0, ctrl.adaptive_ref_pic_marking_mode_flag);
        EXPECT_EQ(0u, idr->longTermFrameIdx);
        QelAddFrameToDPBEnc(&list, idr);
        ctrl = QelRefPicCtrl{};
        // Preset on purpose: these flags belong to IDR pictures, and the call for a later frame
        // must clear them.
        ctrl.no_output_of_prior_pics_flag = ctrl.long_term_reference_flag = 1;
        QelImage* ltr = QelFrameListGetNewImageEnc(&list, &ctrl, 0, 1, 1, type, false);
        EXPECT_EQ(0, ctrl.no_output_of_prior_pics_flag);
        EXPECT_EQ(0, ctrl.long_term_reference_flag);
        EXPECT_EQ(1, ctrl.adaptive_ref_pic_marking_mode_flag);
        EXPECT_EQ(0, ctrl.adaptive_ref_base_pic_marking_mode_flag);
        // Command 4 with 2 allows the long-term indices 0 and 1, command 6 gives the current
        // picture one of them, and 0 ends the list. Index 1 must be allowed before it is assigned,
        // hence the order.
        EXPECT_EQ(4, ctrl.memory_management_control_operation[0]);
        EXPECT_EQ(2, ctrl.max_long_term_frame_idx_plus1[0]);
        EXPECT_EQ(6, ctrl.memory_management_control_operation[1]);
        // After the IDR frame at index 0, type 1 takes index 1 and both pictures stay; type 2
        // takes index 0, which replaces the IDR picture.
        EXPECT_EQ(type == 1 ? 1 : 0, ctrl.long_term_frame_idx[1]);
        EXPECT_EQ(0, ctrl.memory_management_control_operation[2]);
        EXPECT_EQ(ctrl.long_term_frame_idx[1], ltr->longTermFrameIdx);
        EXPECT_EQ(1, ltr->isLongTerm);
        QelFrameListDestruct(&list);
    }
}

TEST_F(QelFrameListEncTest, PicturesPositionsAndToggles)
{
    QelFrameList list;
    EXPECT_EQ(2u, QelConvertTLayerModeToNumRefFrames(7));
    // Mode 2: the layer-0 frames alternate between the two pictures; after
    // two of them are stored the toggle is back where it started.
    ASSERT_TRUE(Construct(&list, 2, 2));
    // tl0Toggle names the newest layer-0 picture. It starts at 1, so the first layer-0 frame goes
    // into tl0Pics[0].
    const uint32_t start = list.tl0Toggle;
    std::vector<QelImage*> handedOut;
    std::vector<uint32_t> positions;
    for (uint32_t n = 0; n < 4; ++n)
    {
        QelRefPicCtrl ctrl{};
        positions.push_back(QelFrameListGetTLyr_(&list, 0));
        // Position 0 is passed for all four frames, yet frames 1 and 3 get tl1Pic: in mode 2 the
        // choice follows the pattern state kept in the store.
        QelImage* picture = QelFrameListGetNewImageEnc(&list, &ctrl, 0, n / 2, 1, 0, false);
        handedOut.push_back(picture);
        if (picture->isRefPic)
            QelAddFrameToDPBEnc(&list, picture);
    }
    EXPECT_EQ(start, list.tl0Toggle);
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 0, 1}), positions);
    EXPECT_EQ((std::vector<QelImage*>{list.tl0Pics[0], list.tl1Pic, list.tl0Pics[1], list.tl1Pic}),
              handedOut);
    EXPECT_EQ(0, list.tl1Pic->isRefPic);
    // Types 1 and 3 restart the pattern at position 0.
    EXPECT_EQ(0u, QelFrameListGetTLyr_(&list, 1));
    EXPECT_EQ(0u, QelFrameListGetTLyr_(&list, 3));
    QelFrameListDestruct(&list);

    // Modes 0 and 1: a reference frame takes the first free picture, a
    // non-reference frame the last one; none free: NULL.
    ASSERT_TRUE(Construct(&list, 0, 1));
    QelRefPicCtrl ctrl{};
    EXPECT_EQ(0u, QelFrameListGetTLyr_(&list, 0));
    EXPECT_EQ(list.nonRefImage, QelFrameListGetNewImageEnc(&list, &ctrl, 0, 0, 0, 0, false));
    for (uint32_t i = 0; i + 1 < list.numImages; ++i)
    {
        QelImage* picture = QelFrameListGetNewImageEnc(&list, &ctrl, 0, i, 1, 0, false);
        ASSERT_EQ(list.images[i], picture);
        // Held by hand, as nothing is stored here; otherwise the next call would return the same
        // picture.
        picture->isUsed = 1;
    }
    list.nonRefImage->isUsed = 1;
    EXPECT_EQ(nullptr, QelFrameListGetNewImageEnc(&list, &ctrl, 0, 9, 1, 0, false));
    QelFrameListDestruct(&list);

    // Stored reference frames of mode 0 form the initial list, newest first.
    ASSERT_TRUE(Construct(&list, 0, 2));
    // Two references fit, so storing frame 2 pushes frame 0 out.
    for (uint32_t n = 0; n < 3; ++n)
        QelAddFrameToDPBEnc(&list, QelFrameListGetNewImageEnc(&list, &ctrl, 0, n, 1, 0, false));
    ASSERT_EQ(QEL_H264_STATUS_Success, QelFrameListBuildEnc_(&list, false, false, 0));
    ASSERT_EQ(2u, list.numRefIdxL0);
    EXPECT_EQ(2u, list.refPicList0[0]->frame_num);
    EXPECT_EQ(1u, list.refPicList0[1]->frame_num);
    EXPECT_EQ(2u, list.prevRefFrameNum);
    list.tMode = 5;
    EXPECT_EQ(QEL_H264_STATUS_GeneralError, QelFrameListBuildEnc_(&list, false, false, 0));
    list.tMode = 0;
    QelFrameListDestruct(&list);
}

TEST_F(QelFrameListEncTest, ListsWithoutCommands)
{
    QelFrameList list;
    ASSERT_TRUE(Construct(&list, 4, 4));
    // Two long-term pictures held: the IDR frame and a type 1 frame.
    QelRefPicCtrl ctrl{};
    QelImage* first = QelFrameListGetNewImageEnc(&list, &ctrl, 0, 0, 1, 3, false);
    QelAddFrameToDPBEnc(&list, first);
    // The newer long-term picture stands first in longTermList, so the IDR picture becomes entry
    // 1.
    QelImage* second = QelFrameListGetNewImageEnc(&list, &ctrl, 0, 1, 1, 1, false);
    QelAddFrameToDPBEnc(&list, second);
    struct Case
    {
        uint32_t position;
        bool older, secondRef;
        QelImage *entry0, *entry1;
    };
    // The pictures are chosen by role: position 3 yields tl1Pic although no frame was coded into
    // it. At position 0 the older picture replaces the newer one, and the request for a second
    // reference has no effect.
    const Case cases[] = {
        {0, false, false, second, nullptr},      {0, true, true, first, nullptr},
        {1, false, true, second, first},         {2, false, false, second, nullptr},
        {3, false, false, list.tl1Pic, nullptr}, {3, false, true, list.tl1Pic, second},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(QEL_H264_STATUS_Success,
                  QelFrameListBuildEnc_(&list, c.older, c.secondRef, c.position));
        EXPECT_EQ(c.entry0, list.refPicList0[0]) << c.position;
        EXPECT_EQ(c.entry1 == nullptr ? 1u : 2u, list.numRefIdxL0) << c.position;
        EXPECT_EQ(c.entry1, list.refPicList0[1]) << c.position;
    }
    // The older long-term picture must be held.
    list.numLongTerm = 1;
    first->isUsed = 0;
    // The check fires in a child process, so the fields changed for it are still changed here and
    // must be restored by hand.
    EXPECT_DEATH(QelFrameListBuildEnc_(&list, true, false, 0), "fl->longTermList\\[1\\]->isUsed");
    first->isUsed = 1;
    list.numLongTerm = 2;
    QelFrameListDestruct(&list);

    // Modes 2 and 3 pick the newest layer-0 picture, and layer 1 at 3.
    for (uint32_t mode : {2u, 3u})
    {
        // The mode also serves as the reference count, since mode 2 needs 2 and mode 3 needs 3.
        ASSERT_TRUE(Construct(&list, mode, mode));
        for (uint32_t position : {0u, 1u, 2u, 3u})
        {
            // A second reference is asked for, but these modes still give a list of one.
            ASSERT_EQ(QEL_H264_STATUS_Success, QelFrameListBuildEnc_(&list, false, true, position));
            EXPECT_EQ(mode == 3 && position == 3 ? list.tl1Pic : list.tl0Pics[list.tl0Toggle],
                      list.refPicList0[0]);
            EXPECT_EQ(1u, list.numRefIdxL0);
        }
        QelFrameListDestruct(&list);
    }
}

TEST_F(QelFrameListEncTest, HmeChains)
{
    QelFrameList list;
    ASSERT_TRUE(Construct(&list, 2, 2, 640, 360));
    ASSERT_EQ(QEL_H264_STATUS_Success, QelHmeRefFramesAllocate_(&list, 2, &aligned_));
    for (uint32_t i = 0; i < list.numImages; ++i)
    {
        QelImage* image = list.images[i];
        // The last picture is the non-reference one, which gets no levels.
        if (i + 1 == list.numImages)
        {
            EXPECT_EQ(nullptr, image->hmeDown);
            continue;
        }
        QelImage* half = image->hmeDown;
        ASSERT_NE(nullptr, half);
        ASSERT_NE(nullptr, half->hmeDown);
        EXPECT_EQ(nullptr, half->hmeDown->hmeDown);
        EXPECT_EQ(image, half->hmeUp);
        EXPECT_EQ(half, half->hmeDown->hmeUp);
        // A level halves both sides: 640x360 gives 320x180, then 160x90.
        EXPECT_EQ(320u, half->width);
        EXPECT_EQ(180u, half->height);
        EXPECT_EQ(160u, half->hmeDown->width);
        EXPECT_EQ(90u, half->hmeDown->height);
        EXPECT_NE(nullptr, half->halfPelBuf[0]);
        EXPECT_NE(nullptr, half->hmeDown->halfPelBuf[0]);
    }
    // Storing a picture makes its levels stale.
    QelImage* picture = list.tl0Pics[0];
    // Set by hand so that the clearing can be seen; new samples in the picture no longer match the
    // levels made from the old ones.
    picture->hmeDown->hmeReady = picture->hmeDown->hmeDown->hmeReady = 1;
    picture->tFrameIdx = 0;
    QelAddFrameToDPBEnc(&list, picture);
    EXPECT_EQ(0, picture->hmeDown->hmeReady);
    EXPECT_EQ(0, picture->hmeDown->hmeDown->hmeReady);
    QelHmeRefFramesDeAllocate_(&list);
    for (uint32_t i = 0; i < list.numImages; ++i)
        EXPECT_EQ(nullptr, list.images[i]->hmeDown);
    // No levels, or a store of one picture: nothing.
    EXPECT_EQ(QEL_H264_STATUS_Success, QelHmeRefFramesAllocate_(&list, 0, &aligned_));
    EXPECT_EQ(nullptr, list.images[0]->hmeDown);
    QelFrameListDestruct(&list);

    // Every allocation failing in turn: 3 and nothing left.
    ASSERT_TRUE(Construct(&list, 2, 2, 64, 48));
    // The callback returns false while an allocation was made to fail and true once the call went
    // through. The store is shared by the attempts, so a failed one must leave it usable.
    ForEachAllocationFailure(test_,
                             [&]
                             {
                                 const QelH264Status status =
                                     QelHmeRefFramesAllocate_(&list, 2, &aligned_);
                                 if (status != QEL_H264_STATUS_Success)
                                 {
                                     EXPECT_EQ(QEL_H264_STATUS_MemoryAllocationError, status);
                                     for (uint32_t i = 0; i < list.numImages; ++i)
                                         EXPECT_EQ(nullptr, list.images[i]->hmeDown);
                                     return false;
                                 }
                                 QelHmeRefFramesDeAllocate_(&list);
                                 return true;
                             });
    QelFrameListDestruct(&list);
}

// Puts wrong values into the pattern fields of mode 4 and expects the reset to bring back those of
// construction.
TEST_F(QelFrameListEncTest, ResetOfThePattern)
{
    QelFrameList list;
    ASSERT_TRUE(Construct(&list, 4, 4));
    list.tl0Pics[0]->tFrameIdx = 9;
    list.tl0Toggle = 0;
    list.ltrIdx = 1;
    list.maxLongTermFrameIdx = 0;
    list.frameCnt = 6;
    QelFrameListResetFrameIdx(&list);
    EXPECT_EQ(4u, list.tl0Pics[0]->tFrameIdx);
    EXPECT_EQ(8u, list.tl0Pics[1]->tFrameIdx);
    EXPECT_EQ(1u, list.tl0Toggle);
    EXPECT_EQ(2u, list.ltrIdx);
    EXPECT_EQ(1, list.maxLongTermFrameIdx);
    EXPECT_EQ(0u, list.frameCnt);
    // The store over its references on entry is a broken invariant.
    list.numRefFrames = 0;
    list.numShortTerm = 1;
    list.shortTermList[0] = list.tl0Pics[0];
    EXPECT_DEATH(QelAddFrameToDPBEnc(&list, list.tl0Pics[1]),
                 "fl->numShortTerm \\+ fl->numLongTerm <= fl->numRefFrames");
    // The death check ran in a child process, so the store is still altered here and is made
    // consistent again before it is destructed.
    list.numShortTerm = 0;
    list.shortTermList[0] = nullptr;
    list.numRefFrames = 4;
    QelFrameListDestruct(&list);
}
