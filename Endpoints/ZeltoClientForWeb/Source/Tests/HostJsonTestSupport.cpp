/*
 * Runs the JSON host code against a real client library and records what passes between them. Page
 * messages enter through Handle; in-events are read back from the application logic's test record,
 * while requests are caught by an adapter in front of the library's dispatch, which a test can
 * make answer in its place. The adapter's state is shared by all tests and guarded by one mutex,
 * so SetUp resets it before the library starts. InEvents and Requests return only what came after
 * the last MarkEvents.
 */
#include "HostJsonTestSupport.h"

#include "Products/Client/ClientLib/AppLogic.h"
#include "Products/Client/ClientLib/AppMachineInformation.h"
#include "Products/Client/ClientLib/AppRequestTesting.h"
#include "Products/Client/ClientLib/ZeltoClientTesting.h"
#include "Products/Client/ClientLib/AppLogicTesting.h"
#include "HostDomainApproval.h"
#include "HostRequest.h"
#include "Platform/Preferences/QelPreferencesTesting.h"
#include "SDK/Qel/Os/QelInit.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace hostjson_test
{

namespace
{

// Shared between the test, which sets the answer and reads the requests, and whichever thread
// issues a request; the mutex covers both members.
struct AdapterState
{
    std::mutex mutex;
    HostJsonFixture::Answer answer;
    std::vector<Seen> requests;
};

// A function-local static is created on first use, so it does not depend on the order of static
// initialization.
AdapterState& Adapter()
{
    static AdapterState state;
    return state;
}

// Takes its own copy of the bytes, as the caller's data may change or go away later. A null
// pointer gives no bytes but keeps the reported size.
Seen Copy(int32_t code, const void* data, uint32_t size)
{
    Seen seen{code, size, {}};
    if (data && size)
    {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        seen.bytes.assign(bytes, bytes + size);
    }
    return seen;
}

// Sits in front of the request dispatch: records every request as it
// arrives (a private request by its sub-code and data) and lets the test
// answer it; what the test leaves goes to the library's own dispatch.
bool AdapterRequest(int32_t request, void* data, uint32_t size, void*, int32_t* result)
{
    AdapterState& state = Adapter();
    HostJsonFixture::Answer answer;
    // The size is checked before the data is treated as a private request; anything else is
    // recorded as it came.
    bool isPrivate = request == ZELTO_CLIENT_REQUEST_PRIVATE && data &&
                     size == sizeof(ZeltoClientRequestPrivate_);
    int32_t code = request;
    void* payload = data;
    uint32_t payloadSize = size;
    if (isPrivate)
    {
        auto* privateRequest = static_cast<ZeltoClientRequestPrivate_*>(data);
        code = static_cast<int32_t>(privateRequest->requestType);
        payload = privateRequest->data;
        payloadSize = static_cast<uint32_t>(privateRequest->dataSize);
    }
    {
        // The answer is copied under the lock and called after it is released. Called inside, an
        // answer that issued another request or used SetAnswer would deadlock on this mutex.
        std::lock_guard<std::mutex> lock(state.mutex);
        state.requests.push_back(Copy(code, payload, payloadSize));
        answer = state.answer;
    }
    // An empty answer yields false, which means the request was not handled here.
    return answer && answer(code, payload, payloadSize, result);
}

// The library keeps its preferences under $XDG_CONFIG_HOME: this program and
// the hosts it runs keep them in a folder of their own.
class PreferencesEnvironment : public ::testing::Environment
{
  public:
    void SetUp() override
    {
        folder_ = std::make_unique<TempFolder>();
        setenv("XDG_CONFIG_HOME", folder_->path().c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("XDG_CONFIG_HOME");
        folder_.reset();
    }

  private:
    std::unique_ptr<TempFolder> folder_;
};

// Registered during static initialization, so it is in place before the tests run. gtest takes
// ownership of the object, so it must not be deleted here.
const auto* const kPreferencesEnvironment =
    ::testing::AddGlobalTestEnvironment(new PreferencesEnvironment);

} // namespace

TempFolder::TempFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/hostjson_XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer with a terminating
    // NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    char* made = mkdtemp(buffer.data());
    EXPECT_NE(nullptr, made);
    // If no folder could be made, the shared /tmp is used, and the destructor compares against
    // exactly this text to avoid deleting it.
    path_ = made ? made : "/tmp";
}

TempFolder::~TempFolder()
{
    if (path_ != "/tmp")
        std::system(("rm -rf '" + path_ + "'").c_str());
}

void TempFolder::write(const std::string& name, const std::string& bytes) const
{
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << bytes;
}

// A parse error is reported but does not stop the test; the caller then goes on with whatever
// value was read.
Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        << errors << " in " << text;
    return value;
}

