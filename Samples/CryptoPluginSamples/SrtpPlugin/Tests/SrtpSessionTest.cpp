// SRTP sessions: policy choice, one-time crypto data per direction, replay
// window, length checks, statistics on the manual clock, and packets
// compared byte for byte with libsrtp2's own ciphers in separate processes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "SDK/Qel/Os/QelOsTesting.h"
#include "SrtpPlugInTesting.h"
#include "SrtpTestSupport.h"
#include "SDK/Qel/Os/Tests/QelManualClockTestSupport.h"

namespace
{
// RFC 3711 B.3 master key and salt.
const char* const kB3Key = "e1f97a0d3e018be0d64fa32c06de41390ec675ad498afeebb6960b3aabe6";
// 46 octets: 32 of master key and 14 of salt.
const char* const kKey256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                            "f0f1f2f3f4f5f6f7f8f9fafbfcfd";

class SrtpSessionTest : public SrtpTest
{
};

// ------------------------------------------------------------ policies
struct PolicyRow
{
    const char* name;
    SrtpSuite suite;
    const char* key;
    int growth;          // protected minus plain length; -1: refused
    const char* warning; // the WARNING of a refusal
};

TEST_F(SrtpSessionTest, PoliciesFromTheDescriptions)
{
    // The first six suites are accepted and the last five refused. The first row also shows that
    // method and mode names match whatever their case.
    const PolicyRow rows[] = {
        {"default, lower case", {"aes", "cm", 128, "sha-1", "hmac", 160, 80}, kB3Key, 10, nullptr},
        {"128, 32-bit tag", {"AES", "CM", 128, "SHA-1", "HMAC", 160, 32}, kB3Key, 4, nullptr},
        {"256, 80-bit tag", {"AES", "CM", 256, "SHA-1", "HMAC", 160, 80}, kKey256, 10, nullptr},
        {"256, 32-bit tag", {"AES", "CM", 256, "SHA-1", "HMAC", 160, 32}, kKey256, 4, nullptr},
        {"128, no auth", {"AES", "CM", 128, nullptr, nullptr, 0, 0}, kB3Key, 0, nullptr},
        {"auth only", {nullptr, nullptr, 0, "SHA-1", "HMAC", 160, 80}, kB3Key, 10, nullptr},
        {"192-bit key",
         {"AES", "CM", 192, "SHA-1", "HMAC", 160, 80},
         kKey256,
         -1,
         "No crypto policy found for crypto data: crypt=AES/CM/192, auth=SHA-1/HMAC/160/80"},
        {"auth only, 32-bit tag",
         {nullptr, nullptr, 0, "SHA-1", "HMAC", 160, 32},
         kB3Key,
         -1,
         "No crypto policy found for crypto data: crypt=NULL, auth=SHA-1/HMAC/160/32"},
        {"256 without auth",
         {"AES", "CM", 256, nullptr, nullptr, 0, 0},
         kKey256,
         -1,
         "No crypto policy found for crypto data: crypt=AES/CM/256, auth=NULL"},
        {"nothing",
         {nullptr, nullptr, 0, nullptr, nullptr, 0, 0},
         kB3Key,
         -1,
         "No crypto policy found for crypto data: crypt=NULL, auth=NULL"},
        {"auth key of 128 bits",
         {"AES", "CM", 128, "SHA-1", "HMAC", 128, 80},
         kB3Key,
         -1,
         "No crypto policy found for crypto data: crypt=AES/CM/128, auth=SHA-1/HMAC/128/80"},
    };
    for (const PolicyRow& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Made before the session, so the log takes in whatever the whole row writes.
        SrtpLog log;
        QelRtpCryptoSession* s = NewSession();
        ASSERT_NE(nullptr, s);
        // The salt is 14 octets in both test keys, so the rest is the master key: 30 - 14 = 16 or
        // 46 - 14 = 32.
        SrtpKeys keys(Unhex(row.key), Unhex(row.key).size() - 14);
        const bool ok = SetBoth(s, row.suite, keys);
        ASSERT_EQ(row.growth >= 0, ok);
        if (!ok)
        {
            // One warning, not one per direction: SetBoth stops at the refused local side and does
            // not try the remote one.
            EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_WARNING, row.warning));
            continue;
        }
        const Bytes plain = MakeRtp(1, 0x11223344, 100);
        const Bytes sealed = Protect(s, plain);
        // The plain packet has 112 octets, so an 80-bit tag gives 122, a 32-bit tag 116 and no
        // authentication 112.
        ASSERT_EQ(plain.size() + row.growth, sealed.size());
        EXPECT_EQ(row.suite.encryptMethod != nullptr,
                  !std::equal(plain.begin() + 12, plain.end(), sealed.begin() + 12))
            << "payload ciphered exactly when there is a cipher";
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, sealed.begin()))
            << "header intact";
        // Both directions were set with the same key, so the session can open what it sealed
        // itself.
        EXPECT_EQ(plain, Unprotect(s, sealed));
        EXPECT_EQ(MakeRtcp(7), Unprotect(s, Protect(s, MakeRtcp(7), true), true));
        EXPECT_TRUE(log.Lines().empty());
    }
}

