// The TLS transport against OpenSSL's own tools on loopback, inside a
// private network namespace: our client against `openssl s_server` (host
// names, authorities, pre-shared keys, long chains, the send queue, closes,
// destruction inside ProcessData), our server against `openssl s_client`
// (client certificates, pre-shared keys, protocol versions, renegotiation,
// close_notify), and the expiry of silent incoming connections on the
// manual clock. Certificates are made once per run by make-test-certs.sh.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QelCsTlsTestSupport.h"
#include "QelCsTlsTransportInternal.h"
#include "SDK/Qel/Os/QelOsTesting.h"
#include "SDK/Qel/Os/Tests/QelCaptureTestSupport.h"
#include "SDK/Qel/Transport/Tests/QelTransportTestSupport.h"

namespace
{

using qeltest::RecordingReceiver;
using qeltest::Str;
using qeltest::TestAddress;
using qeltest::TlsOverTcp;
using qeltest::WaitFor;

// QelTime counts nanoseconds, so 5 * kSecond is 5000000000.
constexpr QelTime kSecond = 1000000000;

// Gives an empty string when the variable is unset, because a std::string must not be built from a
// null pointer.
std::string CertDir()
{
    const char* dir = std::getenv("QEL_TLS_TEST_CERTS");
    return dir ? dir : "";
}

std::string Cert(const std::string& name)
{
    return CertDir() + "/" + name;
}

// A helper program with its standard input on a pipe and its output in a
// file.
class Peer
{
  public:
    // Starts the helper with pipe and output file as its standard streams. Everything that
    // allocates happens before the fork; the child only calls dup2, close, execvp and _exit.
    Peer(const std::vector<std::string>& argv, const std::string& outputPath)
        : outputPath_(outputPath)
    {
        int fds[2];
        // Close-on-exec keeps helpers started later from inheriting the write end. If one held it
        // open, CloseInput would not give this helper an end of input.
        EXPECT_EQ(0, pipe2(fds, O_CLOEXEC));
        // Emptied before the fork: a wait for the helper's output must never
        // see text left by an earlier run while the helper is still starting.
        int out = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        EXPECT_LE(0, out) << outputPath;
        // Made before the fork: the child of a process with threads must not
        // allocate.
        std::vector<char*> args = qeltest::ExecArray(argv);
        pid_ = fork();
        if (pid_ == 0)
        {
            // The duplicates on 0, 1 and 2 do not carry the close-on-exec flag, so they survive
            // execvp while the original descriptors vanish.
            dup2(fds[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            close(fds[1]);
            execvp(args[0], args.data());
            // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
            // copied from the parent, which exit would run and flush a second time.
            _exit(127);
        }
        // The parent drops its read end, so that writing to a helper that has ended fails instead
        // of filling a pipe nobody reads.
        close(fds[0]);
        close(out);
        input_ = fds[1];
        // Without this, a write to a helper that has ended would kill the whole test process. Now
        // write returns -1 and the EXPECT in Write reports it. The setting holds for the process
        // from then on.
        signal(SIGPIPE, SIG_IGN);
    }
    // Ends the input, asks the helper to stop and then blocks until it is gone. The wait matters
    // in the loops, where the next case starts a server on the same port.
    ~Peer()
    {
        CloseInput();
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    void Write(const std::string& text)
    {
        // The text goes out in a single write, and a short write counts as a failure. The helpers
        // read lines, so callers include the newline.
        EXPECT_EQ(static_cast<ssize_t>(text.size()), write(input_, text.data(), text.size()));
    }
    void Interrupt() { kill(pid_, SIGINT); }
    // May be called more than once: the descriptor becomes -1 after the first close, so the
    // destructor's call after an explicit one does nothing.
    void CloseInput()
    {
        if (input_ >= 0)
            close(input_);
        input_ = -1;
    }
    // Opens the file anew on each call, because the helper goes on writing to it between calls.
    std::string Output() const
    {
        std::ifstream in(outputPath_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Searches all output since the helper started, not just what is new. Text that has already
    // appeared therefore matches at once.
    bool WaitForOutput(const std::string& text, int milliseconds = 30000) const
    {
        return WaitFor([&] { return Output().find(text) != std::string::npos; },
                       std::chrono::milliseconds(milliseconds));
    }
    // True when it ended by itself within the time.
    bool WaitForExit(int milliseconds = 5000)
    {
        return WaitFor(
            [&]
            {
                int status = 0;
                // A child can be reaped only once. A later waitpid would return -1, so a repeated
                // call has to answer from the remembered result.
                if (exited_)
                    return true;
                exited_ = waitpid(pid_, &status, WNOHANG) == pid_;
                return exited_;
            },
            std::chrono::milliseconds(milliseconds));
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    bool exited_ = false;
    std::string outputPath_;
};

// A new output file for each helper run. Every test runs in its own process
// inside its namespace, all of them in one certificate folder, so the name
// carries the process as well as the count.
std::string OutputPath(const char* name)
{
    static int g_count = 0;
    // The count keeps two runs of the same helper in one process apart: s_server in process 4711
    // writes to s_server-4711-1.out, then to s_server-4711-2.out.
    return CertDir() + "/" + name + "-" + std::to_string(getpid()) + "-" +
           std::to_string(++g_count) + ".out";
}

// `openssl s_server -rev` on 127.0.0.1:4433 (answers each line reversed).
std::unique_ptr<Peer> StartServer(const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:4433", "-rev"};
    // The caller's options follow the defaults, and s_server uses the last -accept it is given.
    // That is how the IPv6 case moves the server to [::1]:4433.
    argv.insert(argv.end(), options.begin(), options.end());
    auto peer = std::make_unique<Peer>(argv, OutputPath("s_server"));
    // s_server prints ACCEPT once it is listening. Connecting earlier could be refused and would
    // look like a TLS failure.
    EXPECT_TRUE(peer->WaitForOutput("ACCEPT")) << peer->Output();
    return peer;
}

// Does not wait for anything: the tests follow the outcome through our receiver or through the
// helper's exit.
std::unique_ptr<Peer> StartClient(uint16_t port, const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), options.begin(), options.end());
    return std::make_unique<Peer>(argv, OutputPath("s_client"));
}

// Owns the certificate folder for the whole suite, and the library's start and stop for each test.
class QelCsTlsTransportTest : public ::testing::Test
{
  protected:
    // The certificates are made once, outside the namespaces; the runs
    // inside find them through the environment.
    static void SetUpTestSuite()
    {
        // With either variable set, the folder belongs to somebody else or is not needed here.
        // g_createdDir then stays empty, and TearDownTestSuite deletes nothing.
        if (std::getenv("QEL_TEST_IN_NETNS") || std::getenv("QEL_TLS_TEST_CERTS"))
            return;
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "qel-tls-certs-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dir));
        char full[4096];
        // Made absolute, so that the path in the environment holds for a process with another
        // working directory.
        ASSERT_NE(nullptr, realpath(dir, full));
        const std::string script = std::string(QEL_TEST_SOURCE_DIR) + "/make-test-certs.sh";
        qeltest::Run("sh " + script + " " + full + " >/dev/null 2>&1");
        // Child processes inherit the variable; CertDir reads it there and the test above skips
        // making a second set.
        setenv("QEL_TLS_TEST_CERTS", full, 1);
        g_createdDir = full;
    }
    static void TearDownTestSuite()
    {
        if (!g_createdDir.empty())
            qeltest::Run("rm -rf " + g_createdDir);
        g_createdDir.clear();
    }
    void SetUp() override { ASSERT_TRUE(QelCsTlsInitialize()); }
    void TearDown() override
    {
        // Done here and not in the test that sets the clock, so that a failed ASSERT cannot leave
        // the next test with a clock that stands still.
        QelTimeClearManualMonotonicTimeForTesting();
        QelCsTlsUninitialize();
    }
    static std::string g_createdDir;
};

std::string QelCsTlsTransportTest::g_createdDir;

// A client socket of the TLS transport, started with the receiver.
struct ClientSocket
{
    TestAddress local;
    QelTransportSocket* socket = nullptr;
    TlsOverTcp& tls;
    ClientSocket(TlsOverTcp& t, RecordingReceiver& receiver,
                 const std::function<void(QelTransportAddress*)>& configure)
        : local(t.t), tls(t)
    {
        // The address must be complete before the next line, since socket creation is where
        // certificates, trust list and versions are taken from it.
        configure(local.get());
        socket = QelTransportCreateSocket(tls.t, local.get());
        EXPECT_NE(nullptr, socket);
        if (socket)
            QelTransportSocketStart(socket, &receiver.base);
    }
    ~ClientSocket()
    {
        if (socket)
        {
            // Stops the socket before destroying it, so the receiver gets no more callbacks from a
            // socket that is going away. Tests destroy their connections themselves, before this
            // runs.
            QelTransportSocketStop(socket);
            QelTransportDestroySocket(tls.t, socket);
        }
    }
    QelTransportConnection* Connect(const char* text, const char* hostName,
                                    QelConnectionStatus* status)
    {
        TestAddress remote(tls.t, text);
        // Replaces the host name derived from the address text; without a name the address itself
        // remains the host name.
        if (hostName)
            QelCsTlsTransportAddressSetDestHostName(remote.get(), &Str(hostName));
        // A null result means that nothing was started. Otherwise the outcome arrives later
        // through the receiver.
        return QelTransportSocketCreateConnection(socket, remote.get(), nullptr, status);
    }
};

// Connects to the address (s_server's) and waits for the outcome.
bool ConnectAndWait(ClientSocket& client, RecordingReceiver& receiver, const char* hostName,
                    QelTransportConnection** connection, const char* address = "127.0.0.1:4433")
{
    QelConnectionStatus status;
    *connection = client.Connect(address, hostName, &status);
    // No connection means no callback will come, so waiting would only run into the timeout.
    if (!*connection)
        return false;
    EXPECT_EQ(QEL_CONNECTIONSTATUS_INPROGRESS, status);
    EXPECT_TRUE(receiver.WaitUntil([&] { return !receiver.connectResults.empty(); }));
    // The receiver is filled from the engine thread, so its lists are read under its mutex.
    std::lock_guard<std::mutex> lock(receiver.mutex);
    // An attempt must report its outcome exactly once, whether it succeeds or fails.
    EXPECT_EQ(1u, receiver.connectResults.size());
    return !receiver.connectResults.empty() && receiver.connectResults[0];
}

std::string Received(RecordingReceiver& receiver, QelTransportConnection* connection)
{
    std::lock_guard<std::mutex> lock(receiver.mutex);
    // Indexing creates an empty entry for a connection without data, so the answer is then an
    // empty string.
    return receiver.data[connection];
}

// ---------------------------------------------------------------- client

// A destination named by address has that address as host name, held
// against the certificate's IP entries. A socket with a trust list checks
// the name whether or not the check was asked for; one without verifies
// nothing.
struct ServerCase
{
    const char* certificate; // of s_server
    const char* authority;   // trust list of the client, or none
    const char* hostName;    // none: the address's own
    bool connects;
    bool checkAsked = true; // EnableVerifyHostName
    const char* address = "127.0.0.1:4433";
};

// Runs each combination of server certificate, trust list and host name against a fresh s_server.
// A connection that should succeed also has to carry data; one that should fail must end up
// closed.
TEST_F(QelCsTlsTransportTest, ClientChecksAuthorityAndHostName)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const ServerCase cases[] = {
        {"san", "san", "host.example.com", true},
        {"san", "san", "other.example.com", false}, // the common name does not count
        {"wildcard", "wildcard", "a.example.com", true},
        {"wildcard", "wildcard", "example.com", false},
        {"cnonly", "cnonly", "host.example.com", true},
        {"sanother", "sanother", "host.example.com", false},
        {"san", "client", "host.example.com", false}, // unknown authority
        // By address.
        {"ip", "ip", nullptr, true},
        {"ip", "ip", nullptr, true, true, "[::1]:4433"},
        {"ipother", "ipother", nullptr, false}, // an entry for another address
        {"ipother", "ipother", nullptr, false, false},
        {"san", "san", nullptr, false, false}, // DNS names only
        {"ip", "ip", nullptr, true, false},
        {"ipother", nullptr, nullptr, true, false}, // no trust list: nothing verified
    };
    for (const ServerCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.certificate) + " " + (c.hostName ? c.hostName : c.address) +
                     (c.authority ? "" : ", no trust list") +
                     (c.checkAsked ? "" : ", check not asked for"));
        auto server = StartServer({"-accept", c.address[0] == '[' ? "[::1]:4433" : "127.0.0.1:4433",
                                   "-cert", Cert(std::string(c.certificate) + ".pem"), "-key",
                                   Cert(std::string(c.certificate) + ".key")});
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ClientSocket client(tls, receiver,
                            [&](QelTransportAddress* a)
                            {
                                // Without an authority no TLS settings are made at all, which
                                // gives the socket without a trust list that the last case needs.
                                if (c.authority)
                                    QelCsTlsTransportAddressSetTlsInfo(
                                        a, nullptr, nullptr, nullptr,
                                        &Str(Cert(std::string(c.authority) + ".pem")), 0, 1);
                                if (c.checkAsked)
                                    QelCsTlsTransportAddressEnableVerifyHostName(a);
                            });
        QelTransportConnection* connection = nullptr;
        EXPECT_EQ(c.connects, ConnectAndWait(client, receiver, c.hostName, &connection, c.address));
        // A failed handshake still leaves a connection object. It reports CLOSED and has to be
        // destroyed by the test like a working one.
        ASSERT_NE(nullptr, connection);
        if (c.connects)
        {
            EXPECT_EQ(QEL_CONNECTIONSTATUS_CONNECTED, QelTransportConnectionGetStatus(connection));
            // Starts at a value other than X509_V_OK, which is 0, so the comparison below also
            // proves that the call filled it in.
            long verify = -1;
            X509* peer = QelCsTlsTransportGetRemoteCert(connection, &verify);
            EXPECT_NE(nullptr, peer);
            if (c.authority)
            {
                EXPECT_EQ(X509_V_OK, verify);
            }
            // The certificate returned by GetRemoteCert is handed back through the transport's own
            // free function.
            QelCsTlsTransportFreeCert(peer);
            ASSERT_TRUE(QelTransportConnectionSend(connection, "hello\n", 6));
            // s_server -rev reverses the characters of a line but leaves the newline at its end,
            // so hello comes back as olleh.
            EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.data[connection] == "olleh\n"; }))
                << Received(receiver, connection);
        }
        else
        {
            EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(connection));
        }
        QelTransportSocketDestroyConnection(client.socket, connection);
    }
}

