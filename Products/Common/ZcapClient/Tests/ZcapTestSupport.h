#pragma once
// What the Zcap tests share: reading and writing whole documents, the
// namespace of the root, and checking a written document with xmllint
// against the hand-written schema and with Python's XML parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "AppZcapClient.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "ZCAP20.h"

namespace zcaptest
{

constexpr QelTime kMs = 1000000LL;
constexpr QelTime kSecond = 1000 * kMs;

inline QelAllocator* Alloc()
{
    return QelMallocAllocatorGet();
}

inline const std::string kRootOpen =
    std::string("<ZCAP20:Root xmlns:ZCAP20=\"") + ZCAP20_NAMESPACE + "\">";
inline const std::string kRootClose = "</ZCAP20:Root>";

// A whole qualified document around a body.
inline std::string Doc(const std::string& body)
{
    return kRootOpen + body + kRootClose;
}

// The message read from a text, freed with the holder.
class Message
{
  public:
    explicit Message(const std::string& text)
        : message_(ZCAP20MessageCreateFromXmlWithLength(text.data(), text.size(), Alloc()))
    {
    }
    ~Message()
    {
        if (message_)
            ZCAP20MessageDestroy(message_);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ZCAP20Message* get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

  private:
    ZCAP20Message* message_;
};

// The document a message writes; "<failed>" when writing fails.
inline std::string Write(const ZCAP20Message* message, bool qualified = true)
{
    QelString out;
    QelStringConstructDefault(&out, Alloc());
    bool ok = ZCAP20MessageEncodeRoot(message, qualified, true, &out);
    std::string text = ok ? std::string(QelStringGetCStr(&out), QelStringGetLength(&out))
                          : std::string("<failed>");
    QelStringDestruct(&out);
    return text;
}

// Runs a command; its exit status, and its standard error in *errors.
inline int Run(const std::string& command, std::string* errors)
{
    char errorFile[] = "/tmp/zcap-errXXXXXX";
    int fd = mkstemp(errorFile);
    close(fd);
    int status = std::system((command + " 2>" + errorFile).c_str());
    std::ifstream in(errorFile);
    errors->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    unlink(errorFile);
    return status;
}

// Checks one written document against the hand-written schema (xmllint,
// quiet on success so that stderr stays empty) and with Python's parser.
inline void ExpectValid(const std::string& document)
{
    char file[] = "/tmp/zcap-docXXXXXX";
    int fd = mkstemp(file);
    ASSERT_EQ(static_cast<ssize_t>(document.size()), write(fd, document.data(), document.size()));
    close(fd);
    std::string errors;
    std::string schema = std::string(QEL_TEST_SOURCE_DIR) + "/Data/zcap20.xsd";
    EXPECT_EQ(0, Run("xmllint --noout --quiet --schema " + schema + " " + file, &errors))
        << document;
    EXPECT_EQ("", errors) << document;
    EXPECT_EQ(0, Run(std::string("python3 -c 'import sys, xml.etree.ElementTree as E; "
                                 "E.parse(sys.argv[1])' ") +
                         file,
                     &errors))
        << document << errors;
    unlink(file);
}

} // namespace zcaptest