// The RTP and RTCP policies of a direction come from their own components.
TEST_F(SrtpSessionTest, RtpAndRtcpPoliciesAreChosenApart)
{
    // The tags differ on purpose, 10 octets for RTP and 4 for RTCP, so a policy taken from the
    // wrong description shows in the length.
    QelRtpCryptoSession* s = NewSession();
    SrtpKeys keys(Unhex(kB3Key), 16);
    SrtpDescriptions rtp(kAesCm128Sha80);
    SrtpDescriptions rtcp({"AES", "CM", 128, "SHA-1", "HMAC", 160, 32});
    ASSERT_TRUE(s->ops->setLocalCryptoData(s, keys.Get(), rtp.Encrypt(), rtp.Auth(), rtcp.Encrypt(),
                                           rtcp.Auth()));
    EXPECT_EQ(MakeRtp(1, 5, 20).size() + 10, Protect(s, MakeRtp(1, 5, 20)).size());
    // 8 octets of report, 4 of SRTCP index and 4 of tag make 16; with the RTP description's tag it
    // would be 22.
    EXPECT_EQ(MakeRtcp(5).size() + 4 + 4, Protect(s, MakeRtcp(5), true).size()); // index + tag
}

// ------------------------------------------------------------ one-time crypto data
TEST_F(SrtpSessionTest, CryptoDataIsSetOnceAndAfterwardsOnlyConfirmed)
{
    const Bytes key = Unhex(kB3Key);
    Bytes otherSalt = key;
    // The salt lies behind the key, so flipping a bit in the last octet changes the salt alone,
    // and flipping one in the first octet below changes the key alone.
    otherSalt.back() ^= 1;
    Bytes otherKey = key;
    otherKey.front() ^= 1;
    // Once a direction is set, a later call succeeds only for equal key, salt and suite. A suite
    // without a policy is reported as a change as well, like the other differing rows.
    struct Row
    {
        const char* name;
        Bytes key;
        SrtpSuite suite;
        bool confirmed;
    } rows[] = {
        {"same data", key, kAesCm128Sha80, true},
        {"another salt", otherSalt, kAesCm128Sha80, false},
        {"another key", otherKey, kAesCm128Sha80, false},
        {"another tag", key, {"AES", "CM", 128, "SHA-1", "HMAC", 160, 32}, false},
        {"no policy", key, {"AES", "CM", 192, "SHA-1", "HMAC", 160, 80}, false},
    };
    for (bool local : {true, false})
        for (const Row& row : rows)
        {
            SCOPED_TRACE(std::string(row.name) + (local ? ", local" : ", remote"));
            QelRtpCryptoSession* s = NewSession();
            SrtpKeys first(key, 16);
            ASSERT_TRUE(SetBoth(s, kAesCm128Sha80, first));
            // Created after the first setting, so just the second one is counted.
            SrtpLog log;
            SrtpKeys second(row.key, 16);
            SrtpDescriptions d(row.suite);
            // The second setting goes to one direction only. Had it taken effect, the two
            // directions would no longer agree, and the round trip at the end of the row would
            // fail.
            auto set = local ? s->ops->setLocalCryptoData : s->ops->setRemoteCryptoData;
            EXPECT_EQ(row.confirmed,
                      set(s, second.Get(), d.Encrypt(), d.Auth(), d.Encrypt(), d.Auth()));
            EXPECT_EQ(row.confirmed ? 0u : 1u,
                      log.Count(QEL_LOG_LEVEL_ERROR,
                                std::string("SRTP ") + (local ? "local" : "remote") +
                                    " crypto data changed mid-session; not supported"));
            // The old protection stays.
            const Bytes plain = MakeRtp(9, 3, 30);
            EXPECT_EQ(plain, Unprotect(s, Protect(s, plain)));
        }
}