// Data may be sent as soon as the connection object exists. It has to wait for the handshake and
// then leave ahead of anything sent later.
TEST_F(QelCsTlsTransportTest, DataSentBeforeTheHandshakeLeavesFirstInOrder)
{
    if (!qeltest::InNetworkNamespace())
        return;
    auto server = StartServer({"-cert", Cert("san.pem"), "-key", Cert("san.key")});
    qeltest::LogCapture log("QelCsTls", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO});
    TlsOverTcp tls;
    RecordingReceiver receiver;
    ClientSocket client(tls, receiver, [](QelTransportAddress*) {});
    QelConnectionStatus status;
    QelTransportConnection* connection = client.Connect("127.0.0.1:4433", nullptr, &status);
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(QelTransportConnectionSend(connection, "first\n", 6));
    // Two buffers of 3 and 4 bytes form one line. They must arrive joined and whole, or the
    // reversed answer would not read dnoces.
    struct iovec parts[2] = {{const_cast<char*>("sec"), 3}, {const_cast<char*>("ond\n"), 4}};
    ASSERT_TRUE(QelTransportConnectionSendMsg(connection, parts, 2));
    ASSERT_TRUE(receiver.WaitUntil([&] { return !receiver.connectResults.empty(); }));
    EXPECT_TRUE(receiver.connectResults[0])
        << server->Output() << ::testing::PrintToString(log.Messages());
    ASSERT_TRUE(QelTransportConnectionSend(connection, "third\n", 6));
    // Compares the entire stream, so a lost, doubled or swapped piece fails as well.
    EXPECT_TRUE(
        receiver.WaitUntil([&] { return receiver.data[connection] == "tsrif\ndnoces\ndriht\n"; }))
        << Received(receiver, connection);
    QelTransportSocketDestroyConnection(client.socket, connection);
}

