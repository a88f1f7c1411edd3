#pragma once
// Shared helpers of the ConfData tests: owned string arguments, received
// messages that clean up after themselves, encoded text, and the module
// initialised once per suite.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "QelCsConfData.h"
#include "QelCsConfDataTables.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace confdatatest
{

// A string argument; converts to the pointer the operations take.
struct Str
{
    QelString s;
    explicit Str(const std::string& text)
    {
        QelStringConstructCStrLen(&s, text.data(), text.size(), QelMallocAllocatorGet());
    }
    ~Str() { QelStringDestruct(&s); }
    Str(const Str&) = delete;
    Str& operator=(const Str&) = delete;
    operator const QelString*() const { return &s; }
    const QelString* get() const { return &s; }
};

// An optional string argument: NULL when not given.
struct OptStr
{
    std::optional<Str> s;
    OptStr() = default;
    OptStr(const std::optional<std::string>& text)
    {
        if (text)
            s.emplace(*text);
    }
    operator const QelString*() const { return s ? s->get() : nullptr; }
};

inline std::string Text(const QelString* s)
{
    return s == nullptr ? "<null>" : std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

// A message received as text; NULL when rejected.
struct Parsed
{
    QelCsConfDataParserMessage* m;
    explicit Parsed(const std::string& text)
        : m(QelCsConfDataMessageCreateFromXml(text.data(), text.size()))
    {
    }
    ~Parsed()
    {
        if (m != nullptr)
            QelCsConfDataParserMessageDestroy(m);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

// A message in caller storage.
struct Built
{
    QelCsConfDataParserMessage m;
    explicit Built(QelUint id = 1, QelCsConfDataParserMessageTypes type = 0)
    {
        EXPECT_NE(nullptr, QelCsConfDataMessageConstruct(&m, id, type));
    }
    ~Built() { QelCsConfDataParserMessageDestruct(&m); }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
};

// The document of a message, "<failed>" when encoding failed.
inline std::string Encode(const QelCsConfDataParserMessage* m)
{
    QelString out;
    if (QelCsConfDataMessageEncodeToXml(&out, m) == nullptr)
        return "<failed>";
    std::string text = Text(&out);
    QelStringDestruct(&out);
    return text;
}

// An item list of one kind that cleans up after itself.
template <class V, void (*Destruct)(V*)> struct List
{
    V v;
    List() { v.allocator = QelMallocAllocatorGet(), v.begin = v.end = v.limit = nullptr; }
    ~List() { Destruct(&v); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    V* operator&() { return &v; }
    QelSizeT size() const { return static_cast<QelSizeT>(v.end - v.begin); }
};
typedef List<QelVector_QelCsConfDataParserCameraType,
             QelVector_QelCsConfDataParserCameraTypeDestruct>
    CameraList;
typedef List<QelVector_QelCsConfDataParserRecorderType,
             QelVector_QelCsConfDataParserRecorderTypeDestruct>
    RecorderList;
typedef List<QelVector_QelCsConfDataParserParticipantType,
             QelVector_QelCsConfDataParserParticipantTypeDestruct>
    ParticipantList;
typedef List<QelVector_QelCsConfDataParserRouterType,
             QelVector_QelCsConfDataParserRouterTypeDestruct>
    RouterList;

inline const std::string kRoot = "<QelCsConfDataParser:ConfDataMessage "
                                 "xmlns:QelCsConfDataParser=\"" QELCSCONFDATAPARSER_NAMESPACE "\">";
inline const std::string kRootEnd = "</QelCsConfDataParser:ConfDataMessage>";

// A document around a message's body.
inline std::string Doc(const std::string& body, const std::string& type = "Notify", unsigned id = 7)
{
    return kRoot + "<Version>1.0.1.0</Version><MessageId>" + std::to_string(id) +
           "</MessageId><MessageType>" + type + "</MessageType>" + body + kRootEnd;
}

inline std::string DataPath(const std::string& name)
{
    return std::string(QEL_TEST_SOURCE_DIR) + "/Data/" + name;
}

// The module for a whole suite.
class ConfDataTest : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelCsConfDataInitialize()); }
    static void TearDownTestSuite() { QelCsConfDataUninitialize(); }
};

// The module's log lines at the levels asked for while it lives.
class ConfDataLog : public qeltest::LogCapture
{
  public:
    explicit ConfDataLog(std::initializer_list<int> levels = {QEL_LOG_LEVEL_ERROR,
                                                              QEL_LOG_LEVEL_WARNING})
        : LogCapture("QelCsConfData", levels)
    {
    }
};

} // namespace confdatatest
