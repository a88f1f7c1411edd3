#pragma once
// Shared helpers of the RAVO tests: owned strings and buffers to pass to
// the builders, a builder's output as text, a received message that cleans
// up after itself, the fixtures' files, and the module initialised once per
// suite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QelCsRavo.h"
#include "RavoGetters.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"
#include "SDK/Qel/Xml/Tests/XmlTestSupport.h"

namespace ravotest
{

// A string argument; converts to the pointer the builders take.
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

// A byte-buffer argument.
struct Buf
{
    QelDataBuffer b;
    explicit Buf(const std::string& bytes)
    {
        QelDataBufferConstruct(&b, bytes.size(), QelMallocAllocatorGet());
        QelDataBufferWriteBytes(&b, bytes.data(), bytes.size());
    }
    ~Buf() { QelDataBufferDestruct(&b); }
    Buf(const Buf&) = delete;
    Buf& operator=(const Buf&) = delete;
    operator const QelDataBuffer*() const { return &b; }
};

// What a builder wrote, or "<failed>" when it returned NULL.
template <class Builder> std::string Built(Builder build)
{
    QelString out;
    if (build(&out) == nullptr)
        return "<failed>";
    std::string text(QelStringGetCStr(&out), QelStringGetLength(&out));
    QelStringDestruct(&out);
    return text;
}

// A received message.
struct Msg
{
    QelCsRavoMessage m;
    bool ok;
    explicit Msg(const std::string& text)
    {
        ok = QelCsRavoMessageConstruct(&m, text.data(), text.size()) != nullptr;
    }
    ~Msg() { QelCsRavoMessageDestruct(&m); }
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    const QelCsRavoMessage* get() const { return &m; }
};

using xmltest::ReadFile;

inline std::string DataPath(const std::string& name)
{
    return std::string(QEL_TEST_SOURCE_DIR) + "/Data/" + name;
}

inline std::string GoldenPath(const std::string& name)
{
    return std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/Golden/" + name + ".xml";
}

// The documents of a corpus folder, in name order.
inline std::vector<std::string> CorpusFolder(const std::string& folder)
{
    return xmltest::ReadCorpus({std::string(QEL_TEST_SOURCE_DIR) + "/Corpus/" + folder});
}

// The begin and end of the root as the builders write it.
inline const std::string kRoot = "<QelCsRavoParser:RavoMessage "
                                 "xmlns:QelCsRavoParser=\"" QELCSRAVOPARSER_NAMESPACE "\">";
inline const std::string kRootEnd = "</QelCsRavoParser:RavoMessage>";

// A document around a message's body, with the current header.
inline std::string Doc(const std::string& body, const std::string& sender = "manager",
                       unsigned id = 1, const std::string& version = "1.6.2")
{
    return kRoot + "<Version>" + version + "</Version><SenderId>" + sender +
           "</SenderId><MessageId>" + std::to_string(id) + "</MessageId>" + body + kRootEnd;
}

// The module for a whole suite; each test leaves the current mode and
// version behind.
class RavoTest : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(QelCsRavoInitialize()); }
    static void TearDownTestSuite() { QelCsRavoUninitialize(); }

  protected:
    void TearDown() override
    {
        QelCsRavoSetCompatibilityMode(QELCSRAVO_MODE_CURRENT);
        if (std::string(QelCsRavoGetVersion()) != QELCSRAVO_VERSION)
            QelCsRavoOverrideVersionStr(QELCSRAVO_MODE_CURRENT);
    }
};

// The module's ERROR and WARNING lines while it lives.
class RavoLog : public qeltest::LogCapture
{
  public:
    RavoLog() : LogCapture("QelCsRavo", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING}) {}
};

} // namespace ravotest