// The client trusts root.pem alone, so the certificates between it and the leaf must come from the
// server through -cert_chain. The client has to walk the whole chain to accept the leaf.
TEST_F(QelCsTlsTransportTest, ChainsDeeperThanTenFail)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const struct
    {
        const char* leaf;
        const char* chain;
        bool connects;
    } cases[] = {{"shallow", "chain2.pem", true}, {"deep", "chain11.pem", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.leaf);
        auto server =
            StartServer({"-cert", Cert(std::string(c.leaf) + ".pem"), "-key",
                         Cert(std::string(c.leaf) + ".key"), "-cert_chain", Cert(c.chain)});
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ClientSocket client(tls, receiver,
                            [](QelTransportAddress* a)
                            {
                                QelCsTlsTransportAddressSetTlsInfo(a, nullptr, nullptr, nullptr,
                                                                   &Str(Cert("root.pem")), 0, 1);
                            });
        QelTransportConnection* connection = nullptr;
        EXPECT_EQ(c.connects, ConnectAndWait(client, receiver, "host.example.com", &connection));
        if (connection)
            QelTransportSocketDestroyConnection(client.socket, connection);
    }
}

// A client with a hint accepts only a server that sends the same one; a client without a hint
// takes any. The key and identity are right in all three cases, so the hint alone decides.
TEST_F(QelCsTlsTransportTest, ClientPreSharedKeyAndHint)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const struct
    {
        const char* hint;
        bool connects;
    } cases[] = {{"hint", true}, {nullptr, true}, {"other", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hint ? c.hint : "(no hint)");
        // With -nocert the server can offer nothing but the pre-shared key, so a connection cannot
        // succeed by way of a certificate.
        auto server = StartServer(
            {"-nocert", "-psk", "01020304", "-psk_identity", "client-1", "-psk_hint", "hint"});
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ClientSocket client(
            tls, receiver,
            [&](QelTransportAddress* a)
            {
                QelCsTlsTransportAddressSetTlsPreSharedKey(a, &Str("AQIDBA=="), &Str("client-1"),
                                                           c.hint ? &Str(c.hint) : nullptr);
                QelCsTlsTransportAddressEnableVerifyHostName(a); // no certificate: passes
            });
        QelTransportConnection* connection = nullptr;
        EXPECT_EQ(c.connects, ConnectAndWait(client, receiver, "host.example.com", &connection));
        if (c.connects)
        {
            EXPECT_EQ(nullptr, QelCsTlsTransportGetRemoteCert(connection, nullptr));
            ASSERT_TRUE(QelTransportConnectionSend(connection, "psk\n", 4));
            EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.data[connection] == "ksp\n"; }));
        }
        if (connection)
            QelTransportSocketDestroyConnection(client.socket, connection);
    }
}

