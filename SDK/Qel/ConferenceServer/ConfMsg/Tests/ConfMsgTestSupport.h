/*
 * Wraps the construct and destruct pairs of the C-style interface in owning types, so a test that
 * stops at a failed ASSERT still releases its strings, buffers and messages. A round trip feeds
 * Str and Bytes arguments to a builder inside Built, turns the message into text with Encode and
 * reads that text back through Parsed. Doc puts the usual envelope around a hand-written body for
 * tests that skip the builders. The owning types cannot be copied, because two copies would
 * release the same object twice. Fixtures derive from ConfMsgTest, which keeps the module
 * initialized while a suite runs.
 */
#pragma once
// Shared helpers of the ConfMsg tests: owned strings and byte buffers,
// built and received messages that clean up after themselves, encoded
// text and the module's log lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfMsgFuzzChecks.h"
#include "QelCsConfMsg.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace confmsgtest
{

// The conversion lets a temporary go straight into a builder call; its pointer is good only until
// the end of that full expression.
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
};

inline std::string Text(const QelString* s)
{
    return s == nullptr ? "<null>" : std::string(QelStringGetCStr(s), QelStringGetLength(s));
}

struct Bytes
{
    QelDataBuffer b;
    explicit Bytes(const std::vector<uint8_t>& bytes)
    {
        QelDataBufferConstruct(&b, bytes.size(), QelMallocAllocatorGet());
        // An empty vector's data() may be null, so nothing is written for it.
        if (!bytes.empty())
            QelDataBufferWriteBytes(&b, bytes.data(), bytes.size());
    }
    ~Bytes() { QelDataBufferDestruct(&b); }
    Bytes(const Bytes&) = delete;
    Bytes& operator=(const Bytes&) = delete;
    operator const QelDataBuffer*() const { return &b; }
};

inline std::vector<uint8_t> Of(const QelDataBuffer* b)
{
    const uint8_t* p = QelDataBufferGetDataConst(b);
    return p == nullptr ? std::vector<uint8_t>{}
                        : std::vector<uint8_t>(p, p + QelDataBufferGetLength(b));
}

// A builder's message in caller storage; ok is false when it was refused.
struct Built
{
    QelCsConfMsgParserMessage m;
    bool ok;
    // m is declared before ok, so its storage exists by the time ok's initializer runs the builder
    // on it.
    explicit Built(QelCsConfMsgParserMessage* (*build)(QelCsConfMsgParserMessage*))
        : ok(build(&m) != nullptr)
    {
    }
    template <class F> explicit Built(F build) : ok(build(&m) != nullptr) {}
    ~Built()
    {
        // A refused builder leaves nothing constructed in m, so destructing it then would work on
        // uninitialized storage.
        if (ok)
            QelCsConfMsgParserMessageDestruct(&m);
    }
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
};

// Owns a message allocated by the parser, hence Destroy rather than the Destruct used by Built. m
// is null when the text was rejected, so tests check it first.
struct Parsed
{
    QelCsConfMsgParserMessage* m;
    explicit Parsed(const std::string& text)
        : m(QelCsConfMsgCreateFromXml(text.data(), text.size()))
    {
    }
    ~Parsed()
    {
        if (m != nullptr)
            QelCsConfMsgParserMessageDestroy(m);
    }
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
};

inline std::string Encode(const QelCsConfMsgParserMessage* m)
{
    QelString out;
    // On failure out was never constructed, so this path must return without destructing it.
    if (QelCsConfMsgEncodeToXml(&out, m) == nullptr)
        return "<failed>";
    std::string text = Text(&out);
    QelStringDestruct(&out);
    return text;
}

inline const std::string kRoot = "<QelCsConfMsgParser:ConfMsgMessage "
                                 "xmlns:QelCsConfMsgParser=\"" QELCSCONFMSGPARSER_NAMESPACE "\">";
inline const std::string kRootEnd = "</QelCsConfMsgParser:ConfMsgMessage>";

// The body goes in unescaped, so a test can pass any markup, wrong documents included. Doc("")
// holds version 1.0.2 and message id 7 but no alternative.
inline std::string Doc(const std::string& body, unsigned id = 7,
                       const std::string& version = "1.0.2")
{
    return kRoot + "<Version>" + version + "</Version><MessageId>" + std::to_string(id) +
           "</MessageId>" + body + kRootEnd;
}

inline std::string DataPath(const std::string& name)
{
    return std::string(QEL_TEST_SOURCE_DIR) + "/Data/" + name;
}

class ConfMsgTest : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelCsConfMsgInitialize()); }
    static void TearDownTestSuite() { QelCsConfMsgUninitialize(); }
};

class ConfMsgLog : public qeltest::LogCapture
{
  public:
    ConfMsgLog() : LogCapture("QelCsConfMsg", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING}) {}
};

} // namespace confmsgtest
