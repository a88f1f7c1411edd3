// The generic plug-in operations with their defaults, the transport manager,
// the library's initialisation and the open-file limit.
#include "SDK/Qel/Transport/QelTransport.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "QelTransportTestSupport.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

namespace
{

// A transport whose sockets are plain records; CreateSocket fails on demand.
struct FakeTransport
{
    // Must stay first: the slots get a pointer to this member and cast it back to the
    // FakeTransport.
    QelTransport base;
    QelTransportPlugIn table;
    int failOnCall = 0; // 1-based CreateSocket call that fails
    // Counts failing calls too, so a test resets it to 0 before it sets a new failOnCall.
    int calls = 0;
    // Sockets created and not yet destroyed; an empty list after a failure shows that the
    // half-finished work was undone.
    std::vector<QelTransportSocket*> live;
};

// All slots are null, so a socket using this table gets the default behaviour everywhere. It is
// shared and nothing here writes to it.
QelTransportSocketPlugIn g_emptySocketTable = {};

QelTransportSocket* FakeCreateSocket(QelTransport* transport, const QelTransportAddress*)
{
    auto* fake = reinterpret_cast<FakeTransport*>(transport);
    // The counter is raised before the comparison, so the first call is number 1 and a failOnCall
    // of 0 matches none. With 2, the first call returns a socket and the second returns null.
    if (++fake->calls == fake->failOnCall)
        return nullptr;
    auto* socket = new QelTransportSocket;
    QelTransportSocketConstructBase(socket, &g_emptySocketTable);
    fake->live.push_back(socket);
    return socket;
}

// Counterpart of FakeCreateSocket: it takes the pointer off the list before deleting the object,
// so the list holds only sockets that still exist.
void FakeDestroySocket(QelTransport* transport, QelTransportSocket* socket)
{
    auto* fake = reinterpret_cast<FakeTransport*>(transport);
    std::erase(fake->live, socket);
    delete socket;
}

// Fills only the create and destroy slots. The pair test depends on this, since with no slot for a
// pair the generic code has to make two single sockets.
void MakeFake(FakeTransport* fake, const char* name, bool reliable, bool connectionless,
              bool framed)
{
    QelTransportPlugInConstruct(&fake->table, FakeCreateSocket, nullptr, FakeDestroySocket, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, name, reliable,
                                connectionless, framed);
    QelTransportConstructBase(&fake->base, &fake->table);
}

// Each test runs with the library initialised once. TearDown runs after the test body's locals are
// gone, so a fake transport must be unregistered within the body.
class QelTransportTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_TRUE(QelTransportInitialize()); }
    void TearDown() override { QelTransportUninitialize(); }
};

TEST_F(QelTransportTest, TablesKeepTheirSlotOrderAndFlags)
{
    FakeTransport udp;
    MakeFake(&udp, "UDP", false, true, true);
    EXPECT_STREQ("UDP", QelTransportGetName(&udp.base));
    EXPECT_FALSE(QelTransportIsReliable(&udp.base));
    EXPECT_TRUE(QelTransportIsConnectionless(&udp.base));
    EXPECT_TRUE(QelTransportIsFramed(&udp.base));
    // Guards the layout on which the casts in the slots depend.
    EXPECT_EQ(reinterpret_cast<void*>(&udp), reinterpret_cast<void*>(&udp.base));

    QelTransportReceiverPlugIn receiverTable;
    // Captures nothing, so it converts to the plain function pointer the table needs. Returning
    // whether the length is above 0 lets the two calls below show that the slot's result is passed
    // on: 1 byte gives true, 0 bytes gives false.
    auto processData = [](QelTransportReceiver*, QelTransportConnection*, void*, const uint8_t*,
                          size_t length, uint8_t, const QelTransportPacketInfo*)
    { return length > 0; };
    QelTransportReceiverPlugInConstruct(&receiverTable, nullptr, nullptr, nullptr, processData,
                                        nullptr);
    EXPECT_EQ(nullptr, receiverTable.newConnection);
    QelTransportReceiver receiver;
    QelTransportReceiverConstructBase(&receiver, &receiverTable);
    const uint8_t byte = 1;
    EXPECT_TRUE(QelTransportReceiverProcessData(&receiver, nullptr, nullptr, &byte, 1, 0, nullptr));
    EXPECT_FALSE(
        QelTransportReceiverProcessData(&receiver, nullptr, nullptr, &byte, 0, 0, nullptr));
}