// The peer closes TCP while the handshake is still open. The receiver must hear of one failed
// connect and of no close, because the connection was never up.
TEST_F(QelCsTlsTransportTest, TcpCloseDuringHandshakeGivesOneFailure)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // A TCP server that takes the ClientHello and hangs up.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(4433);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 4));
    std::thread hangUp(
        [listener]
        {
            // Serves exactly one client. Reading before closing makes sure the client has already
            // begun its handshake.
            int s = accept(listener, nullptr, nullptr);
            char buffer[512];
            (void)!read(s, buffer, sizeof(buffer));
            close(s);
        });
    TlsOverTcp tls;
    RecordingReceiver receiver;
    ClientSocket client(tls, receiver, [](QelTransportAddress*) {});
    QelTransportConnection* connection = nullptr;
    EXPECT_FALSE(ConnectAndWait(client, receiver, nullptr, &connection));
    hangUp.join();
    close(listener);
    // Leaves time for a second, unwanted callback; without the pause the checks below could pass
    // before it arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(receiver.mutex);
        EXPECT_EQ(std::vector<bool>{false}, receiver.connectResults);
        EXPECT_TRUE(receiver.closed.empty());
    }
    if (connection)
        QelTransportSocketDestroyConnection(client.socket, connection);
}

// The receiver destroys the connection from within its own data callback. The transport must
// notice this on return and not deliver the rest of what it has decrypted.
TEST_F(QelCsTlsTransportTest, DestroyInsideProcessDataStopsDelivery)
{
    if (!qeltest::InNetworkNamespace())
        return;
    auto server = StartServer({"-cert", Cert("san.pem"), "-key", Cert("san.key")});
    TlsOverTcp tls;
    RecordingReceiver receiver;
    ClientSocket client(tls, receiver, [](QelTransportAddress*) {});
    QelTransportConnection* connection = nullptr;
    ASSERT_TRUE(ConnectAndWait(client, receiver, nullptr, &connection));
    int calls = 0;
    receiver.onData = [&](QelTransportConnection* c)
    {
        if (++calls == 1)
            QelTransportSocketDestroyConnection(client.socket, c);
    };
    // One line of 12000 bytes comes back as one TLS record of 12000 bytes
    // or more records: many 2048-byte pieces if delivery went on.
    std::string line(12000, 'x');
    // s_server -rev answers by the line, so nothing would come back without the newline.
    line.back() = '\n';
    ASSERT_TRUE(QelTransportConnectionSend(connection, line.data(), line.size()));
    ASSERT_TRUE(WaitFor([&] { return calls > 0; }));
    // Gives further pieces time to arrive: 12000 bytes in pieces of 2048 would take at least six
    // calls.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, calls);
    // The connection is already destroyed here; its pointer serves only as the key into the
    // recorded data.
    EXPECT_LE(Received(receiver, connection).size(), 2048u);
}

