// The participant's statistics window reading its own local participant:
// shared local sources and a point-to-point peer with one source, shown on
// the virtual dialog back end and refreshed by the main loop's timer on the
// manual clock.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Dialog/QelDialogTesting.h"
#include "Platform/Dialog/QelDialogWindow.h"
#include "Platform/MainLoop/QelMainLoopTesting.h"
#include "Platform/Network/QelNetworkTesting.h"
#include "QelAppFramework.h"
#include "QelAppParticipant.h"
#include "QelAppParticipantTestSupport.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Transport/Tests/QelNetworkInterfaceTestSupport.h"
#include "SDK/Qel/Ui/QelClientStatisticsDialogTesting.h"

namespace
{

constexpr const char* kInfinity = "\xE2\x88\x9E";

class QelAppStatisticsDialogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        QelNetworkUseVirtualBackEndForTesting(true);
        ASSERT_TRUE(QelAppFrameworkInitialize());
        qeltest::Script({qeltest::Entry("lo0", ""), qeltest::Entry("lo0", "127.0.0.1")});
        QelTimeSetManualMonotonicTimeForTesting(QelTimeSecs(100));
        ASSERT_NE(nullptr, QelMainLoopConstruct(&loop_, &kQelMainLoopVirtualOps, nullptr));
        QelMainLoopSetMain(&loop_);
        QelDialogScriptAnswers("");
        ASSERT_EQ(0, qeltest::ConstructLoopbackParticipant(&slot_, 0, nullptr));
    }
    void TearDown() override
    {
        if (slot_)
            QelAppParticipantDestruct(&slot_);
        QelMainLoopSetMain(nullptr);
        QelMainLoopDestruct(&loop_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelDialogInitialize(nullptr);
        QelNetworkVirtualAnswerEmptyAfter(SIZE_MAX);
        QelAppFrameworkUninitialize();
        QelNetworkUseVirtualBackEndForTesting(false);
    }
    QelLocalParticipant* Lp() { return QelAppParticipantGetLocalParticipant(&slot_); }
    QelDialogWindow* Window()
    {
        return QelClientStatisticsDialogGetWindowForTesting(&slot_->statisticsDialog);
    }
    std::string Cell(int32_t tag, size_t row, const char* id)
    {
        return QelDialogWindowTableCell(Window(), tag, row, id);
    }
    void Tick()
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(QelTimeSecs(1));
        QelMainLoopRunPending(&loop_);
    }

    QelMainLoop loop_;
    QelAppParticipant* slot_ = nullptr;
};

// A shared source of the participant, unshared and released on scope exit.
struct SharedSource
{
    QelLocalSource source;
    SharedSource(QelLocalParticipant* lp, QelSourceType type, const char* name)
    {
        EXPECT_NE(nullptr, QelLocalSourceConstruct(&source, type, name, nullptr, lp,
                                                   QelMallocAllocatorGetDefault()));
        EXPECT_EQ(0u, QelLocalSourceShare(&source));
    }
    ~SharedSource()
    {
        QelLocalSourceUnshare(&source);
        QelLocalSourceDestruct(&source);
    }
};

// A connected point-to-point call with a peer announcing one camera, made
// as the call would make it; undone on scope exit.
struct ScriptedPeer
{
    QelLocalParticipant* lp;
    QelRemoteParticipant peer;
    ScriptedPeer(QelLocalParticipant* participant, const char* name) : lp(participant)
    {
        QelAllocator* a = QelMallocAllocatorGetDefault();
        QelSource camera;
        QelSourceConstruct(&camera, QEL_SOURCETYPE_VIDEO, 77, a);
        QelSourceSetNameCStr(&camera, "Peer camera");
        QelVector_QelSource sources;
        QelVector_QelSourceConstructDefault(&sources, a);
        QelVector_QelSourcePushBack(&sources, &camera);
        QelUri uri;
        QelUriConstructCStr(&uri, "ravu:peer@127.0.0.1:5071", a);
        EXPECT_NE(nullptr,
                  QelRemoteParticipantConstruct(&peer, name, &uri, &sources, nullptr, lp, a));
        QelUriDestruct(&uri);
        QelVector_QelSourceDestruct(&sources);
        QelSourceDestruct(&camera);
        QelMutexLocker locker(&lp->lock);
        lp->peer = &peer;
        lp->state = QEL_LOCALPARTICIPANTCALLSTATE_CONNECTED;
    }
    ~ScriptedPeer()
    {
        {
            QelMutexLocker locker(&lp->lock);
            lp->peer = nullptr;
            lp->state = QEL_LOCALPARTICIPANTCALLSTATE_IDLE;
        }
        // The sources hold the participant: they go first, as a call's end
        // takes them.
        QelVector_QelRemoteSource sources;
        QelVector_QelRemoteSourceConstructDefault(&sources, QelMallocAllocatorGetDefault());
        QelRemoteParticipantClearSources_(&peer, &sources);
        QelVector_QelRemoteSourceDestruct(&sources);
        QelRemoteParticipantDestruct(&peer);
    }
};

TEST_F(QelAppStatisticsDialogTest, RefreshReadsTheLocalParticipant)
{
    {
        SharedSource camera(Lp(), QEL_SOURCETYPE_VIDEO, "Camera");
        SharedSource microphone(Lp(), QEL_SOURCETYPE_AUDIO, "Microphone");
        ScriptedPeer peer(Lp(), "Peer");

        QelAppParticipantShowStatistics(&slot_);
        ASSERT_EQ(1u, QelDialogScriptWindowsOpen());
        Tick();

        // No call has measured anything yet: no send estimate, nothing sent.
        EXPECT_STREQ(kInfinity, QelDialogWindowGetText(Window(), 4));
        EXPECT_STREQ("0", QelDialogWindowGetText(Window(), 8));
        EXPECT_STREQ("0", QelDialogWindowGetText(Window(), 13));

        ASSERT_EQ(1u, QelDialogWindowTableRowCount(Window(), 14));
        EXPECT_EQ("Camera", Cell(14, 0, "TXSourceName"));
        EXPECT_EQ("", Cell(14, 0, "TXEncoder"));    // no codec chosen outside a call
        EXPECT_EQ(kInfinity, Cell(14, 0, "TXRTT")); // no receiver report yet
        EXPECT_EQ("0", Cell(14, 0, "TXBitrate"));
        ASSERT_EQ(1u, QelDialogWindowTableRowCount(Window(), 15));
        EXPECT_EQ("Microphone", Cell(15, 0, "TXSourceName"));
        EXPECT_EQ("", Cell(15, 0, "TXClockChannel"));
        EXPECT_EQ(0u, QelDialogWindowTableRowCount(Window(), 16));

        ASSERT_EQ(1u, QelDialogWindowTableRowCount(Window(), 17));
        EXPECT_EQ("Peer", Cell(17, 0, "RXParticipant"));
        EXPECT_EQ("Peer camera", Cell(17, 0, "RXSourceName"));
        EXPECT_EQ("", Cell(17, 0, "RXDecoder")); // no media negotiated
        EXPECT_EQ("0/0", Cell(17, 0, "RXLostConcealed"));
        EXPECT_EQ(0u, QelDialogWindowTableRowCount(Window(), 18));
    }

    // The participant's destruction closes the open window with its timer.
    QelAppParticipantDestruct(&slot_);
    EXPECT_EQ(0u, QelDialogScriptWindowsOpen());
}

} // namespace
