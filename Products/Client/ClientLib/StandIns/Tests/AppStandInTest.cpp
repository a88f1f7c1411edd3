// The stand-in application logic's scripting and its approved-domain list.
#include <gtest/gtest.h>

#include "Products/Client/ClientLib/AppConfiguration.h"
#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/StandIns/AppStandInTesting.h"
#include "Products/Client/ClientLib/ZeltoClientRecords.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{

struct Seen
{
    std::mutex mutex;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> events;
};

void Record(int32_t event, const void* data, uint32_t size, void* user)
{
    Seen* seen = static_cast<Seen*>(user);
    std::lock_guard<std::mutex> lock(seen->mutex);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // An event without payload arrives with null data; it is stored as an empty vector, and the
    // size is ignored so no arithmetic is done on a null pointer.
    seen->events.emplace_back(event, std::vector<uint8_t>(p, p + (p ? size : 0)));
}

class AppStandInTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Reset comes before construction so that failures scripted by an earlier test cannot
        // reach this one.
        AppStandInReset();
        ASSERT_NE(nullptr, AppLogicConstruct(&logic_, Record, &seen_, nullptr, nullptr, nullptr));
    }
    void TearDown() override
    {
        // The logic goes first, while seen_, which its callback points to, is still alive. The
        // second reset leaves no scripts or domains for later tests.
        AppLogicDestruct(&logic_);
        AppStandInReset();
    }
    int32_t Private(uint32_t type, char* buffer, uint64_t size)
    {
        ZeltoClientRequestPrivate_ request;
        std::memset(&request, 0, sizeof(request));
        request.requestType = type;
        request.data = buffer;
        request.dataSize = size;
        return AppLogicOnGuiRequest(ZELTO_CLIENT_REQUEST_PRIVATE, &request, sizeof(request),
                                    &logic_);
    }
    bool Approved(const char* host)
    {
        // The host takes up to 257 bytes and the last byte, index 257, receives the answer.
        // Copying at most 257 characters keeps that byte zero beforehand, so a 1 there must come
        // from the request.
        char buffer[258] = {};
        std::strncpy(buffer, host, 257);
        EXPECT_EQ(0,
                  Private(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN, buffer, sizeof(buffer)));
        return buffer[257] == 1;
    }
    void Approve(const char* host)
    {
        char buffer[257] = {};
        std::strncpy(buffer, host, sizeof(buffer));
        EXPECT_EQ(
            0, Private(ZELTO_CLIENT_PRIVATE_REQUEST_SAVE_APPROVED_DOMAIN, buffer, sizeof(buffer)));
    }
    AppLogic logic_;
    Seen seen_;
};

TEST_F(AppStandInTest, ApprovedDomainsMatchWholeLabelsOnly)
{
    Approve("Example.com");
    EXPECT_TRUE(Approved("example.com"));
    EXPECT_TRUE(Approved("a.b.EXAMPLE.com"));
    EXPECT_FALSE(Approved("example.com.attacker.net"));
    EXPECT_FALSE(Approved("notexample.com"));
    EXPECT_FALSE(Approved(""));
    // A 257-byte text without NUL is read within the buffer.
    char full[258];
    std::memset(full, 'a', 257);
    // The suffix fills bytes 245 to 256, so the text ends right at the answer byte with no
    // terminator. That byte starts as 7 to show that the request really overwrites it with 1.
    std::memcpy(full + 257 - 12, ".example.com", 12);
    full[257] = 7;
    EXPECT_EQ(0, Private(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN, full, sizeof(full)));
    EXPECT_EQ(1, full[257]);
}

TEST_F(AppStandInTest, FullDomainListReplacesItsFirstSlot)
{
    // Ten names fill every slot, so the next new name has no empty one to go to and takes slot 0,
    // pushing out d0.org.
    for (int i = 0; i < 10; ++i)
        Approve(("d" + std::to_string(i) + ".org").c_str());
    EXPECT_EQ(10u, AppConfigurationGetNumOfApprovedDomains(nullptr));
    Approve("d3.org"); // already matched: not added again
    Approve("new.org");
    EXPECT_STREQ("new.org", AppConfigurationGetApprovedDomainNamesListAt(nullptr, 0));
    EXPECT_FALSE(Approved("d0.org"));
    EXPECT_TRUE(Approved("d9.org"));
    Approve(""); // empty texts are never added
    EXPECT_STREQ("new.org", AppConfigurationGetApprovedDomainNamesListAt(nullptr, 0));
}