// tshark on lo sees what both sides agreed (version and suite), and server
// name indication only for host names, never for address literals.
TEST_F(QelCsTlsTransportTest, HandshakeOnTheWire)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const std::string capture = CertDir() + "/handshake.pcapng";
    auto tshark = std::make_unique<Peer>(std::vector<std::string>{"tshark", "-i", "lo", "-f",
                                                                  "tcp port 4433 or udp port 9",
                                                                  "-w", capture},
                                         OutputPath("tshark"));
    // tshark loads every dissector before it captures: on a busy machine that
    // alone can take well over ten seconds.
    ASSERT_TRUE(tshark->WaitForOutput("Capturing on", 60000)) << tshark->Output();
    // The printed line tells that tshark has begun, not that packets already reach the file. A
    // handshake made too early would be missing from the results.
    ASSERT_TRUE(qeltest::WaitUntilCaptureIsLive(capture));
    auto server = StartServer({"-cert", Cert("san.pem"), "-key", Cert("san.key")});
    std::vector<uint16_t> suites;
    // The order matters: the address literal goes first and so gives the empty first line in the
    // list of server names below.
    for (const char* host : {"127.0.0.1", "host.example.com"})
    {
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ClientSocket client(tls, receiver, [](QelTransportAddress*) {});
        QelConnectionStatus status;
        // The address text gives 127.0.0.1 as destination host name.
        QelTransportConnection* connection = client.Connect(
            "127.0.0.1:4433", std::string(host) == "127.0.0.1" ? nullptr : host, &status);
        ASSERT_NE(nullptr, connection);
        ASSERT_TRUE(receiver.WaitUntil([&] { return !receiver.connectResults.empty(); }));
        ASSERT_TRUE(receiver.connectResults[0]);
        auto* c = reinterpret_cast<QelCsTlsTransportConnection*>(connection);
        // The two-byte suite number as it travels in the ServerHello, so it can be compared
        // directly with what tshark decodes.
        suites.push_back(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(c->ssl)));
        QelTransportSocketDestroyConnection(client.socket, connection);
    }
    // Lets tshark pick up the last packets before it is told to stop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tshark->Interrupt();
    // The capture file is read next, so tshark must have finished writing it and ended.
    ASSERT_TRUE(tshark->WaitForExit(60000));
    const std::string hellos = qeltest::Shell(
        "tshark -r " + capture +
        " -Y 'tls.handshake.type == 1' -T fields -e tls.handshake.extensions_server_name");
    EXPECT_EQ("\nhost.example.com\n", hellos);
    const std::string serverHellos =
        qeltest::Shell("tshark -r " + capture +
                       " -Y 'tls.handshake.type == 2' -T fields -E separator=, -e "
                       "tls.handshake.version -e tls.handshake.ciphersuite");
    char expected[64];
    std::string lines;
    for (uint16_t suite : suites)
    {
        snprintf(expected, sizeof(expected), "0x0303,0x%04x\n", suite);
        lines += expected;
    }
    EXPECT_EQ(lines, serverHellos);
}

