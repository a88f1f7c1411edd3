// Domain approval with the scripted prompt, through the application logic's
// approved-domain list, and the host-local request types.
#include "Products/Client/ClientLib/AppDomainMatch.h"
#include "HostDomainApproval.h"
#include "HostJsonTestSupport.h"
#include "HostTestSupport.h"
#include "Platform/Dialog/QelDialog.h"
#include "Platform/Dialog/QelDialogTesting.h"
#include "Platform/MainLoop/QelMainLoop.h"

#include <thread>

using namespace hostjson_test;

namespace
{

// A name matches itself in any letter case, or a domain that ends in a dot plus that name with a
// label in front. So a.b.example.com matches example.com, but badexample.com does not, because the
// character before the name is no dot. An empty or null domain and an empty name match nothing.
TEST(AppDomainMatchTest, OnlyTheHostOrItsSubdomainsMatch)
{
    struct Case
    {
        const char* domain;
        const char* name;
        bool match;
    };
    for (const Case& c :
         std::vector<Case>{{"example.com", "example.com", true},
                           {"EXAMPLE.Com", "example.COM", true},
                           {"meet.example.com", "example.com", true},
                           {"a.b.example.com", "example.com", true},
                           {"example.com.attacker.net", "example.com", false},
                           {"badexample.com", "example.com", false},
                           {"xexample.com", "example.com", false},
                           {".example.com", "example.com", false}, // no label in front of the dot
                           {"example.co", "example.com", false},
                           {"com", "example.com", false},
                           {"", "example.com", false},
                           {"example.com", "", false},
                           {nullptr, "example.com", false}})
    {
        EXPECT_EQ(c.match, AppDomainMatch(c.domain, c.name))
            << (c.domain ? c.domain : "NULL") << " / " << c.name;
    }
    const char* list[] = {nullptr, "", "other.org", "example.com"};
    // The matching name is the fourth entry, so a count of 4 finds it past the null and empty
    // entries and a count of 3 does not. A null list matches nothing, whatever the count.
    EXPECT_TRUE(AppDomainMatchAny("www.example.com", list, 4));
    EXPECT_FALSE(AppDomainMatchAny("www.example.com", list, 3));
    EXPECT_FALSE(AppDomainMatchAny("www.example.com", nullptr, 4));
}

// Runs requests against the library with a main loop on its own thread and with dialog answers
// taken from a script. A test sets the domain and the script, sends a request through Handle(),
// then compares the reply, the messages written to the page, the prompts shown and the events that
// reached the library.
class ApprovalTest : public HostJsonFixture
{
  protected:
    void SetUp() override
    {
        HostJsonFixture::SetUp();
        ASSERT_NE(nullptr,
                  QelMainLoopConstruct(&loop_, &kQelMainLoopLinuxOps, QelMallocAllocatorGet()));
        // The loop must be constructed before this thread runs it.
        mainThread_ = std::thread([this] { QelMainLoopRun(&loop_); });
        QelMainLoopSetMain(&loop_);
        capture_ = std::make_unique<WriterCapture>();
        QelDialogScriptAnswers("");
    }
    void TearDown() override
    {
        // Ends the capture first, which gives stdout back before the rest is taken down.
        capture_.reset();
        // The loop is withdrawn as the main loop before it stops. The stop lets QelMainLoopRun
        // return so that the join can finish, and the loop is destructed once no thread uses it.
        QelMainLoopSetMain(nullptr);
        QelMainLoopStop(&loop_);
        mainThread_.join();
        QelMainLoopDestruct(&loop_);
        // Undoes the display name that one of the tests sets, so it does not carry over to the
        // next.
        QelDialogXlibConfigure(nullptr, 0);
        QelDialogInitialize(nullptr);
        HostJsonFixture::TearDown();
    }

