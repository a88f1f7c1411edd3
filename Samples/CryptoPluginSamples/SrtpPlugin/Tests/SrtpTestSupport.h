#pragma once
// Shared pieces of the SRTP plug-in tests: hex bytes, a log recorder for the
// plug-in's category, crypto descriptions by suite, and a fixture holding the
// module initialised.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "SDK/Qel/Os/QelLog.h"
#include "SDK/Qel/Os/Tests/QelLogCaptureTestSupport.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SrtpPlugIn.h"

using Bytes = std::vector<uint8_t>;

Bytes Unhex(const std::string& hex);
std::string Hex(const Bytes& bytes);

// Records the plug-in's messages at every level from ERROR to DEBUG.
class SrtpLog : public qeltest::LogCapture
{
  public:
    SrtpLog()
        : qeltest::LogCapture("SrtpPlugIn",
                              qeltest::LogLevels(QEL_LOG_LEVEL_ERROR, QEL_LOG_LEVEL_DEBUG))
    {
    }
};

// A direction's descriptions; NULL method leaves a description out.
struct SrtpSuite
{
    const char* encryptMethod;
    const char* encryptMode;
    int32_t encryptKeyBits;
    const char* authMethod;
    const char* authMode;
    int32_t authKeyBits;
    int32_t authTagBits;
};

extern const SrtpSuite kAesCm128Sha80;

// The descriptions of one suite, owned.
class SrtpDescriptions
{
  public:
    explicit SrtpDescriptions(const SrtpSuite& suite);
    ~SrtpDescriptions();
    const QelEncryptDescription* Encrypt() const { return haveEncrypt_ ? &encrypt_ : nullptr; }
    const QelAuthDescription* Auth() const { return haveAuth_ ? &auth_ : nullptr; }

  private:
    QelEncryptDescription encrypt_;
    QelAuthDescription auth_;
    bool haveEncrypt_ = false;
    bool haveAuth_ = false;
};

// A QelSrtp with one master key (or none when keyAndSalt is empty): the
// first keyLength octets are the key, the rest the salt.
class SrtpKeys
{
  public:
    SrtpKeys(const Bytes& keyAndSalt, size_t keyLength, int32_t window = 0);
    ~SrtpKeys();
    const QelSrtp* Get() const { return &srtp_; }

  private:
    QelSrtp srtp_;
};

class SrtpTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;
    // A session of the fixture's factory, destroyed with the fixture.
    QelRtpCryptoSession* NewSession();
    // Sets both directions of the session to the suite and key; true on success.
    static bool SetBoth(QelRtpCryptoSession* s, const SrtpSuite& suite, const SrtpKeys& keys);
    // Protect or unprotect one packet; empty on failure.
    static Bytes Protect(QelRtpCryptoSession* s, const Bytes& packet, bool rtcp = false);
    static Bytes Unprotect(QelRtpCryptoSession* s, const Bytes& packet, bool rtcp = false);

    SrtpFactory factory_;
    std::vector<QelRtpCryptoSession*> sessions_;
};

// An RTP packet: version 2, payload type 0, the sequence number, timestamp
// and SSRC, then `payloadLength` octets counting up from `seed`.
Bytes MakeRtp(uint16_t sequence, uint32_t ssrc, size_t payloadLength, uint8_t seed = 0);
// An RTCP receiver report without blocks from the SSRC.
Bytes MakeRtcp(uint32_t ssrc);