// ---------------------------------------------------------------- server

// A listening TLS socket on 127.0.0.1:5544.
struct ServerSocket
{
    TestAddress local;
    QelTransportSocket* socket = nullptr;
    TlsOverTcp& tls;
    ServerSocket(TlsOverTcp& t, RecordingReceiver& receiver,
                 const std::function<void(QelTransportAddress*)>& configure)
        : local(t.t, "127.0.0.1:5544"), tls(t)
    {
        // The cases of a loop bind port 5544 again right after each other, while old connections
        // may still linger in TIME_WAIT. It has to be set before the socket is created.
        QelTcpTransportSetReuseAddr(&tls.tcp.tcp, true);
        configure(local.get());
        socket = QelTransportCreateSocket(tls.t, local.get());
        EXPECT_NE(nullptr, socket);
        if (socket)
            QelTransportSocketStart(socket, &receiver.base);
    }
    ~ServerSocket()
    {
        if (socket)
        {
            QelTransportSocketStop(socket);
            QelTransportDestroySocket(tls.t, socket);
        }
    }
};

// Takes a base name for certificate and key but a full file name for the authority: san stands for
// san.pem and san.key, while the list is passed as client.pem.
void UseCertificate(QelTransportAddress* a, const char* name, const char* authority,
                    uint8_t verifyClient)
{
    // The Str temporaries die at the end of this statement. That is enough, since the setter keeps
    // copies of its own.
    EXPECT_TRUE(QelCsTlsTransportAddressSetTlsInfo(
        a, &Str(Cert(std::string(name) + ".pem")), &Str(Cert(std::string(name) + ".key")), nullptr,
        authority ? &Str(Cert(authority)) : nullptr, verifyClient, 0));
}

