// A started client library with its application logic behind it, the
// mapping handlers registered, and helpers to run a page message through the
// dispatcher and to see what reached the logic.
#ifndef HOST_JSON_TEST_SUPPORT_H
#define HOST_JSON_TEST_SUPPORT_H

#include "HostDispatch.h"
#include "SDK/Qel/Os/QelLog.h"
#include "Products/Client/ClientLib/ZeltoClient.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hostjson_test
{

// What a request or in-event carried: code, stated size and the bytes. For
// private requests (199999) `code` is the sub-code and the bytes are those
// of its data buffer with the stated size.
struct Seen
{
    int32_t code;
    uint32_t size;
    std::vector<uint8_t> bytes;
    template <typename R> R as() const
    {
        R record;
        std::memset(&record, 0, sizeof(record));
        std::memcpy(&record, bytes.data(), std::min(bytes.size(), sizeof(record)));
        return record;
    }
};

class TempFolder
{
  public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

// The messages of every category up to DEBUG.
class LogLines : public qeltest::LogCapture
{
  public:
    LogLines() : qeltest::LogCapture(AllCategoriesUpTo{"debug"}) {}
};

Json::Value ParseJson(const std::string& text);
// Equal as JSON values; on a difference the message shows both texts.
::testing::AssertionResult JsonEqual(const std::string& expected, const Json::Value& actual);

class HostJsonFixture : public ::testing::Test
{
  public:
    // Answers requests before the logic does: return true when handled
    // (with *result set). Private requests arrive with their sub-code.
    using Answer = std::function<bool(int32_t code, void* data, uint32_t size, int32_t* result)>;

  protected:
    void SetUp() override;
    void TearDown() override;

    // Runs one page message (a JSON text; "_direction": 1 is added) through
    // the dispatcher and returns the reply object.
    Json::Value Handle(const std::string& text);

    void SetAnswer(Answer answer);

    // In-events and requests since the last MarkEvents (or the test's start).
    void MarkEvents();
    std::vector<Seen> InEvents();
    std::vector<Seen> Requests();
    bool StartLibrary();
    void StopLibrary();

    TempFolder dir_;
    ZeltoClientLogParams_ logParams_{};
    LogLines* logs_ = nullptr;
    int inEventMark_ = 0;
    size_t requestMark_ = 0;
};

} // namespace hostjson_test

#endif