    // Sends the same link on each call, so differing replies come from the domain, the script or
    // the state of the library.
    Json::Value GuestLink()
    {
        return Handle(
            R"({"type":"PrivateInEventZcsoapGuestLink","requestId":3,"portalUri":"https://portal",)"
            R"("roomKey":"key","guestName":"Gus","pin":"4321"})");
    }
    void SetDomain(const std::string& domain)
    {
        // The domain is put into the JSON text without escaping, so it must hold no quote or
        // backslash.
        EXPECT_EQ("ok",
                  Handle(R"({"type":"RequestSetDomain","domain":")" + domain + "\"}")["result"]
                      .asString());
    }
    // The messages the host sent to the page (the domain-approval messages).
    std::vector<Json::Value> PageMessages()
    {
        std::vector<Json::Value> messages;
        for (const std::string& text : capture_->frames())
            messages.push_back(ParseJson(text));
        return messages;
    }
    // Gives the text of the prompt at a zero-based index. If there was no such prompt the
    // expectation fails, and the text stays empty unless the call wrote to it.
    std::string ShownMessage(size_t index, bool* hadCheckBox = nullptr)
    {
        char text[512] = {};
        bool box = false;
        EXPECT_TRUE(QelDialogScriptShown(index, text, sizeof(text), &box));
        if (hadCheckBox)
            *hadCheckBox = box;
        return text;
    }
    // Counts the requests to store a domain. Zero after an approval means that it held for that
    // link and was not remembered.
    size_t Saves()
    {
        size_t saves = 0;
        for (const Seen& seen : Requests())
            if (seen.code == ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN)
                ++saves;
        return saves;
    }

    QelMainLoop loop_{};
    std::thread mainThread_;
    // Held by pointer so that a test can end one capture and begin another.
    std::unique_ptr<WriterCapture> capture_;
};

// The guest links the host handed to the library since the last mark. The
// library's own guest flow, started by an earlier link, may post in-events of
// its own meanwhile: only the host's link requests count.
size_t GuestLinks(const std::vector<Seen>& events)
{
    size_t links = 0;
    for (const Seen& seen : events)
        if (seen.code == ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP &&
            seen.size == sizeof(ZeltoClientPrivateInEventZcsoap_) &&
            seen.as<ZeltoClientPrivateInEventZcsoap_>().typeRequest == 57)
            ++links;
    return links;
}

// Follows one approval through: the prompt, the two messages to the page, the reply and the link
// with its members in the library's record. The box is offered but left unticked, which is why the
// second link prompts again.
TEST_F(ApprovalTest, YesApprovesOnceAndTheGuestLinkGoesOut)
{
    SetDomain("meet.example.com");
    QelDialogScriptAnswers("Yes");
    Json::Value reply = GuestLink();
    EXPECT_EQ("ok", reply["result"].asString());

    // The page hears of the prompt, then of the answer.
    std::vector<Json::Value> messages = PageMessages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_TRUE(JsonEqual(R"({"code":"","params":"","_direction":2})", messages[0]));
    EXPECT_TRUE(
        JsonEqual(R"({"code":270003,"params":{"joinStatus":true},"_direction":2})", messages[1]));
    ASSERT_EQ(1u, QelDialogScriptShownCount());
    bool box = false;
    EXPECT_EQ("meet.example.com", ShownMessage(0, &box));
    EXPECT_TRUE(box);

    // The link is the first in-event; the guest flow it starts may already
    // have posted its own behind it.
    const std::vector<Seen> events = InEvents();
    ASSERT_EQ(1u, GuestLinks(events));
    EXPECT_EQ(ZELTO_CLIENT_PRIVATE_IN_EVENT_ZCSOAP, events[0].code);
    ASSERT_EQ(sizeof(ZeltoClientPrivateInEventZcsoap_), events[0].size);
    auto link = events[0].as<ZeltoClientPrivateInEventZcsoap_>();
    EXPECT_EQ(57u, link.typeRequest);
    EXPECT_EQ(3, link.requestId);
    EXPECT_STREQ("https://portal", link.portalUri);
    EXPECT_STREQ("key", link.roomKey);
    EXPECT_STREQ("Gus", link.guestName);
    EXPECT_STREQ("4321", link.pin);

    // Without the box nothing is remembered: the next link asks again.
    EXPECT_EQ(0u, Saves());
    // No answers the question itself, OK the second prompt that confirms the refusal.
    QelDialogScriptAnswers("No,OK");
    EXPECT_EQ("ZeltoClient Can not get the Domain approval from enduser",
              GuestLink()["error"].asString());
}