::testing::AssertionResult JsonEqual(const std::string& expected, const Json::Value& actual)
{
    // Compared as the compact texts the page receives (a signed and an
    // unsigned number of the same value read alike there).
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    // The expected text is parsed and written again, so its spacing and the order of its members
    // do not matter.
    std::string want = Json::writeString(writer, ParseJson(expected));
    std::string got = Json::writeString(writer, actual);
    if (want == got)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << want << "\n  actual " << got;
}

// The order matters: test overrides for the endpoint id and preferences come before
// initialization, and the adapter is reset and installed before the start, so that requests made
// while starting are seen too.
void HostJsonFixture::SetUp()
{
    AppLogicResetForTesting();
    ASSERT_TRUE(QelOsInitialize());
    AppMachineSetEndpointIdForTesting("feedface");
    // Each test starts from preferences of its own (approved domains too).
    QelPreferencesSetFolderForTesting(dir_.path().c_str());
    logParams_ = {"error", 0, dir_.path().c_str(), "HostJson_", nullptr};
    ASSERT_TRUE(ZeltoClientInitialize(nullptr, nullptr, &logParams_));
    logs_ = new LogLines();
    {
        std::lock_guard<std::mutex> lock(Adapter().mutex);
        // The adapter outlives each fixture, so an answer left by the previous test would
        // otherwise still be in force.
        Adapter().answer = nullptr;
        Adapter().requests.clear();
    }
    AppRequestSetObserverForTesting(AdapterRequest, nullptr);
    HostDesktopTableClear();
    HostDomainReset();
    ASSERT_TRUE(StartLibrary());
    // Keeps events and requests of the start itself out of what the test sees.
    MarkEvents();
}

// Undoes SetUp, stopping the library before the observer and the log collector are removed. The
// stop is also reached when a test has already stopped the library.
void HostJsonFixture::TearDown()
{
    ZeltoClientStop();
    AppRequestSetObserverForTesting(nullptr, nullptr);
    delete logs_;
    logs_ = nullptr;
    EXPECT_TRUE(ZeltoClientUninitialize());
    AppMachineSetEndpointIdForTesting(nullptr);
    QelPreferencesSetFolderForTesting(nullptr);
    QelOsUninitialize();
    AppLogicResetForTesting();
}

bool HostJsonFixture::StartLibrary()
{
    return ZeltoClientStart(nullptr, nullptr, &logParams_, nullptr, nullptr, nullptr, nullptr,
                            false);
}

void HostJsonFixture::StopLibrary()
{
    ZeltoClientStop();
}

// The handler writes its reply into the request object, so the returned value has the page's
// members as well as result or error.
Json::Value HostJsonFixture::Handle(const std::string& text)
{
    Json::Value request = ParseJson(text);
    request["_direction"] = 1;
    request_handler handler;
    handler.handleRequest(request);
    return request;
}

// Replaces the current answer for all later requests; nullptr removes it and leaves them to the
// library.
void HostJsonFixture::SetAnswer(Answer answer)
{
    std::lock_guard<std::mutex> lock(Adapter().mutex);
    Adapter().answer = std::move(answer);
}

// Deletes nothing and only remembers the present counts, from which InEvents and Requests start
// reading.
void HostJsonFixture::MarkEvents()
{
    inEventMark_ = AppLogicGetInEventCountForTesting();
    std::lock_guard<std::mutex> lock(Adapter().mutex);
    requestMark_ = Adapter().requests.size();
}

std::vector<Seen> HostJsonFixture::InEvents()
{
    std::vector<Seen> events;
    int count = AppLogicGetInEventCountForTesting();
    // Must hold the largest record a test reads; the sign-in record, for example, takes 5944
    // bytes.
    std::vector<uint8_t> buffer(64 * 1024);
    for (int i = inEventMark_; i < count; ++i)
    {
        int32_t code = 0;
        uint32_t size = 0;
        // An event that can't be read back is skipped, so the result may be shorter than the
        // difference of the counts.
        if (!AppLogicGetInEventForTesting(i, &code, buffer.data(),
                                          static_cast<uint32_t>(buffer.size()), &size))
            continue;
        events.push_back(Copy(code, buffer.data(), size));
    }
    return events;
}

std::vector<Seen> HostJsonFixture::Requests()
{
    // Returns copies made under the lock, so the caller can look at them while further requests
    // arrive.
    std::lock_guard<std::mutex> lock(Adapter().mutex);
    return std::vector<Seen>(Adapter().requests.begin() + static_cast<long>(requestMark_),
                             Adapter().requests.end());
}

} // namespace hostjson_test
