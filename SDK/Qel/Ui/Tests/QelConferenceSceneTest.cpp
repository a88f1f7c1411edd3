// The conference-scene interface: dispatch through the tables (empty slots
// do nothing), the stream-parameters callback, and the report records whose
// parameters travel only with the states that carry a size.
#include <gtest/gtest.h>

#include "QelConferenceScene.h"

namespace
{

// Checks the function tables and change reports of the conference scene. One test builds a scene
// over a table with few slots filled and sees the calls arrive through globals and a record passed
// as user data. The other builds stream and slot reports and checks what construction, copy and
// assignment keep. The globals are not reset between tests, so the expected start count of 1 rests
// on there being one start call.
int g_started = 0;
uint32_t g_lastSize[2] = {0, 0};

bool Start(QelConferenceScene*)
{
    ++g_started;
    return true;
}

void Resize(QelConferenceScene*, uint32_t w, uint32_t h, bool)
{
    g_lastSize[0] = w;
    g_lastSize[1] = h;
}

// Records the arguments of a parameters call, so the test can check them after the dispatch
// returns.
struct Seen
{
    QelConferenceScene* scene = nullptr;
    uint32_t streams = 0, slots = 0;
};

uint32_t OnParameters(QelConferenceScene* scene, const QelConferenceSceneStreamChange*,
                      uint32_t streamCount, const QelConferenceSceneSlotChange*, uint32_t slotCount,
                      void* userData)
{
    // The pointer is the one given when the scene was constructed, not one given at registration,
    // so the cast holds only for scenes built over a Seen.
    auto* seen = static_cast<Seen*>(userData);
    *seen = {scene, streamCount, slotCount};
    // Differs from the 0 that comes back while no callback is registered, so the test can tell the
    // two apart.
    return 7;
}

TEST(ConferenceSceneTest, DispatchSkipsEmptySlotsAndTheCallbackGetsTheOwnersData)
{
    QelConferenceScenePlugIn table;
    // Only the first and fifth slots are filled; the others are null and must be skipped by the
    // dispatch.
    QelConferenceScenePlugInConstruct(&table, Start, nullptr, nullptr, nullptr, Resize, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    Seen seen;
    QelConferenceScene scene;
    QelConferenceSceneConstructBase(&scene, &table, &seen);
    EXPECT_TRUE(QelConferenceSceneStart(&scene));
    EXPECT_EQ(g_started, 1);
    QelConferenceSceneStop(&scene); // empty slot
    // An empty slot with a pointer result gives null.
    EXPECT_EQ(QelConferenceSceneCreateParticipant(&scene, "x", nullptr), nullptr);
    QelConferenceSceneResize(&scene, 640, 360, true);
    EXPECT_EQ(g_lastSize[1], 360u);

    // The counts 2 and 3 go with null arrays, which works because OnParameters reads the counts
    // and never the arrays.
    EXPECT_EQ(QelConferenceSceneSetStreamParameters(&scene, nullptr, 2, nullptr, 3), 0u);
    QelConferenceSceneRegisterStreamParametersCallback(&scene, OnParameters);
    EXPECT_EQ(QelConferenceSceneSetStreamParameters(&scene, nullptr, 2, nullptr, 3), 7u);
    EXPECT_EQ(seen.scene, &scene);
    EXPECT_EQ(seen.slots, 3u);

    QelConferenceSceneParticipantPlugIn participantTable;
    QelConferenceSceneParticipantPlugInConstruct(&participantTable, nullptr, nullptr, nullptr);
    EXPECT_EQ(participantTable.SetAudioBufferStats, nullptr);
    QelConferenceSceneButton button;
    QelConferenceSceneButtonConstructBase(&button, nullptr, nullptr, &seen);
    EXPECT_EQ(QelConferenceSceneButtonProcessClick(&button, nullptr), 0u);
    EXPECT_EQ(QelConferenceSceneButtonGetUserData(&button), &seen);
}

TEST(ConferenceSceneTest, ParametersTravelOnlyWithASizedStateOrAnEnabledSlot)
{
    QelConferenceSceneStreamParameters p;
    QelConferenceSceneStreamParametersConstruct(&p, 640, 360, 30);
    QelConferenceSceneStream stream;
    QelConferenceSceneStreamConstructBase(&stream, nullptr, QEL_CONFERENCE_SCENE_SOURCE_VIDEO, true,
                                          true, nullptr);
    EXPECT_TRUE(QelConferenceSceneStreamIsDynamic(&stream));
    // Here given says whether parameters are passed in, and kept whether the getter returns them.
    struct Case
    {
        uint32_t state;
        bool given, kept;
    };
    // State 1 alone keeps parameters, and only if there were some: states 0 and 2 drop the ones
    // passed, and state 1 without any returns null.
    for (const Case& c :
         {Case{0, true, false}, Case{1, true, true}, Case{1, false, false}, Case{2, true, false}})
    {
        QelConferenceSceneStreamChange change, copy, assigned;
        QelConferenceSceneStreamChangeConstruct(&change, &stream, c.state, c.given ? &p : nullptr);
        QelConferenceSceneStreamChangeConstructCopy(&copy, &change);
        // Starts with a different stream and with parameters in state 1, so the assignment has to
        // clear old values as well as copy new ones. Otherwise 640 x 360 at 30 would remain after
        // assigning a change in state 0.
        QelConferenceSceneStreamChangeConstruct(&assigned, nullptr, 1, &p);
        QelConferenceSceneStreamChangeAssign(&assigned, &change);
        for (const QelConferenceSceneStreamChange* x : {&change, &copy, &assigned})
        {
            SCOPED_TRACE(c.state);
            EXPECT_EQ(QelConferenceSceneStreamChangeGetStream(x), &stream);
            EXPECT_EQ(QelConferenceSceneStreamChangeGetState(x), c.state);
            const QelConferenceSceneStreamParameters* got =
                QelConferenceSceneStreamChangeGetParameters(x);
            ASSERT_EQ(got != nullptr, c.kept);
            if (got)
                EXPECT_TRUE(QelConferenceSceneStreamParametersEqual(got, &p));
            else
                EXPECT_EQ(x->parameters.width + x->parameters.height + x->parameters.frameRate, 0u);
        }
        // Two reports are never the same report.
        EXPECT_FALSE(QelConferenceSceneStreamChangeEqual(&change, &copy));
    }
    for (bool enabled : {false, true})
    {
        QelConferenceSceneSlotChange change, copy;
        // The same parameters go in on both passes, but only the enabled slot hands them back.
        QelConferenceSceneSlotChangeConstruct(&change, 31, enabled, &p);
        QelConferenceSceneSlotChangeConstructCopy(&copy, &change);
        EXPECT_EQ(QelConferenceSceneSlotChangeGetSlotIndex(&copy), 31u);
        EXPECT_EQ(QelConferenceSceneSlotChangeGetEnabled(&copy), enabled);
        EXPECT_EQ(QelConferenceSceneSlotChangeGetParameters(&copy) != nullptr, enabled);
        // The comparison is false even for a report against itself.
        EXPECT_FALSE(QelConferenceSceneSlotChangeEqual(&change, &change));
    }
    QelConferenceSceneStreamParameters other = p;
    // One field off by one is enough to make the parameters unequal, unlike the reports, which
    // never compare equal here.
    other.frameRate = 29;
    EXPECT_FALSE(QelConferenceSceneStreamParametersEqual(&p, &other));
}

} // namespace