TEST_F(SrtpSessionTest, UnusableKeysAreRefused)
{
    // 16 octets of key and 14 of salt; the short-salt row cuts off 4 and leaves 16 + 10 = 26.
    const Bytes b3 = Unhex(kB3Key);
    struct Row
    {
        const char* name;
        Bytes keyAndSalt;
        size_t keyLength;
        SrtpSuite suite;
        const char* error;
    } rows[] = {
        {"no master key", {}, 0, kAesCm128Sha80, "SRTP local crypto data holds no master key"},
        {"short salt", Bytes(b3.begin(), b3.end() - 4), 16, kAesCm128Sha80,
         "SRTP local master key and salt too short (26 bytes, the suite needs 30)"},
        {"128-bit key for AES-256",
         Unhex(kB3Key),
         16,
         {"AES", "CM", 256, "SHA-1", "HMAC", 160, 80},
         "SRTP local master key and salt too short (30 bytes, the suite needs 46)"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        QelRtpCryptoSession* s = NewSession();
        SrtpLog log;
        SrtpKeys keys(row.keyAndSalt, row.keyLength);
        SrtpDescriptions d(row.suite);
        EXPECT_FALSE(s->ops->setLocalCryptoData(s, keys.Get(), d.Encrypt(), d.Auth(), d.Encrypt(),
                                                d.Auth()));
        EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_ERROR, row.error));
        // Null key data is refused too. The direction is still unset at this point, so this is a
        // first setting and not a change of an earlier one.
        EXPECT_FALSE(
            s->ops->setLocalCryptoData(s, nullptr, d.Encrypt(), d.Auth(), d.Encrypt(), d.Auth()));
    }
}

// ------------------------------------------------------------ replay window
TEST_F(SrtpSessionTest, ReplayWindow)
{
    // The packet under test lies 1000 behind the newest: inside a window of 1024, outside one of
    // 64.
    struct Row
    {
        const char* name;
        int32_t window;
        bool set;
        bool oldPacketAccepted; // 1000 behind the newest
    } rows[] = {
        {"0 becomes 1024", 0, true, true},
        {"64", 64, true, false},
        {"10, refused by libsrtp", 10, false, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        QelRtpCryptoSession* sender = NewSession();
        QelRtpCryptoSession* receiver = NewSession();
        // The window under test belongs to the receiver; the sender gets the default one, so it
        // can seal packets in each row.
        SrtpKeys keys(Unhex(kB3Key), 16, row.window);
        SrtpKeys senderKeys(Unhex(kB3Key), 16);
        SrtpDescriptions d(kAesCm128Sha80);
        SrtpLog log;
        // Packets flow one way, so the sender needs just its local side and the receiver just its
        // remote side.
        ASSERT_TRUE(sender->ops->setLocalCryptoData(sender, senderKeys.Get(), d.Encrypt(), d.Auth(),
                                                    d.Encrypt(), d.Auth()));
        // The window reaches libsrtp during this call, so a size it does not take makes the
        // setting itself fail, not a later packet.
        ASSERT_EQ(row.set, receiver->ops->setRemoteCryptoData(receiver, keys.Get(), d.Encrypt(),
                                                              d.Auth(), d.Encrypt(), d.Auth()));
        if (!row.set)
        {
            EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_ERROR, "Error setting srtp remote crypto data: "
                                                         "unsupported parameter (err #2)"));
            // A failed setting leaves the direction unset: a later one is a
            // first setting, not a confirmation.
            SrtpKeys good(Unhex(kB3Key), 16);
            ASSERT_TRUE(receiver->ops->setRemoteCryptoData(receiver, good.Get(), d.Encrypt(),
                                                           d.Auth(), d.Encrypt(), d.Auth()));
            EXPECT_EQ(MakeRtp(1, 1, 5), Unprotect(receiver, Protect(sender, MakeRtp(1, 1, 5))));
            continue;
        }
        // Sealed first but delivered second, after packet 2000 has moved the window forward. The
        // order of these lines is what makes the packet old.
        const Bytes old = Protect(sender, MakeRtp(1000, 1, 5));
        ASSERT_FALSE(Unprotect(receiver, Protect(sender, MakeRtp(2000, 1, 5))).empty());
        EXPECT_EQ(row.oldPacketAccepted, !Unprotect(receiver, old).empty());
    }
}

