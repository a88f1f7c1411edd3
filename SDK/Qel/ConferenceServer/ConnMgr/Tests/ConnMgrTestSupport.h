#pragma once
// A connection manager whose plain connections run on the in-memory
// transport, with its timers on a manager driven by hand on the manual
// clock, and an owner that records every callback.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgr.h"
#include "SDK/Qel/ConferenceServer/ConnMgr/QelCsConnMgrTesting.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/QelTimer.h"
#include "SDK/Qel/Transport/Testing/QelMemoryTransport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace connmgrtest
{

constexpr QelTime kSecond = 1000000000LL;

// The manager's messages at ERROR, WARNING and INFO.
class LogCapture : public qeltest::LogCapture
{
  public:
    LogCapture()
        : qeltest::LogCapture("QelCsConnMgr",
                              {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING, QEL_LOG_LEVEL_INFO})
    {
    }
};

// What the owner was told.
struct Owner
{
    std::atomic<int> established{0};
    std::atomic<int> closed{0};
    std::atomic<int> accepted{0};
    std::mutex mutex;
    std::vector<std::string> messages;
    std::vector<QelCsConnMgrConn*> inbound; // with a reference each
    bool adopt = false;                     // stop the auto-close of inbound ones
    bool deleteOnMessage = false;
    QelCsConnMgr* connMgr = nullptr;

    static Owner* Of(void* userData) { return static_cast<Owner*>(userData); }
    static void Established(QelCsConnMgrConn*, void* userData) { Of(userData)->established++; }
    static void Closed(QelCsConnMgrConn*, void* userData) { Of(userData)->closed++; }
    static void Received(QelCsConnMgrConn* conn, void* userData, const uint8_t* data, size_t length)
    {
        Owner* owner = Of(userData);
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            owner->messages.emplace_back(reinterpret_cast<const char*>(data), length);
        }
        if (owner->deleteOnMessage)
            QelCsConnMgrDeleteConn(owner->connMgr, conn);
    }
    static void NewConn(QelCsConnMgr*, void* owner, QelCsConnMgrConn* conn)
    {
        Owner* self = Of(owner);
        self->accepted++;
        QelCsConnMgrConnSetUserData(conn, self);
        QelCsConnMgrConnReferenceGet(conn);
        self->inbound.push_back(conn);
        if (self->adopt)
            QelCsConnMgrConnStopAutoClose(conn);
    }
    std::vector<std::string> Messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
};

inline const QelCsConnMgrCallbacks kCallbacks = {Owner::Established, Owner::Closed,
                                                 Owner::Received};

// A packet-stream frame as the peer writes it.
inline std::string Frame(const std::string& payload, uint8_t partial = 0)
{
    std::string frame = {'Q', 'E', 0, static_cast<char>(partial)};
    uint32_t n = static_cast<uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<char>((n >> shift) & 0xff));
    return frame + payload;
}

class ConnMgrFixture : public ::testing::Test
{
  protected:
    static constexpr const char* kServer = "192.0.2.10:443";

    void SetUp() override
    {
        ASSERT_TRUE(QelCsConnMgrInitialize());
        QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
        ASSERT_TRUE(QelTimerManagerConstruct(&timers_, 16, 1, QelMallocAllocatorGet()));
    }
    void TearDown() override
    {
        if (built_)
            DestroyManager();
        QelTimerManagerDestruct(&timers_);
        QelTimeClearManualMonotonicTimeForTesting();
        QelCsConnMgrUninitialize();
    }

    void BuildManager(bool useFramer = true, QelTime inboundAutoClose = 20 * kSecond,
                      int32_t precedence = -1)
    {
        ASSERT_TRUE(QelCsConnMgrConstruct(&connMgr_, &timers_, 1, 0, nullptr, precedence, false,
                                          useFramer, inboundAutoClose, &kCallbacks, Owner::NewConn,
                                          &owner_, QelMallocAllocatorGet()));
        QelCsConnMgrSetTransportsForTesting(&connMgr_, memory_->get(), nullptr);
        owner_.connMgr = &connMgr_;
        ASSERT_TRUE(QelCsConnMgrStart(&connMgr_));
        built_ = true;
    }
    void DestroyManager()
    {
        for (QelCsConnMgrConn* conn : owner_.inbound)
            QelCsConnMgrConnReferenceRelease(conn);
        owner_.inbound.clear();
        // Connections on the memory transport go before the manager's own
        // transports are torn down.
        QelCsConnMgrStop(&connMgr_);
        QelCsConnMgrDestruct(&connMgr_);
        built_ = false;
    }

    // A new outbound connection whose owner is owner_, with the caller's
    // reference.
    QelCsConnMgrConn* NewConn() { return QelCsConnMgrNewConn(&connMgr_, false, &owner_); }

    // Advances the manual clock, then delivers the network and runs due
    // timers.
    void Advance(QelTime delta)
    {
        QelTimeAdvanceManualMonotonicTimeForTesting(delta);
        network_.Deliver();
        QelTimerManagerExecute(&timers_, 0);
    }
    // Advances second by second, so that network and timers interleave.
    void AdvanceSeconds(int seconds)
    {
        for (int i = 0; i < seconds; ++i)
            Advance(kSecond);
    }

    // Bytes as the transport delivers them to the connection.
    bool Deliver(QelCsConnMgrConn* conn, const std::string& bytes)
    {
        return QelTransportReceiverProcessData(&connMgr_.receiver.base, conn->transportConnection,
                                               conn, reinterpret_cast<const uint8_t*>(bytes.data()),
                                               bytes.size(), 0, nullptr);
    }

    std::vector<std::string> SentTexts()
    {
        std::vector<std::string> texts;
        for (auto& entry : memory_->Sent())
            texts.emplace_back(entry.second.begin(), entry.second.end());
        return texts;
    }

    qelmem::Network network_;
    std::unique_ptr<qelmem::Transport> memory_ =
        std::make_unique<qelmem::Transport>(network_, "MemoryTCP", false);
    QelTimerManager timers_;
    QelCsConnMgr connMgr_;
    Owner owner_;
    bool built_ = false;
};

} // namespace connmgrtest