// Every optional slot left empty gives its documented default.
TEST_F(QelTransportTest, EmptyOptionalSlotsGiveTheDefaults)
{
    QelTransportConnectionPlugIn connectionTable = {};
    QelTransportConnection connection;
    QelTransportConnectionConstructBase(&connection, &connectionTable);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(&connection));
    // Has no result to check; it must simply return when the slot is empty.
    QelTransportConnectionShutDown(&connection);
    // Starts as false so that the true seen afterwards must have been written by the default.
    bool backgroundable = false;
    EXPECT_TRUE(QelTransportConnectionGetBackgroundable(&connection, &backgroundable));
    EXPECT_TRUE(backgroundable);
    EXPECT_TRUE(QelTransportConnectionSetBackgroundable(&connection, false));
    size_t size = 0;
    int32_t precedence = 0;
    // Sizes and precedence have no sensible default, so without a slot both reading and setting
    // them report failure.
    EXPECT_FALSE(QelTransportConnectionGetSendBufferSize(&connection, &size));
    EXPECT_FALSE(QelTransportConnectionSetSendBufferSize(&connection, 1));
    EXPECT_FALSE(QelTransportConnectionGetRecvBufferSize(&connection, &size));
    EXPECT_FALSE(QelTransportConnectionSetRecvBufferSize(&connection, 1));
    EXPECT_FALSE(QelTransportConnectionGetPrecedence(&connection, &precedence));
    EXPECT_FALSE(QelTransportConnectionSetPrecedence(&connection, 46));
    // A null address is fine here, because the empty slot makes the call fail before an address is
    // needed.
    EXPECT_FALSE(QelTransportConnectionGetLocalAddress(&connection, nullptr));

    QelTransportSocket socket;
    QelTransportSocketConstructBase(&socket, &g_emptySocketTable);
    EXPECT_FALSE(QelTransportSocketSetSendBufferSize(&socket, 4096));
    EXPECT_FALSE(QelTransportSocketGetSendBufferSize(&socket, &size));
    EXPECT_FALSE(QelTransportSocketSetRecvBufferSize(&socket, 4096));
    EXPECT_FALSE(QelTransportSocketGetRecvBufferSize(&socket, &size));
    EXPECT_FALSE(QelTransportSocketGetPrecedence(&socket, &precedence));
    EXPECT_FALSE(QelTransportSocketSetPrecedence(&socket, 46));
    // Unlike the size calls, an empty compatibility slot answers true: a socket without the check
    // accepts the address.
    EXPECT_TRUE(QelTransportSocketCheckAddressCompatibility(&socket, nullptr));

    // Filled slots are called and their results normalised.
    QelTransportConnectionPlugIn filled = {};
    filled.getStatus = [](QelTransportConnection*) -> QelConnectionStatus
    { return QEL_CONNECTIONSTATUS_INPROGRESS; };
    filled.getBackgroundable = [](QelTransportConnection*, bool* value)
    {
        *value = false;
        return true;
    };
    // Sets the same connection up again with the other table. The variable backgroundable is still
    // true from the defaults above, so the false expected below can only come from the slot.
    QelTransportConnectionConstructBase(&connection, &filled);
    EXPECT_EQ(QEL_CONNECTIONSTATUS_INPROGRESS, QelTransportConnectionGetStatus(&connection));
    EXPECT_TRUE(QelTransportConnectionGetBackgroundable(&connection, &backgroundable));
    EXPECT_FALSE(backgroundable);
}