// ------------------------------------------------------------ received packets
TEST_F(SrtpSessionTest, ShortPacketsAndReplays)
{
    QelRtpCryptoSession* s = NewSession();
    SrtpKeys keys(Unhex(kB3Key), 16);
    ASSERT_TRUE(SetBoth(s, kAesCm128Sha80, keys));
    SrtpLog log;
    // The minimum is the 12-octet RTP header plus the 10-octet tag, 22; one octet less must be
    // turned away for its length.
    EXPECT_TRUE(Unprotect(s, Bytes(21, 0x80)).empty());
    EXPECT_NE(0u, log.Count(QEL_LOG_LEVEL_ERROR,
                            "Error decrypting srtp packet: too short (21 bytes, min is 22)"));
    // For RTCP the minimum is 18, 8 octets of header and 10 of tag; the 4-octet index is not
    // counted in.
    EXPECT_TRUE(Unprotect(s, Bytes(17, 0x80), true).empty());
    EXPECT_NE(0u, log.Count(QEL_LOG_LEVEL_ERROR,
                            "Error decrypting srtcp packet: too short (17 bytes, min is 18)"));

    // 22 octets pass the length check and fail authentication.
    log.Clear();
    // An empty payload gives the shortest packet that passes the length check, 12 + 10 = 22. The
    // flipped bit sits in the last octet, inside the tag.
    Bytes forged = Protect(s, MakeRtp(5, 2, 0));
    ASSERT_EQ(22u, forged.size());
    forged.back() ^= 1;
    EXPECT_TRUE(Unprotect(s, forged).empty());
    EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_ERROR,
                            "Error decrypting srtp packet: authentication failure (err #7)"));

    log.Clear();
    const Bytes sealed = Protect(s, MakeRtp(6, 2, 40));
    ASSERT_FALSE(Unprotect(s, sealed).empty());
    // The second delivery of a packet is a replay. For RTP it is logged at DEBUG as a normal
    // error, while the RTCP replay further down is an ERROR.
    EXPECT_TRUE(Unprotect(s, sealed).empty());
    EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_DEBUG, "Normal error decrypting srtp packet: replay "
                                                 "check failed (bad index) (err #9)"));
    EXPECT_EQ(0u, log.Count(QEL_LOG_LEVEL_ERROR, ""));
    // The report has 8 + 4 + 10 = 22 octets and carries its own SRTCP index, which is what the
    // replay check goes by here.
    const Bytes report = Protect(s, MakeRtcp(2), true);
    ASSERT_FALSE(Unprotect(s, report, true).empty());
    EXPECT_TRUE(Unprotect(s, report, true).empty());
    EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_ERROR, "Error decrypting srtcp packet: replay check "
                                                 "failed (bad index) (err #9)"));
}