// The server demands a client certificate. A client without one must be turned away before the
// receiver learns of a connection.
TEST_F(QelCsTlsTransportTest, ServerWithClientCertificates)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const struct
    {
        bool presentsCertificate;
        bool accepted;
    } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.presentsCertificate);
        qeltest::LogCapture log("QelCsTls", {QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_INFO});
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ServerSocket server(tls, receiver,
                            [](QelTransportAddress* a)
                            { UseCertificate(a, "san", "client.pem", 1); });
        std::vector<std::string> options = {"-CAfile", Cert("san.pem")};
        if (c.presentsCertificate)
            options.insert(options.end(),
                           {"-cert", Cert("client.pem"), "-key", Cert("client.key")});
        auto peer = StartClient(5544, options);
        if (c.accepted)
        {
            // An incoming connection is reported only after its handshake, so data can be
            // exchanged at once from here on.
            ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.accepted.size() == 1; }))
                << peer->Output() << ::testing::PrintToString(log.Messages());
            QelTransportConnection* connection = receiver.accepted[0];
            peer->Write("ping\n");
            EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.data[connection] == "ping\n"; }));
            ASSERT_TRUE(QelTransportConnectionSend(connection, "pong\n", 5));
            EXPECT_TRUE(peer->WaitForOutput("pong")) << peer->Output();
            long verify = -1;
            X509* peerCertificate = QelCsTlsTransportGetRemoteCert(connection, &verify);
            EXPECT_NE(nullptr, peerCertificate);
            EXPECT_EQ(X509_V_OK, verify);
            QelCsTlsTransportFreeCert(peerCertificate);
            QelTransportSocketDestroyConnection(server.socket, connection);
        }
        else
        {
            // The refusal shows on both sides: s_client ends by itself, and our receiver has been
            // told nothing.
            EXPECT_TRUE(peer->WaitForExit()) << peer->Output();
            EXPECT_TRUE(receiver.accepted.empty());
        }
    }
}

// The key matches in all four cases, so only the identity or the protocol version can cause a
// refusal.
TEST_F(QelCsTlsTransportTest, ServerPreSharedKeyAndVersions)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const struct
    {
        uint8_t tls12Only;
        const char* identity;
        const char* version;
        bool accepted;
    } cases[] = {
        {0, "client-1", "-tls1_2", true},
        {0, "intruder", "-tls1_2", false},
        {1, "client-1", "-tls1_1", false},
        {1, "client-1", "-tls1_2", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.identity) + " " + c.version + " " + std::to_string(c.tls12Only));
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ServerSocket server(tls, receiver,
                            [&](QelTransportAddress* a)
                            {
                                QelCsTlsTransportAddressSetTlsPreSharedKey(
                                    a, &Str("AQIDBA=="), &Str("client-1"), &Str("hint"));
                                QelCsTlsTransportAddressSetTlsVersions(a, c.tls12Only);
                            });
        // Security level 0 lets s_client offer TLS 1.1 at all. At a higher level OpenSSL may
        // refuse on its own side, and the case would no longer test our server.
        auto peer = StartClient(5544, {"-psk", "01020304", "-psk_identity", c.identity, c.version,
                                       "-cipher", "PSK@SECLEVEL=0"});
        if (c.accepted)
        {
            ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.accepted.size() == 1; }))
                << peer->Output();
            QelTransportConnection* connection = receiver.accepted[0];
            peer->Write("psk\n");
            EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.data[connection] == "psk\n"; }));
            QelTransportSocketDestroyConnection(server.socket, connection);
        }
        else
        {
            EXPECT_TRUE(peer->WaitForExit()) << peer->Output();
            EXPECT_TRUE(receiver.accepted.empty());
        }
    }
}

// Incoming connections use the fixed 4096-bit group for DHE and P-384 for
// ECDHE, as the client reports them.
TEST_F(QelCsTlsTransportTest, ServerKeyExchangeGroups)
{
    if (!qeltest::InNetworkNamespace())
        return;
    const struct
    {
        bool psk;
        const char* cipher;
        const char* reported;
    } cases[] = {
        {true, "DHE-PSK-AES256-GCM-SHA384", "Server Temp Key: DH, 4096 bits"},
        {false, "ECDHE-ECDSA-AES256-GCM-SHA384", "Server Temp Key: ECDH, secp384r1, 384 bits"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cipher);
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ServerSocket server(tls, receiver,
                            [&](QelTransportAddress* a)
                            {
                                // The DHE suite authenticates by pre-shared key and needs no
                                // certificate, while the ECDHE-ECDSA suite needs the one from
                                // san.pem.
                                if (c.psk)
                                    QelCsTlsTransportAddressSetTlsPreSharedKey(
                                        a, &Str("AQIDBA=="), &Str("client-1"), nullptr);
                                else
                                    UseCertificate(a, "san", nullptr, 0);
                            });
        // The -cipher option covers suites up to TLS 1.2, so naming exactly one forces the key
        // exchange under test.
        std::vector<std::string> options = {"-tls1_2", "-cipher", c.cipher};
        if (c.psk)
            options.insert(options.end(), {"-psk", "01020304", "-psk_identity", "client-1"});
        auto peer = StartClient(5544, options);
        ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.accepted.size() == 1; }))
            << peer->Output();
        // s_client prints the group it was offered, so the check rests on the peer's view and not
        // on our own settings.
        EXPECT_TRUE(peer->WaitForOutput(c.reported)) << peer->Output();
        QelTransportSocketDestroyConnection(server.socket, receiver.accepted[0]);
    }
}