TEST_F(QelTransportTest, SocketPairWithoutSlotLeavesNothingBehindOnFailure)
{
    FakeTransport fake;
    MakeFake(&fake, "Fake", true, false, false);
    // The value 1 is a marker that is never dereferenced. It differs from both null and a real
    // socket, so the test can tell an output that was cleared from one that was not written.
    QelTransportSocket* first = reinterpret_cast<QelTransportSocket*>(1);
    QelTransportSocket* second = reinterpret_cast<QelTransportSocket*>(1);

    // The first socket is made and the second is refused, so the first must be destroyed again and
    // both outputs set to null.
    fake.failOnCall = 2;
    EXPECT_FALSE(QelTransportCreateSocketPair(&fake.base, nullptr, nullptr, &first, &second));
    EXPECT_EQ(nullptr, first);
    EXPECT_EQ(nullptr, second);
    EXPECT_TRUE(fake.live.empty());

    // A failing first socket leaves the second out untouched.
    fake.calls = 0;
    fake.failOnCall = 1;
    second = reinterpret_cast<QelTransportSocket*>(1);
    EXPECT_FALSE(QelTransportCreateSocketPair(&fake.base, nullptr, nullptr, &first, &second));
    EXPECT_EQ(nullptr, first);
    EXPECT_EQ(reinterpret_cast<QelTransportSocket*>(1), second);

    fake.calls = 0;
    fake.failOnCall = 0;
    // With failOnCall at 0 both calls succeed, and the caller now owns two separate sockets that
    // it has to destroy.
    ASSERT_TRUE(QelTransportCreateSocketPair(&fake.base, nullptr, nullptr, &first, &second));
    EXPECT_EQ(2u, fake.live.size());
    EXPECT_NE(first, second);
    QelTransportDestroySocket(&fake.base, first);
    QelTransportDestroySocket(&fake.base, second);
}

TEST_F(QelTransportTest, ManagerFindsTransportsByExactName)
{
    // Captures the manager's errors and warnings, since an unregister has no result and its
    // refusals can be seen only in the log.
    qeltest::LogCapture log("QelTransportManager", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_WARNING});
    QelTransportManager* manager = QelTransportManagerGetDefault();
    ASSERT_NE(nullptr, manager);
    FakeTransport tcp;
    FakeTransport other;
    MakeFake(&tcp, "TCP", true, false, false);
    // Has the same name as the first on purpose, so only the pointer tells the two apart.
    MakeFake(&other, "TCP", true, false, false);

    ASSERT_TRUE(QelTransportManagerRegisterTransport(manager, &tcp.base));
    EXPECT_EQ(&tcp.base, QelTransportManagerGetTransport(manager, "TCP"));
    EXPECT_EQ(nullptr, QelTransportManagerGetTransport(manager, "tcp"));
    EXPECT_TRUE(log.Contains("No transport registered for type tcp"));

    // A second transport under a taken name is refused; the first stays.
    EXPECT_FALSE(QelTransportManagerRegisterTransport(manager, &other.base));
    EXPECT_TRUE(log.Contains("Transport TCP already registered."));
    // Unregistering compares the transport as well as the name, so one that was refused cannot
    // remove the one that holds the name.
    QelTransportManagerUnregisterTransport(manager, &other.base);
    EXPECT_TRUE(log.Contains("Unregister failed: Not the transport registered for type TCP"));
    EXPECT_EQ(&tcp.base, QelTransportManagerGetTransport(manager, "TCP"));

    QelTransportManagerUnregisterTransport(manager, &tcp.base);
    EXPECT_EQ(nullptr, QelTransportManagerGetTransport(manager, "TCP"));
    QelTransportManagerUnregisterTransport(manager, &tcp.base);
    EXPECT_TRUE(log.Contains("Unregister failed: type TCP not registered"));

    // A proxy transport takes over the plain name.
    ASSERT_TRUE(QelTransportManagerRegisterTransport(manager, &other.base));
    EXPECT_EQ(&other.base, QelTransportManagerGetTransport(manager, "TCP"));
    // Needed before the test ends: the manager would otherwise keep a pointer to a transport on
    // this test's stack.
    QelTransportManagerUnregisterTransport(manager, &other.base);
}