TEST_F(SrtpSessionTest, RemovingSources)
{
    QelRtpCryptoSession* s = NewSession();
    SrtpKeys keys(Unhex(kB3Key), 16);
    ASSERT_TRUE(SetBoth(s, kAesCm128Sha80, keys));
    SrtpLog log;
    // Adding a source succeeds without making a stream in libsrtp; the stream comes with the first
    // packet. Removing the source before that finds nothing and is logged at INFO.
    EXPECT_TRUE(s->ops->addLocalSource(s, 1234));
    s->ops->removeLocalSource(s, 1234); // no packet yet: no stream
    EXPECT_EQ(
        1u, log.Count(QEL_LOG_LEVEL_INFO,
                      "Error removing local source 1234: no appropriate context found (err #13)"));
    // Sealing makes the send stream and opening makes the receive stream for source 1234, so both
    // removals below have something to remove and stay silent.
    const Bytes sealed = Protect(s, MakeRtp(1, 1234, 10));
    ASSERT_FALSE(Unprotect(s, sealed).empty());
    log.Clear();
    s->ops->removeLocalSource(s, 1234);
    s->ops->removeRemoteSource(s, 1234);
    EXPECT_TRUE(log.Lines().empty());
    s->ops->removeRemoteSource(s, 99);
    EXPECT_EQ(1u, log.Count(QEL_LOG_LEVEL_INFO, "Error removing remote source 99: no appropriate "
                                                "context found (err #13)"));
    // A removed receive stream starts again from the template.
    EXPECT_FALSE(Unprotect(s, sealed).empty());
}

// ------------------------------------------------------------ statistics
TEST_F(SrtpSessionTest, StatisticsLineAtMostOncePerSecond)
{
    // The clock counts nanoseconds and stands at 1000 s, moving only when the test advances it, so
    // the one-second limit can be tested to the nanosecond.
    QelTimeSetManualMonotonicTimeForTesting(1000000000000);
    qeltest::ManualClockRelease clockRelease; // on every way out
    QelRtpCryptoSession* s = NewSession();
    SrtpKeys keys(Unhex(kB3Key), 16);
    ASSERT_TRUE(SetBoth(s, kAesCm128Sha80, keys));
    SrtpLog log;
    const std::string kLine = "SRTP: ";
    // A header of 12 octets and a payload of 88 make 100. Encoded bytes are counted before
    // protection, decoded ones with it, hence 100 against 110 for the same packet.
    const Bytes rtp = Protect(s, MakeRtp(1, 1, 88)); // 100 octets; first count notes the time
    QelTimeAdvanceManualMonotonicTimeForTesting(500000000);
    const Bytes rtcp = Protect(s, MakeRtcp(1), true); // 8 octets
    EXPECT_EQ(0u, log.Count(QEL_LOG_LEVEL_INFO, kLine));
    // This brings the time since the first count to 0.999999999 s, one nanosecond short, so
    // opening the RTP packet writes no line yet.
    QelTimeAdvanceManualMonotonicTimeForTesting(499999999);
    ASSERT_FALSE(Unprotect(s, rtp).empty());
    EXPECT_EQ(0u, log.Count(QEL_LOG_LEVEL_INFO, kLine));
    // Exactly one second is enough. The packet that completes it is counted before the line is
    // written, so the 22 octets of the report (8 + 4 + 10) are in it.
    QelTimeAdvanceManualMonotonicTimeForTesting(1);
    ASSERT_FALSE(Unprotect(s, rtcp, true).empty());
    ASSERT_EQ(1u, log.Count(QEL_LOG_LEVEL_INFO, kLine));
    // No line came before this one, so totals and interval figures are the same.
    EXPECT_EQ("SRTP: 1 RTP packets / 1 RTCP packets (110 RTP bytes / 22 RTCP bytes) decoded, "
              "1 RTP packets / 1 RTCP packets (100 RTP bytes / 8 RTCP bytes) encoded total; "
              "1 RTP packets / 1 RTCP packets (110 RTP bytes / 22 RTCP bytes) decoded, "
              "1 RTP packets / 1 RTCP packets (100 RTP bytes / 8 RTCP bytes) encoded in previous "
              "1.000000000 sec.",
              log.Lines().back().message);
    uint64_t counters[8];
    SrtpStatsGetCountersForTesting(counters);
    // Encoded figures come first, then decoded ones; in each half RTP packets and bytes precede
    // RTCP packets and bytes.
    const uint64_t expected[8] = {1, 100, 1, 8, 1, 110, 1, 22};
    EXPECT_TRUE(std::equal(counters, counters + 8, expected));

    // The interval figures started again at the last line, so the next one covers 1.5 s with a
    // single sealed packet of 12 + 8 = 20 octets and nothing decoded.
    QelTimeAdvanceManualMonotonicTimeForTesting(1500000000);
    Protect(s, MakeRtp(2, 1, 8));
    ASSERT_EQ(2u, log.Count(QEL_LOG_LEVEL_INFO, kLine));
    EXPECT_NE(std::string::npos,
              log.Lines().back().message.find(
                  "0 RTP packets / 0 RTCP packets (0 RTP bytes / 0 RTCP bytes) decoded, "
                  "1 RTP packets / 0 RTCP packets (20 RTP bytes / 0 RTCP bytes) encoded in "
                  "previous 1.500000000 sec."));
    QelTimeClearManualMonotonicTimeForTesting();
}