// Both ways end the connection with one close callback, but only close_notify counts as a normal
// close. The receiver does not see the difference, so it is read from the log.
TEST_F(QelCsTlsTransportTest, ServerClosesOnRenegotiationAndOnCloseNotify)
{
    if (!qeltest::InNetworkNamespace())
        return;
    for (bool renegotiate : {true, false})
    {
        SCOPED_TRACE(renegotiate ? "renegotiation" : "close_notify");
        qeltest::LogCapture log("QelCsTls", {QEL_LOG_LEVEL_ERROR});
        TlsOverTcp tls;
        RecordingReceiver receiver;
        ServerSocket server(tls, receiver,
                            [](QelTransportAddress* a) { UseCertificate(a, "san", nullptr, 0); });
        // Renegotiation exists only up to TLS 1.2, so the version is fixed.
        auto peer = StartClient(5544, {"-tls1_2"});
        ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.accepted.size() == 1; }));
        QelTransportConnection* connection = receiver.accepted[0];
        // One exchange first proves that the handshake is over and that s_client is already
        // reading its input.
        peer->Write("ping\n");
        ASSERT_TRUE(receiver.WaitUntil([&] { return receiver.data[connection] == "ping\n"; }));
        // A line starting with R is a command to s_client and is not sent as data.
        if (renegotiate)
            peer->Write("R\n");
        else
            peer->CloseInput(); // s_client sends close_notify at the end of its input
        EXPECT_TRUE(receiver.WaitUntil([&] { return receiver.closed.size() == 1; }))
            << peer->Output();
        EXPECT_TRUE(log.Contains(renegotiate ? "(normal close=0)" : "(normal close=1)"));
        EXPECT_EQ(QEL_CONNECTIONSTATUS_CLOSED, QelTransportConnectionGetStatus(connection));
        QelTransportSocketDestroyConnection(server.socket, connection);
    }
}

// A peer that connects over TCP and never begins TLS must be dropped by the timer, without the
// receiver hearing of it.
TEST_F(QelCsTlsTransportTest, SilentIncomingConnectionExpires)
{
    if (!qeltest::InNetworkNamespace())
        return;
    // The clock has to be manual before the timers and the transport exist, so that all their
    // times come from the same clock.
    QelTimeSetManualMonotonicTimeForTesting(1000 * kSecond);
    QelTimerManager timers;
    ASSERT_NE(nullptr, QelTimerManagerConstruct(&timers, 8, 1, QelMallocAllocatorGet()));
    {
        TlsOverTcp tls(&timers);
        RecordingReceiver receiver;
        ServerSocket server(tls, receiver,
                            [](QelTransportAddress* a) { UseCertificate(a, "san", nullptr, 0); });
        // The accept list holds incoming connections whose handshake is not finished. The engine
        // thread changes it too, hence the transport's lock.
        auto listed = [&]
        {
            QelMutexLocker lock(&tls.tls.lock);
            return QelList_QelCsTlsTransportConnectionPtrSize(&tls.tls.acceptList);
        };
        int silent = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(5544);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        // The connection must be on the list before the clock moves. If it were accepted later,
        // its waiting time would start later and the steps below would be off.
        ASSERT_TRUE(WaitFor([&] { return listed() == 1; }));
        // At 5 s the connection is still listed and at 10 s it is gone, so the limit lies above 5
        // s and at most at 10 s.
        for (int step = 0; step < 2; ++step)
        {
            QelTimeAdvanceManualMonotonicTimeForTesting(5 * kSecond);
            QelTimerManagerExecute(&timers, 0);
            EXPECT_EQ(step == 0 ? 1u : 0u, listed()) << "after " << 5 * (step + 1) << " s";
        }
        // Keeps the read from blocking forever if the server side stays open. A timeout returns
        // -1, whereas an orderly close returns 0.
        timeval wait{2, 0};
        setsockopt(silent, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char byte;
        EXPECT_EQ(0, read(silent, &byte, 1)) << "the server side was not closed";
        close(silent);
        // The connection was never announced as accepted, so its end must not be announced either.
        EXPECT_TRUE(receiver.accepted.empty());
        EXPECT_TRUE(receiver.closed.empty());
    }
    // Comes after the inner block, because the transport uses the timer manager and has to be
    // destructed first.
    QelTimerManagerDestruct(&timers);
}

} // namespace