TEST_F(QelTransportTest, InitialisationIsCountedAndRegistersTheCategories)
{
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName("QelTransport"));
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName("QelSocketEngine"));
    EXPECT_NE(QEL_LOG_CATEGORY_INVALID, QelLogGetCategoryByName("QelTransportManager"));
    QelTransportManager* manager = QelTransportManagerGetDefault();
    // This is the second initialisation, after the one in SetUp. The uninitialise below only takes
    // the count back to one, so the manager must remain the same object; TearDown drops the last
    // count.
    ASSERT_TRUE(QelTransportInitialize());
    EXPECT_EQ(manager, QelTransportManagerGetDefault());
    QelTransportUninitialize();
    EXPECT_EQ(manager, QelTransportManagerGetDefault());
}

// Runs the open-file step in a child with the given limits. A hard limit
// above the process's own needs the resource capability; without it the
// child keeps its current hard limit. Returns {hard, soft} afterwards, or
// {-1, -1}.
std::pair<long long, long long> LimitsAfterInit(rlim_t soft, rlim_t hard)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {-1, -1};
    // The limits are changed in a child because they apply to a whole process, and a lowered hard
    // limit cannot be raised again without privilege.
    pid_t child = fork();
    if (child == 0)
    {
        long long result[2] = {-1, -1};
        struct rlimit current;
        getrlimit(RLIMIT_NOFILE, &current);
        struct rlimit limit = {soft, hard};
        bool set = setrlimit(RLIMIT_NOFILE, &limit) == 0;
        // Only a refused raise of the hard limit is retried. For example, asking for 256 and
        // 100000 where the current hard limit is 65536 falls back to 256 and 65536.
        if (!set && errno == EPERM && hard > current.rlim_max)
        {
            limit = {soft, current.rlim_max};
            set = setrlimit(RLIMIT_NOFILE, &limit) == 0;
        }
        if (set && QelTransportOpenFileCountInit() && getrlimit(RLIMIT_NOFILE, &limit) == 0)
        {
            result[0] = static_cast<long long>(limit.rlim_max);
            result[1] = static_cast<long long>(limit.rlim_cur);
        }
        ssize_t written = write(channel[1], result, sizeof(result));
        // Leaves without running exit handlers or flushing buffers that the child inherited from
        // the test process.
        _exit(written == sizeof(result) ? 0 : 1);
    }
    // The parent's write end must be closed before the read; otherwise a child that died without
    // writing would leave the read waiting forever.
    close(channel[1]);
    long long result[2] = {-1, -1};
    if (read(channel[0], result, sizeof(result)) != sizeof(result))
        result[0] = result[1] = -1;
    close(channel[0]);
    int status = 0;
    // Reaps the child. Its exit status is not examined, as a failed write already shows up as a
    // short read.
    waitpid(child, &status, 0);
    return {result[0], result[1]};
}

TEST_F(QelTransportTest, OpenFileLimitIsRaisedToTheHardLimitOrTenThousand)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing hard limits needs root (CI runs as root)";
    // The hard limit of 4096 is below 10240, so the soft limit rises from 256 to 4096 and no
    // further.
    EXPECT_EQ(std::make_pair(4096LL, 4096LL), LimitsAfterInit(256, 4096));
    EXPECT_EQ(std::make_pair(100LL, 100LL), LimitsAfterInit(100, 100));
    // The hard limit reached depends on the machine, so it is taken from the result and reused in
    // the checks below rather than assumed to be 100000.
    auto [hard, soft] = LimitsAfterInit(256, 100000);
    ASSERT_GT(hard, 10240) << "no hard limit above 10240 available";
    EXPECT_EQ(10240, soft);
    // A soft limit already at 10240 stays there, even with room left below the hard limit.
    EXPECT_EQ(std::make_pair(hard, 10240LL), LimitsAfterInit(10240, 100000));
    // A soft limit above the wanted value is never lowered.
    EXPECT_EQ(std::make_pair(hard, hard), LimitsAfterInit(static_cast<rlim_t>(hard), 100000));
}

} // namespace