// First saves the domain, then checks how far that approval reaches: to the host and the names
// below it, but not to names that merely contain it, nor to its parent example.com.
TEST_F(ApprovalTest, YesWithTheBoxTickedIsSavedAndNotAskedAgain)
{
    SetDomain("meet.example.com");
    QelDialogScriptAnswers("Yes+ticked");
    EXPECT_EQ("ok", GuestLink()["result"].asString());
    ASSERT_EQ(1u, Saves());
    for (const Seen& seen : Requests())
    {
        // The library receives other requests as well, among them possibly the one for the
        // approved list.
        if (seen.code != ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN)
            continue;
        // The record has a fixed size: the 16 characters of this domain are followed by a NUL, and
        // the full 257 bytes are sent.
        EXPECT_EQ(257u, seen.size);
        EXPECT_STREQ("meet.example.com", reinterpret_cast<const char*>(seen.bytes.data()));
    }
    EXPECT_TRUE(logs_->Contains(
        "OutputThread: InEventStart() [meet.example.com] is saved as approved domain"));

    // Approved for good: the host and its subdomains, in any case.
    for (const char* domain : {"meet.example.com", "MEET.Example.COM", "room.meet.example.com"})
    {
        SCOPED_TRACE(domain);
        SetDomain(domain);
        // A new script also restarts the count of prompts shown, which the check for 0 relies on.
        QelDialogScriptAnswers("");
        capture_.reset(); // one capture at a time: the old one restores stdout
        capture_ = std::make_unique<WriterCapture>();
        // Leaves the link of the previous round out of the count below.
        MarkEvents();
        EXPECT_EQ("ok", GuestLink()["result"].asString());
        EXPECT_EQ(0u, QelDialogScriptShownCount());
        std::vector<Json::Value> messages = PageMessages();
        // One message instead of two: without a prompt there is nothing to announce, but the page
        // still gets the outcome.
        ASSERT_EQ(1u, messages.size());
        EXPECT_TRUE(JsonEqual(R"({"code":270003,"params":{"joinStatus":true},"_direction":2})",
                              messages[0]));
        EXPECT_EQ(1u, GuestLinks(InEvents()));
    }

    // Look-alikes are not approved by it: the user is asked and refuses.
    for (const char* domain :
         {"meet.example.com.attacker.net", "evilmeet.example.com", "example.com"})
    {
        SCOPED_TRACE(domain);
        SetDomain(domain);
        QelDialogScriptAnswers("No,OK");
        MarkEvents();
        EXPECT_EQ("ZeltoClient Can not get the Domain approval from enduser",
                  GuestLink()["error"].asString());
        // The question and the confirmation of the refusal. With a remembered approval neither
        // would appear.
        EXPECT_EQ(2u, QelDialogScriptShownCount());
        EXPECT_EQ(0u, GuestLinks(InEvents()));
    }
}

TEST_F(ApprovalTest, NoThenOkRefusesAndNoThenJoinThenYesApproves)
{
    SetDomain("meet.example.com");
    QelDialogScriptAnswers("No,OK");
    Json::Value reply = GuestLink();
    EXPECT_EQ("ZeltoClient Can not get the Domain approval from enduser",
              reply["error"].asString());
    EXPECT_FALSE(reply.isMember("result"));
    // The refusal comes before the library call, so no event of any kind was posted.
    EXPECT_TRUE(InEvents().empty());
    ASSERT_EQ(2u, QelDialogScriptShownCount());
    EXPECT_EQ("You have selected not to join the video conference.", ShownMessage(1));
    std::vector<Json::Value> messages = PageMessages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_TRUE(
        JsonEqual(R"({"code":270003,"params":{"joinStatus":false},"_direction":2})", messages[1]));
    EXPECT_TRUE(logs_->Contains("OutputThread: PromptForUserApproval(): [meet.example.com] domain "
                                "is not approved by enduser"));

    // Join on the second prompt leads back to the question, which Yes then approves, so three
    // prompts are shown.
    QelDialogScriptAnswers("No,Join,Yes");
    // A different request type, to show that the approval is not tied to guest links.
    EXPECT_EQ("ok", Handle(R"({"type":"PrivateInEventStartMyMeeting"})")["result"].asString());
    EXPECT_EQ(3u, QelDialogScriptShownCount());
    // The whole list can be counted here, as the refused link started no guest flow that might add
    // events.
    ASSERT_EQ(1u, InEvents().size());
    EXPECT_EQ(ZELTO_CLIENT_PRIVATE_IN_EVENT_START_MY_MEETING, InEvents()[0].code);
    EXPECT_EQ(0u, InEvents()[0].size);
    EXPECT_EQ(0u, Saves());
}

