// Local sources shared through a participant whose media session has real
// audio and video connections on 127.0.0.1: ids, registration failures,
// show and hide as the session asks for them, and codec selection from the
// formats the remote side accepts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelClientFakeEncoderTestSupport.h"
#include "QelClientSender.h"
#include "QelLocalParticipantTestSupport.h"
#include "SDK/Qel/Signaling/QelConnection.h"

namespace
{

using lptest::Allocator;

// What the show callback reports for a width, height or frame rate that the request leaves unset.
// The sender's signed target size then reads -1, the same bit pattern.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// One raised show or hide callback. The text joins the action and the source name, as in "show
// camera"; a hide carries no numbers, so its record holds zeros.
struct ShowRecord
{
    std::string what;
    uint32_t width, height, frameRate;
};

// The callbacks are lambdas without captures, as a plain function pointer needs, so they cannot
// reach the fixture and leave their records in globals instead.
std::vector<ShowRecord> g_shows;
// One inner list for each call of the select-codec callback, so an empty outer list proves that
// the callback was not asked.
std::vector<std::vector<std::string>> g_candidates;
// The index the select-codec callback answers with. CodecSelection sets it before each step,
// because SetUp does not reset it.
int32_t g_choice = 0;

class LocalSourceTest : public lptest::NetworkParticipantTest
{
  protected:
    void SetUp() override
    {
        lptest::NetworkParticipantTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so its failure has
        // to be asked for here. A plain return from SetUp does not skip the test body, which is
        // why each test checks inside again.
        if (!inside || HasFatalFailure())
            return;
        // The globals outlive a fixture, so records of an earlier test in the same process would
        // otherwise be compared with this test's expectations.
        g_shows.clear();
        g_candidates.clear();
        Register();
        Connect();
        // One audio and one video connection, and none for text. SharingIdsAndReferences relies on
        // that gap to have the share of a text source refused.
        for (auto [type, format] :
             {std::pair{QEL_SOURCETYPE_AUDIO, std::pair<const char*, uint32_t>{"PCMU", 8000}},
              std::pair{QEL_SOURCETYPE_VIDEO, std::pair<const char*, uint32_t>{"H264", 90000}}})
        {
            QelConnection c;
            Offer(&c, QEL_PROFILE_AVPF, false, type, {format});
            ASSERT_EQ(0, QelLocalParticipantAddMediaConnection(&lp, &c));
            QelConnectionDestruct(&c);
        }
        QelLocalParticipantRegisterShowSourceCallback(
            &lp,
            [](QelLocalParticipant*, QelLocalSource* s, uint32_t w, uint32_t h, uint32_t f, void*) {
                g_shows.push_back({std::string("show ") + QelLocalSourceGetName(s), w, h, f});
            });
        QelLocalParticipantRegisterHideSourceCallback(
            &lp,
            [](QelLocalParticipant*, QelLocalSource* s, void*) {
                g_shows.push_back({std::string("hide ") + QelLocalSourceGetName(s), 0, 0, 0});
            });
    }
    // The returned handle carries the application's one reference, so the caller has to destruct
    // it.
    QelLocalSource Make(QelSourceType type, const char* name)
    {
        QelLocalSource s;
        EXPECT_NE(nullptr, QelLocalSourceConstruct(&s, type, name, nullptr, &lp, Allocator()));
        return s;
    }
    // Names in the order of the participant's list. The vector is destructed before returning, so
    // the call leaves no extra references behind to disturb the counts under test.
    std::vector<std::string> Listed()
    {
        std::vector<std::string> names;
        QelVector_QelLocalSource v;
        QelVector_QelLocalSourceConstructDefault(&v, Allocator());
        QelLocalParticipantGetLocalSources(&lp, &v);
        for (const QelLocalSource* s = v.begin; s != v.end; ++s)
            names.push_back(QelLocalSourceGetName(s));
        QelVector_QelLocalSourceDestruct(&v);
        return names;
    }
    // The remote connection of a type offering the named formats.
    void Remote(QelVector_QelConnection* out, QelSourceType type,
                const std::vector<const char*>& names)
    {
        std::vector<std::pair<const char*, uint32_t>> formats;
        // Opus is offered with a clock rate of 48000; other names get 8000.
        for (const char* n : names)
            formats.push_back({n, std::string(n) == "Opus" ? 48000u : 8000u});
        QelConnection c;
        Offer(&c, QEL_PROFILE_AVPF, false, type, formats);
        QelVector_QelConnectionPushBack(out, &c);
        QelConnectionDestruct(&c);
    }
};

TEST_F(LocalSourceTest, SharingIdsAndReferences)
{
    if (!inside)
        return;
    QelLocalSource camera = Make(QEL_SOURCETYPE_VIDEO, "camera");
    QelLocalSource microphone = Make(QEL_SOURCETYPE_AUDIO, "microphone");
    QelLocalSource chat = Make(QEL_SOURCETYPE_TEXT, "chat");
    struct Step
    {
        const char* what;
        QelLocalSource* source;
        bool share;
        uint32_t status;
        // Each share takes two fresh numbers, one for each id. Unsharing leaves the last pair
        // readable, and sharing again does not bring the old pair back.
        uint32_t id, secondaryId;
        int32_t references; // the application's, the list's and the session's
        std::vector<std::string> listed;
        int announced; // capabilities announced so far
    };
    // The steps build on each other and cannot be reordered. The camera starts with 1 and 2, the
    // microphone takes 3 and 4, and the camera's second share takes 5 and 6. The refused chat
    // share still uses up 7 and 8. A camera shared again goes to the end of the list.
    const Step steps[] = {
        {"share camera", &camera, true, 0, 1, 2, 3, {"camera"}, 3},
        {"share microphone", &microphone, true, 0, 3, 4, 3, {"camera", "microphone"}, 4},
        {"unshare camera", &camera, false, 0, 1, 2, 1, {"microphone"}, 5},
        {"share camera again", &camera, true, 0, 5, 6, 3, {"microphone", "camera"}, 6},
        // No text connection: the session refuses, nothing is kept.
        {"share chat", &chat, true, 1, 7, 8, 1, {"microphone", "camera"}, 6},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        if (s.share)
            EXPECT_EQ(s.status, QelLocalSourceShare(s.source));
        else
            QelLocalSourceUnshare(s.source);
        EXPECT_EQ(s.id, QelLocalSourceGetId(s.source));
        EXPECT_EQ(s.secondaryId, QelSourceGetSecondaryId(QelLocalSourceGetProperties(s.source)));
        // Three references mean shared: the handle in this test, the participant's list and the
        // session. An unshared or refused source is back to the handle alone.
        EXPECT_EQ(s.references, s.source->impl->referenceCount);
        // A sender exists exactly while the source is shared, so the reference count also tells
        // whether one is expected.
        EXPECT_EQ(s.references == 3, QelLocalSourceGetSender_(s.source) != nullptr);
        EXPECT_EQ(s.listed, Listed());
        // Each successful share or unshare announces once more, taking the count from 3 to 6; the
        // refused share leaves it at 6.
        EXPECT_EQ(s.announced, session.capabilitiesSet);
        // What the session last announced has to match the participant's own list, in names and in
        // order.
        EXPECT_EQ(s.listed, session.sourceNames);
    }
    QelLocalSource found;
    // The lookup hands out a handle that must be destructed. It goes by the current id, so 5 finds
    // the camera and its first id, 1, finds nothing.
    EXPECT_TRUE(QelLocalParticipantFindLocalSource(&lp, 5, &found));
    EXPECT_TRUE(QelLocalSourceEqual(&found, &camera));
    QelLocalSourceDestruct(&found);
    EXPECT_FALSE(QelLocalParticipantFindLocalSource(&lp, 1, &found));
    // Released while still shared: the participant's and the session's
    // references keep it until the participant goes.
    QelLocalSourceDestruct(&camera);
    QelLocalSourceDestruct(&microphone);
    QelLocalSourceDestruct(&chat);
}

// What a source answers before it is shared, while shared and after: the
// sender's state is reached only while there is one.
TEST_F(LocalSourceTest, SharedSourceOperations)
{
    if (!inside)
        return;
    QelLocalSource microphone = Make(QEL_SOURCETYPE_AUDIO, "microphone");
    // Stored before sharing and handed to the sender when it is made.
    QelLocalSourceImplSetMaxBitRate(microphone.impl, 48000);
    struct Phase
    {
        const char* what;
        int action; // 0 nothing, 1 share, 2 unshare
        bool haveSender;
    };
    // The third phase repeats the expectations of the first, which shows that unsharing takes the
    // sender away again.
    const Phase phases[] = {
        {"unshared", 0, false}, {"shared", 1, true}, {"unshared again", 2, false}};
    for (const Phase& p : phases)
    {
        SCOPED_TRACE(p.what);
        if (p.action == 1)
        {
            // Inside its own braces because the assertion macro expands to an if/else of its own.
            ASSERT_EQ(0u, QelLocalSourceShare(&microphone));
        }
        if (p.action == 2)
            QelLocalSourceUnshare(&microphone);
        QelClientSendStats stats;
        QelClientSendStatsConstruct(&stats);
        EXPECT_EQ(p.haveSender, QelLocalSourceGetStats(&microphone, &stats));
        QelClientSendStatsDestruct(&stats);
        // Without a sender the setting goes nowhere: the getter still answers false right after
        // true was set.
        QelLocalSourceSetFec(&microphone, true);
        EXPECT_EQ(p.haveSender, QelLocalSourceGetFec(&microphone));
        QelLocalSourceSetFec(&microphone, false);
        EXPECT_FALSE(QelLocalSourceGetFec(&microphone));
        QelLocalSourceSendIntra(&microphone); // no encoder: nothing happens
        if (p.haveSender)
        {
            // The 48000 stored before the share has reached the new sender. The 32000 set next
            // goes through the shared source.
            EXPECT_EQ(48000u, QelClientSenderGetMaxBitRate(QelLocalSourceGetSender_(&microphone)));
            QelLocalSourceSetMaxBitRate(&microphone, 32000);
            EXPECT_EQ(32000u, QelLocalSourceGetMaxBitRate(&microphone));
        }
    }
    // Read after the unshare: the 32000 set while a sender existed was also kept in the source
    // itself, so it outlives that sender.
    EXPECT_EQ(32000u, QelLocalSourceImplGetMaxBitRate(microphone.impl));
    QelLocalSourceDestruct(&microphone);
}

TEST_F(LocalSourceTest, ShowAndHide)
{
    if (!inside)
        return;
    QelLocalSource camera = Make(QEL_SOURCETYPE_VIDEO, "camera");
    ASSERT_EQ(0u, QelLocalSourceShare(&camera));
    // Borrowed from the shared source. It stays usable through all the steps because the camera is
    // not unshared in this test.
    QelClientSender* sender = QelLocalSourceGetSender_(&camera);
    QelShowParameters onlyFrameRate, sized;
    QelShowParametersConstruct(&onlyFrameRate);
    QelShowParametersSetFrameRate(&onlyFrameRate, 15);
    QelShowParametersConstruct(&sized);
    QelShowParametersSetWindowSize(&sized, 640, 360);
    QelShowParametersSetFrameRate(&sized, 30);
    struct Step
    {
        const char* what;
        uint32_t sourceId;
        int kind; // 0 show, 1 hide
        const QelShowParameters* parameters;
        std::vector<ShowRecord> raised;
        bool enabled;
        int32_t width, height;
        uint32_t frameRate;
    };
    // The camera is the first source shared, so its id is 1. The expected sender state carries
    // over between steps: hide clears enabled but leaves the frame rate at 15, and a show without
    // parameters then resets the rate to the unset value. Id 9 belongs to no source, so that hide
    // raises no callback and leaves the sender enabled at 640 by 360.
    const Step steps[] = {
        {"only a frame rate",
         1,
         0,
         &onlyFrameRate,
         {{"show camera", kAllOnes, kAllOnes, 15}},
         true,
         -1,
         -1,
         15},
        {"hide", 1, 1, nullptr, {{"hide camera", 0, 0, 0}}, false, -1, -1, 15},
        {"no parameters",
         1,
         0,
         nullptr,
         {{"show camera", kAllOnes, kAllOnes, kAllOnes}},
         true,
         -1,
         -1,
         kAllOnes},
        {"size and rate", 1, 0, &sized, {{"show camera", 640, 360, 30}}, true, 640, 360, 30},
        {"unknown source", 9, 1, nullptr, {}, true, 640, 360, 30},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        // Emptied for each step, so that the records compared below come from this request alone.
        g_shows.clear();
        if (s.kind == 0)
            stack.handler->table->ShowLocalSource(stack.handler, &session.session, s.sourceId,
                                                  s.parameters);
        else
            stack.handler->table->HideLocalSource(stack.handler, &session.session, s.sourceId);
        // Fatal on purpose: the loop below indexes both lists and would run past the shorter one
        // if the sizes differed.
        ASSERT_EQ(s.raised.size(), g_shows.size());
        for (size_t i = 0; i < s.raised.size(); ++i)
        {
            EXPECT_EQ(s.raised[i].what, g_shows[i].what);
            EXPECT_EQ(s.raised[i].width, g_shows[i].width);
            EXPECT_EQ(s.raised[i].height, g_shows[i].height);
            EXPECT_EQ(s.raised[i].frameRate, g_shows[i].frameRate);
        }
        EXPECT_EQ(s.enabled, sender->enabled);
        EXPECT_EQ(s.width, sender->targetResolution.width);
        EXPECT_EQ(s.height, sender->targetResolution.height);
        EXPECT_EQ(s.frameRate, sender->targetFrameRate);
    }
    QelLocalSourceDestruct(&camera);
}

TEST_F(LocalSourceTest, CodecSelection)
{
    if (!inside)
        return;
    // Only Opus has an encoder here, so a failing PCMU attempt shows in the
    // log before the Opus encoder is made.
    ASSERT_TRUE(QelLocalParticipantRegisterEncoderPlugIn(&lp, "Opus", qeltest::FakeEncoderTable(),
                                                         nullptr));
    QelLocalParticipantRegisterSelectCodecCallback(
        &lp,
        [](QelLocalParticipant*, QelLocalSource*, const QelVector_QelMedia* candidates,
           void*) -> int32_t
        {
            // The names are copied into strings, because the candidate vector belongs to the
            // caller of the callback.
            std::vector<std::string> names;
            for (const QelMedia* m = candidates->begin; m != candidates->end; ++m)
                names.push_back(QelStringGetCStr(&m->codecMimeType));
            g_candidates.push_back(names);
            return g_choice;
        });
    QelLocalSource microphone = Make(QEL_SOURCETYPE_AUDIO, "microphone");
    ASSERT_EQ(0u, QelLocalSourceShare(&microphone));
    struct Step
    {
        const char* what;
        QelSourceType remoteType;
        std::vector<const char*> offered;
        int32_t choice;
        std::vector<std::vector<std::string>> candidates;
        std::vector<std::string> attempts; // sender log lines, in order
        const char* selected;              // NULL: the encoder is cleared
        const char* fec;                   // the stored FEC format
    };
    // In the first step ulpfec and rtx are not offered as candidates, which leaves PCMU at 0 and
    // Opus at 1. The answer 5 is outside that range, so the candidates are tried in their order:
    // PCMU fails for want of an encoder and Opus is chosen. In the second step the remote side has
    // no audio connection, so the callback is not asked and the encoder is cleared, while the FEC
    // format found earlier stays.
    const Step steps[] = {
        {"callback out of range",
         QEL_SOURCETYPE_AUDIO,
         {"PCMU", "ulpfec", "rtx", "Opus"},
         5,
         {{"PCMU", "Opus"}},
         {"No encoder plug-in registered for codec PCMU", "Created encoder for codec Opus"},
         "Opus",
         "ulpfec"},
        {"no connection of the type", QEL_SOURCETYPE_VIDEO, {"H264"}, 0, {}, {}, nullptr, "ulpfec"},
    };
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.what);
        g_candidates.clear();
        g_choice = s.choice;
        QelVector_QelConnection remote;
        QelVector_QelConnectionConstructDefault(&remote, Allocator());
        Remote(&remote, s.remoteType, s.offered);
        // Has to exist before the selection runs, since the attempts are read from the log lines
        // written during it.
        qeltest::LogCapture log({"QelClientSender"},
                                qeltest::LogLevels(QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO));
        QelLocalParticipantSelectCodecs(&lp, &remote);
        QelVector_QelConnectionDestruct(&remote);
        EXPECT_EQ(s.candidates, g_candidates);
        // Collected in the order of the log, so the comparison checks the sequence of attempts as
        // well as their presence.
        std::vector<std::string> attempts;
        for (const std::string& line : log.Messages())
            for (const std::string& expected : s.attempts)
                if (line.find(expected) != std::string::npos)
                    attempts.push_back(expected);
        EXPECT_EQ(s.attempts, attempts);
        QelMedia media;
        // Constructed before the query and destructed after it whether or not the source has a
        // format to give.
        QelMediaConstruct(&media, 0, "", Allocator());
        EXPECT_EQ(s.selected != nullptr, QelLocalSourceGetMedia(&microphone, &media));
        if (s.selected != nullptr)
        {
            EXPECT_STREQ(s.selected, QelStringGetCStr(&media.codecMimeType));
        }
        QelMediaDestruct(&media);
        const QelMedia* fec =
            QelClientMediaSessionGetFecMedia(&lp.mediaSession, QEL_SOURCETYPE_AUDIO);
        // Fatal, because the next line reads through the pointer.
        ASSERT_NE(nullptr, fec);
        EXPECT_STREQ(s.fec, QelStringGetCStr(&fec->codecMimeType));
    }
    QelLocalSourceDestruct(&microphone);
}

} // namespace