// ------------------------------------------------------------ against libsrtp2's own ciphers
std::string RunPeer(const std::string& program, const std::string& suite, const std::string& key,
                    const std::string& input)
{
    // mkstemp writes the chosen name into this array, so it must not be a string constant.
    char path[] = "/tmp/srtp-peer-XXXXXX";
    const int fd = mkstemp(path);
    // The caller's first getline fails on an empty answer, so the failure is noticed there.
    if (fd < 0)
        return {};
    close(fd);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(path) << input;
    const std::string command = program + " " + suite + " " + key + " < " + path;
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        // fread returns 0 at the end of the output, so answers longer than the buffer are gathered
        // piece by piece.
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
    }
    unlink(path);
    return output;
}

// One suite under the name the peer knows it by, with the same suite spelled out for the session;
// the two descriptions have to agree.
struct PeerRow
{
    const char* suiteName;
    SrtpSuite suite;
    SrtpSuite rtcpSuite; // SRTCP keeps the 80-bit tag under the 32-bit suites
    const char* key;
    bool python; // pylibsrtp as the peer, else the C++ peer
};

TEST_F(SrtpSessionTest, SameBytesAsLibsrtpsOwnCiphers)
{
    const char* const python = "/usr/bin/python3";
    const std::string script = std::string(QEL_TEST_SOURCE_DIR) + "/pylibsrtp_peer.py";
    const SrtpSuite aes128Sha32 = {"AES", "CM", 128, "SHA-1", "HMAC", 160, 32};
    const SrtpSuite aes256Sha80 = {"AES", "CM", 256, "SHA-1", "HMAC", 160, 80};
    const SrtpSuite aes128Null = {"AES", "CM", 128, nullptr, nullptr, 0, 0};
    const SrtpSuite nullSha80 = {nullptr, nullptr, 0, "SHA-1", "HMAC", 160, 80};
    const PeerRow rows[] = {
        {"aes128-80", kAesCm128Sha80, kAesCm128Sha80, kB3Key, true},
        {"aes128-32", aes128Sha32, kAesCm128Sha80, kB3Key, true},
        {"aes128-80", kAesCm128Sha80, kAesCm128Sha80, kB3Key, false},
        {"aes128-32", aes128Sha32, kAesCm128Sha80, kB3Key, false},
        {"aes256-80", aes256Sha80, aes256Sha80, kKey256, false},
        {"aes256-32", {"AES", "CM", 256, "SHA-1", "HMAC", 160, 32}, aes256Sha80, kKey256, false},
        {"aes128-null", aes128Null, aes128Null, kB3Key, false},
        {"null-80", nullSha80, nullSha80, kB3Key, false},
    };
    for (const PeerRow& row : rows)
    {
        SCOPED_TRACE(std::string(row.suiteName) + (row.python ? " (pylibsrtp)" : " (C++ peer)"));
        // A missing interpreter counts as a failure, not a skip, and the rows with the C++ peer
        // still run.
        if (row.python && access(python, X_OK) != 0)
        {
            ADD_FAILURE() << "no " << python << " (scripts/packages.sh installs it)";
            continue;
        }
        QelRtpCryptoSession* s = NewSession();
        const Bytes key = Unhex(row.key);
        SrtpKeys keys(key, key.size() - 14);
        SrtpDescriptions rtp(row.suite), rtcp(row.rtcpSuite);
        ASSERT_TRUE(s->ops->setLocalCryptoData(s, keys.Get(), rtp.Encrypt(), rtp.Auth(),
                                               rtcp.Encrypt(), rtcp.Auth()));
        // The receive side gets the same key and suites, so the session can open the packets the
        // peer seals under that key.
        ASSERT_TRUE(s->ops->setRemoteCryptoData(s, keys.Get(), rtp.Encrypt(), rtp.Auth(),
                                                rtcp.Encrypt(), rtcp.Auth()));

        // Across the sequence rollover, payloads of several lengths, two sources.
        std::vector<Bytes> plain;
        std::vector<bool> isRtcp;
        // Sequence numbers run 65532 to 65535 and then 0 to 3, with the sources taking turns, so
        // each source wraps: one sends 65532, 65534, 0, 2. Payload lengths are 0, 37, 74, 111,
        // 148, 185, 22 and 59.
        for (int i = 0; i < 8; ++i)
        {
            plain.push_back(MakeRtp(uint16_t(65532 + i), 0x5eed0001 + (i % 2), size_t(i * 37 % 200),
                                    uint8_t(i)));
            isRtcp.push_back(false);
            // Reports follow packets 0, 3 and 6, which makes 11 packets in all. Their plain octets
            // are equal, but the SRTCP index differs each time and so does the protected form.
            if (i % 3 == 0)
            {
                plain.push_back(MakeRtcp(0x5eed0001));
                isRtcp.push_back(true);
            }
        }
        std::vector<Bytes> ours;
        std::string input;
        // One request per line: p or P to protect, u or U to unprotect, the capital letter for
        // RTCP, then the packet in hex.
        for (size_t i = 0; i < plain.size(); ++i)
        {
            ours.push_back(Protect(s, plain[i], isRtcp[i]));
            ASSERT_FALSE(ours.back().empty());
            input += std::string(isRtcp[i] ? "P " : "p ") + Hex(plain[i]) + "\n";
        }
        // The unprotect requests follow after all protect requests, so the answers come in two
        // blocks of equal length, which the two loops below read in the same order.
        for (size_t i = 0; i < plain.size(); ++i)
            input += std::string(isRtcp[i] ? "U " : "u ") + Hex(ours[i]) + "\n";
        const std::string program =
            row.python ? std::string(python) + " " + script : std::string(SRTP_REFERENCE_PEER);
        std::istringstream answers(RunPeer(program, row.suiteName, Hex(key), input));
        std::string line;
        for (size_t i = 0; i < plain.size(); ++i)
        {
            // Stops the test when the peer ended early or printed too little, instead of comparing
            // a stale line again.
            ASSERT_TRUE(std::getline(answers, line));
            // Equal bytes can be demanded because SRTP adds nothing random here: key, source and
            // packet index fix both the key stream and the tag.
            EXPECT_EQ(Hex(ours[i]), line) << "packet " << i;
            // Opens the line the peer printed, not our own copy, and must get back the plain
            // packet.
            EXPECT_EQ(Hex(plain[i]), Hex(Unprotect(s, Unhex(line), isRtcp[i])))
                << "theirs through ours, packet " << i;
        }
        for (size_t i = 0; i < plain.size(); ++i)
        {
            ASSERT_TRUE(std::getline(answers, line));
            EXPECT_EQ(Hex(plain[i]), line) << "ours through theirs, packet " << i;
        }
    }
}
} // namespace