TEST_F(AppStandInTest, PrivateRequestsCheckTheirSizes)
{
    char layout[20];
    // The non-zero fill makes the check of the last byte meaningful: it reads 0 only if the answer
    // covers all 20 bytes.
    std::memset(layout, 0x11, sizeof(layout));
    EXPECT_EQ(0, Private(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, layout, 20));
    EXPECT_EQ(0, layout[19]);
    EXPECT_NE(0, Private(ZELTO_CLIENT_PRIVATE_REQUEST_GET_LAYOUT, layout, 8));
    EXPECT_NE(0, Private(ZELTO_CLIENT_PRIVATE_REQUEST_IS_APPROVED_DOMAIN, layout, 20));
    EXPECT_EQ(0, Private(123456, layout, 20)); // unknown: logged and ignored
    // Four bytes cannot hold the private request record itself, so this is refused before any
    // request type matters.
    EXPECT_NE(0, AppLogicOnGuiRequest(ZELTO_CLIENT_REQUEST_PRIVATE, layout, 4, &logic_));
}

TEST_F(AppStandInTest, ScriptedFailuresCountDown)
{
    // Two failures are used up by the first two stops and the third succeeds. A count of -1 never
    // runs out, so it takes an explicit 0 to let start succeed again.
    AppStandInFailStep(APP_STANDIN_STEP_LOGIC_STOP, 2);
    EXPECT_FALSE(AppLogicStop(&logic_));
    EXPECT_FALSE(AppLogicStop(&logic_));
    EXPECT_TRUE(AppLogicStop(&logic_));
    AppStandInFailStep(APP_STANDIN_STEP_LOGIC_START, -1);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(AppLogicStart(&logic_, "id"));
    AppStandInFailStep(APP_STANDIN_STEP_LOGIC_START, 0);
    EXPECT_TRUE(AppLogicStart(&logic_, "id"));
    char id[8];
    EXPECT_TRUE(AppStandInGetLastEndpointId(id, sizeof(id)));
    EXPECT_STREQ("id", id);
}

TEST_F(AppStandInTest, InEventsAreRecordedAndCanBeAnswered)
{
    AppStandInSetEventReplies("1800:1200,1900:1203");
    ASSERT_TRUE(AppLogicStart(&logic_, "id"));
    uint32_t value = 42;
    AppLogicOnGuiEvent(1800, &value, sizeof(value), &logic_);
    AppLogicOnGuiEvent(1900, nullptr, 0, &logic_);
    // 2000 has no scripted reply, so three in-events are recorded but only two out-events follow.
    AppLogicOnGuiEvent(2000, nullptr, 0, &logic_);
    ASSERT_EQ(3, AppStandInGetInEventCount());
    int32_t code = 0;
    uint32_t copy = 0, size = 0;
    ASSERT_TRUE(AppStandInGetInEvent(0, &code, &copy, sizeof(copy), &size));
    EXPECT_EQ(1800, code);
    EXPECT_EQ(42u, copy);
    EXPECT_EQ(4u, size);
    ASSERT_EQ(2u, seen_.events.size());
    EXPECT_EQ(1200, seen_.events[0].first);
    EXPECT_EQ(1203, seen_.events[1].first);

    // A refused in-event is reported as out-event 100, message 86.
    AppStandInFailStep(APP_STANDIN_STEP_EVENT_QUEUE, 1);
    AppLogicOnGuiEvent(2000, nullptr, 0, &logic_);
    ASSERT_EQ(3u, seen_.events.size());
    EXPECT_EQ(ZELTO_CLIENT_OUT_EVENT_USER_MESSAGE, seen_.events[2].first);
    ASSERT_EQ(sizeof(ZeltoClientUserMessageType_), seen_.events[2].second.size());
    ZeltoClientUserMessageType_ m;
    std::memcpy(&m, seen_.events[2].second.data(), sizeof(m));
    EXPECT_EQ(86u, m.messageType);
    // Still 3: the refused in-event is reported to the callback but not recorded.
    EXPECT_EQ(3, AppStandInGetInEventCount());

    // Emitting directly uses the same callback as the scripted replies, so the event ends up last
    // in the same list.
    EXPECT_TRUE(AppStandInEmitOutEvent(2303, nullptr, 0));
    EXPECT_EQ(2303, seen_.events.back().first);
}

} // namespace
