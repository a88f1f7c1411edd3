#pragma once
// What the Zcap tests share: reading and writing whole documents, the
// namespace of the root, and checking a written document with xmllint
// against the hand-written schema and with Python's XML parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "AppZcapClient.h"
#include "AppZcapTransaction.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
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

// The suites' fixture: the module initialised around each suite.
class ZcapTest : public ::testing::Test
{
  public:
    static void SetUpTestSuite() { ASSERT_TRUE(AppZcapClientInitialize()); }
    static void TearDownTestSuite() { AppZcapClientUninitialize(); }
};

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

// Checks written documents against the hand-written schema (xmllint,
// quiet on success so that stderr stays empty) and with Python's parser,
// all in one run of each.
inline void ExpectValid(const std::vector<std::string>& documents)
{
    std::vector<std::string> files;
    std::string list;
    for (const std::string& document : documents)
    {
        char file[] = "/tmp/zcap-docXXXXXX";
        int fd = mkstemp(file);
        ASSERT_EQ(static_cast<ssize_t>(document.size()),
                  write(fd, document.data(), document.size()));
        close(fd);
        files.push_back(file);
        list += std::string(" ") + file;
    }
    std::string errors;
    std::string schema = std::string(QEL_TEST_SOURCE_DIR) + "/Data/zcap20.xsd";
    EXPECT_EQ(0, Run("xmllint --noout --quiet --schema " + schema + list, &errors));
    EXPECT_EQ("", errors);
    EXPECT_EQ(0, Run("python3 -c 'import sys, xml.etree.ElementTree as E\n"
                     "for f in sys.argv[1:]: E.parse(f)'" +
                         list,
                     &errors))
        << errors;
    for (const std::string& file : files)
        unlink(file.c_str());
}

// A client on the manual clock with its timers driven by hand, recording
// what it hands to its owner and what it sends. An optional reaction runs
// inside the event callback, as an owner's handling does.
class Harness
{
  public:
    struct Event
    {
        int event;
        AppZcapTransaction_* transaction;
    };
    struct Sent
    {
        std::string text;
        AppZcapTransaction_* transaction;
    };
    using Reaction = std::function<void(int event, AppZcapTransaction_* transaction)>;

    explicit Harness(const char* channel = "RAVO", bool start = true)
    {
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        QelTimerManagerConstruct(&timers_, 16, 1, Alloc());
        client_ = AppZcapClientCreate(channel, OnEvent, OnSend, this, &timers_, Alloc());
        if (start && client_)
            started_ = AppZcapClientStart(client_);
    }
    ~Harness()
    {
        AppZcapClientDestroy(client_);
        QelTimerManagerDestruct(&timers_);
        QelTimeClearManualMonotonicTimeForTesting();
    }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    AppZcapClient_* client() const { return client_; }
    bool started() const { return started_; }
    QelTimerManager* timers() { return &timers_; }
    void React(Reaction reaction)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reaction_ = std::move(reaction);
    }

    bool Receive(const std::string& text)
    {
        return AppZcapClientReceivedMessage(client_, reinterpret_cast<const uint8_t*>(text.data()),
                                            text.size());
    }
    // Moves the manual clock and runs the due timers.
    void Advance(QelTime delta)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(delta);
        QelTimerManagerExecute(&timers_, 0);
    }

    // Waits (real time, a few seconds at most) until n events or sends.
    bool WaitEvents(size_t n)
    {
        return Wait([&] { return events_.size() >= n; });
    }
    bool WaitSent(size_t n)
    {
        return Wait([&] { return sent_.size() >= n; });
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    size_t SentCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_.size();
    }
    Event EventAt(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.at(index);
    }
    std::vector<Sent> SentDocs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Lets the thread finish what is queued: a close queued behind it is
    // handled once an extension sent after it went out.
    void Settle()
    {
        AppZcapTransaction_* marker = AppZcapExtensionMessageTransactionCreate(client_, "<m/>");
        ASSERT_NE(nullptr, marker);
        ASSERT_TRUE(AppZcapExtensionMessageTransactionSend(marker));
        // Addresses are reused once freed: the marker is the last such send.
        const std::string text = Doc("<Extension><m/></Extension>");
        auto isMarker = [&](const Sent& sent)
        { return sent.transaction == marker && sent.text == text; };
        ASSERT_TRUE(Wait([&] { return std::any_of(sent_.begin(), sent_.end(), isMarker); }));
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.erase(std::find_if(sent_.rbegin(), sent_.rend(), isMarker).base() - 1);
    }

  private:
    template <typename Condition> bool Wait(Condition condition)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), condition);
    }
    static void OnEvent(AppZcapEventType_ event, AppZcapTransaction_* transaction, void* user)
    {
        auto* self = static_cast<Harness*>(user);
        Reaction reaction;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back({event, transaction});
            reaction = self->reaction_;
        }
        if (reaction)
            reaction(event, transaction);
        self->changed_.notify_all();
    }
    static bool OnSend(const uint8_t* bytes, size_t length, void* user,
                       AppZcapTransaction_* transaction)
    {
        auto* self = static_cast<Harness*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->sent_.push_back(
                {std::string(reinterpret_cast<const char*>(bytes), length), transaction});
        }
        self->changed_.notify_all();
        return true;
    }

    QelTimerManager timers_;
    AppZcapClient_* client_ = nullptr;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::vector<Sent> sent_;
    Reaction reaction_;
};

} // namespace zcaptest