// No domain is set, so the prompt uses a general name. There is nothing to remember, so no box is
// offered and the scripted tick leads to no save.
TEST_F(ApprovalTest, WithoutADomainThePromptNamesNoSiteAndOffersNoBox)
{
    QelDialogScriptAnswers("Yes+ticked");
    EXPECT_EQ("ok", GuestLink()["result"].asString());
    // Starts as true, so the check for false shows that the call really wrote it.
    bool box = true;
    EXPECT_EQ("Video Conferencing website", ShownMessage(0, &box));
    EXPECT_FALSE(box);
    EXPECT_EQ(0u, Saves());
}

// Covers two ways to fail, both ending in refusal: the approved list cannot be read, or the prompt
// cannot be shown.
TEST_F(ApprovalTest, WithoutTheLibraryOrADisplayNothingIsApproved)
{
    SetDomain("meet.example.com");
    QelDialogScriptAnswers("Yes");
    // With the library stopped the approved list cannot be fetched. The request is refused before
    // any prompt, so the scripted Yes goes unused.
    StopLibrary();
    EXPECT_EQ("ZeltoClient Can not get the Domain approval from enduser",
              GuestLink()["error"].asString());
    EXPECT_EQ(0u, QelDialogScriptShownCount());
    std::vector<Json::Value> messages = PageMessages();
    // No prompt was announced, so the refusal is the one message.
    ASSERT_EQ(1u, messages.size());
    EXPECT_TRUE(
        JsonEqual(R"({"code":270003,"params":{"joinStatus":false},"_direction":2})", messages[0]));
    EXPECT_TRUE(logs_->Contains("to get approved domains returned error: [1]"));

    // The library has to run again, so that the next refusal comes from the display and not from
    // the list.
    ASSERT_TRUE(StartLibrary());
    // The display is configured before the dialogs are initialized. From then on the prompt is
    // tried on that display and no longer answered by the script.
    QelDialogXlibConfigure(":4711", 0); // no display there
    QelDialogInitialize(nullptr);
    EXPECT_EQ("ZeltoClient Can not get the Domain approval from enduser",
              GuestLink()["error"].asString());
    EXPECT_TRUE(logs_->Contains(
        "The prompt cannot be shown (no display): [meet.example.com] is not approved"));
    EXPECT_TRUE(InEvents().empty());
}

TEST_F(ApprovalTest, HostLocalTypes)
{
    EXPECT_EQ(1, Handle(R"({"type":"RequestGetCameraStatus"})")["status"].asInt());
    // A missing domain is accepted and leaves the general name in place, while a number is refused
    // as unreadable.
    EXPECT_EQ("ok", Handle(R"({"type":"RequestSetDomain"})")["result"].asString());
    EXPECT_EQ("Video Conferencing website", HostDomainName());
    SetDomain("a.example");
    EXPECT_TRUE(logs_->Contains("OutputThread: RequestSetDomain() [a.example] domain is set."));
    EXPECT_EQ("unknown error",
              Handle(R"({"type":"RequestSetDomain","domain":7})")["error"].asString());
    // The refused request did not change the domain set before it.
    EXPECT_EQ("a.example", HostDomainName());
}

} // namespace
