/*
 * Brings the plug-in's module up and down, puts the AES and HMAC adapters into libsrtp's crypto
 * kernel and keeps process-wide packet statistics. Start-up walks one init table, ordered so that
 * the log category and the statistics come before libsrtp. At run time a counted packet adds to
 * shared counters under one mutex, and the packet that finds a second gone by also writes the log
 * line. No timer is involved, so an idle process logs no statistics. Status codes of libsrtp
 * become text through a table indexed by the code.
 */
#include "SrtpPlugIn.h"

#include <climits>
#include <cstdio>

#include "SDK/Qel/Os/QelInit.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Rtp/QelRtp.h"
#include "SDK/Qel/Security/QelSecurity.h"
#include "SDK/Qel/Utils/QelUtilsInit.h"
#include "SrtpCryptoAdaptersInternal.h"
#include "SrtpPlugInInternal.h"
#include "SrtpPlugInTesting.h"

QelLogCategory g_srtpPlugInLog = QEL_LOG_CATEGORY_INVALID;

namespace
{
// Order matters: LibSrtpInit reports errors in the category that SrtpPlugInLogInit registers, so
// it has to come later. The log entry has no function to undo it.
const QelInitTableEntry g_srtpInitTable[] = {
    {QelUtilsInitialize, QelUtilsUninitialize},
    {QelOsInitialize, QelOsUninitialize},
    {QelSecurityInitialize, QelSecurityUninitialize},
    {QelRtpInitialize, QelRtpUninitialize},
    {SrtpPlugInLogInit, nullptr},
    {SrtpStatsInit, SrtpStatsUninit},
    {SrtpPlugInsInit, SrtpPlugInsUninit},
    {LibSrtpInit, LibSrtpUninit},
};
int g_srtpInitCount = 0;

// Indexed by libsrtp's status value, so entries must not be reordered or dropped: 0 is success, 7
// an authentication failure, 24 the pfkey error.
const char* const kErrorTexts[] = {
    "nothing to report",
    "unspecified failure",
    "unsupported parameter",
    "couldn't allocate memory",
    "couldn't deallocate properly",
    "couldn't initialize",
    "can't process as much data as requested",
    "authentication failure",
    "cipher failure",
    "replay check failed (bad index)",
    "replay check failed (index too old)",
    "algorithm failed test routine",
    "unsupported operation",
    "no appropriate context found",
    "unable to perform desired validation",
    "can't use key any more",
    "error in use of socket",
    "error in use POSIX signals",
    "nonce check failed",
    "couldn't read data",
    "couldn't write data",
    "error parsing data",
    "error encoding data",
    "error while using semaphores",
    "error while using pfkey",
};

// ---------------------------------------------------------------- statistics
constexpr int kCounters = 8;

struct SrtpStats
{
    // Guards the fields below once the module is initialized.
    QelMutex mutex;
    uint64_t counters[kCounters]; // packets, bytes per kind, in SrtpStatsKind order
    uint64_t logged[kCounters];   // as of the last line
    QelTime lastLogTime;          // INT64_MAX until the first count
};
SrtpStats g_stats;

// Counter order of the line: decoded RTP/RTCP packets and bytes, then encoded.
enum
{
    // A kind owns an even slot for packets and the odd one after it for bytes. SrtpStatsCount
    // computes the slot as 2 * kind, so these values must keep step with SrtpStatsKind.
    RTP_ENC_PACKETS,
    RTP_ENC_BYTES,
    RTCP_ENC_PACKETS,
    RTCP_ENC_BYTES,
    RTP_DEC_PACKETS,
    RTP_DEC_BYTES,
    RTCP_DEC_PACKETS,
    RTCP_DEC_BYTES,
};

void ResetStatsLocked()
{
    // Both arrays go to zero together; a logged value above its counter would make the next
    // unsigned difference wrap around.
    for (int i = 0; i < kCounters; ++i)
        g_stats.counters[i] = g_stats.logged[i] = 0;
    g_stats.lastLogTime = INT64_MAX;
}

// What one statistics line shows: the totals and the differences since the
// previous line, over the elapsed time.
struct StatsLine
{
    uint64_t total[kCounters];
    uint64_t delta[kCounters];
    QelTime elapsed;
};

void WriteStatsLine(const StatsLine& l)
{
    const uint64_t* t = l.total;
    const uint64_t* d = l.delta;
    // The arguments follow the sentence, decoded before encoded, and not the slot order of the
    // enum. The elapsed nanoseconds are split into seconds and a nine-digit rest: 1250000000
    // prints as 1.250000000.
    QEL_LOG_INFO(g_srtpPlugInLog,
                 "SRTP: %lu RTP packets / %lu RTCP packets (%lu RTP bytes / %lu RTCP bytes) "
                 "decoded, %lu RTP packets / %lu RTCP packets (%lu RTP bytes / %lu RTCP bytes) "
                 "encoded total; %lu RTP packets / %lu RTCP packets (%lu RTP bytes / %lu RTCP "
                 "bytes) decoded, %lu RTP packets / %lu RTCP packets (%lu RTP bytes / %lu RTCP "
                 "bytes) encoded in previous %lld.%09ld sec.",
                 t[RTP_DEC_PACKETS], t[RTCP_DEC_PACKETS], t[RTP_DEC_BYTES], t[RTCP_DEC_BYTES],
                 t[RTP_ENC_PACKETS], t[RTCP_ENC_PACKETS], t[RTP_ENC_BYTES], t[RTCP_ENC_BYTES],
                 d[RTP_DEC_PACKETS], d[RTCP_DEC_PACKETS], d[RTP_DEC_BYTES], d[RTCP_DEC_BYTES],
                 d[RTP_ENC_PACKETS], d[RTCP_ENC_PACKETS], d[RTP_ENC_BYTES], d[RTCP_ENC_BYTES],
                 static_cast<long long>(l.elapsed / 1000000000),
                 static_cast<long>(l.elapsed % 1000000000));
}
} // namespace

// ---------------------------------------------------------------- module
bool SrtpPlugInInitialize()
{
    // The count is shared with SrtpPlugInUninitialize, so successful calls need to be paired with
    // it.
    return QelInitTableInitializeEx(
        g_srtpInitTable, sizeof(g_srtpInitTable) / sizeof(g_srtpInitTable[0]), &g_srtpInitCount);
}

void SrtpPlugInUninitialize()
{
    QelInitTableUninitializeEx(
        g_srtpInitTable, sizeof(g_srtpInitTable) / sizeof(g_srtpInitTable[0]), &g_srtpInitCount);
}

bool SrtpPlugInLogInit()
{
    // Registering a known name answers its index.
    g_srtpPlugInLog = QelLogRegisterCategory("SrtpPlugIn", "Plug-in for Secure RTP");
    return true;
}

bool SrtpStatsInit()
{
    if (QelMutexConstruct(&g_stats.mutex) == nullptr)
        return false;
    ResetStatsLocked();
    return true;
}

void SrtpStatsUninit()
{
    QelMutexDestruct(&g_stats.mutex);
}

bool SrtpPlugInsInit()
{
    return true; // the factory and session tables are constant
}

void SrtpPlugInsUninit() {}

bool LibSrtpInit()
{
    // Has to come first: it sets up the crypto kernel and the built-in types that the calls below
    // replace.
    srtp_err_status_t status = srtp_init();
    if (status != srtp_err_status_ok)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog, "Error initializing libsrtp: %s (err #%d)",
                      SrtpErrorText(status), int(status));
        return false;
    }
    // Registering runs libsrtp's self test of each type over its test cases.
    const srtp_cipher_type_t* const ciphers[] = {&zelto_aes_icm, &zelto_aes_icm_192,
                                                 &zelto_aes_icm_256};
    for (const srtp_cipher_type_t* cipher : ciphers)
    {
        status = srtp_replace_cipher_type(cipher, cipher->id);
        if (status != srtp_err_status_ok)
        {
            QEL_LOG_ERROR(g_srtpPlugInLog,
                          "Error replacing crypto_kernel AES_ICM with zelto_aes_icm: %s (err #%d)",
                          SrtpErrorText(status), int(status));
            // Undoes srtp_init, along with any replacement already made, before failure is
            // reported.
            srtp_shutdown();
            return false;
        }
    }
    status = srtp_replace_auth_type(&zelto_hmac_sha1, SRTP_HMAC_SHA1);
    if (status != srtp_err_status_ok)
    {
        QEL_LOG_ERROR(g_srtpPlugInLog,
                      "Error replacing crypto_kernel HMAC_SHA1 with zelto_hmac_sha1: %s (err #%d)",
                      SrtpErrorText(status), int(status));
        srtp_shutdown();
        return false;
    }
    return true;
}

void LibSrtpUninit()
{
    const srtp_err_status_t status = srtp_shutdown();
    if (status != srtp_err_status_ok)
        QEL_LOG_ERROR(g_srtpPlugInLog, "Error shutting down libsrtp: %s (err #%d)",
                      SrtpErrorText(status), int(status));
}

const char* SrtpErrorText(int code)
{
    // Codes outside 0 to 24, negative ones included, get the fallback text, so the result is never
    // null and can go straight to %s.
    if (code < 0 || code >= int(sizeof(kErrorTexts) / sizeof(kErrorTexts[0])))
        return "unknown libsrtp error";
    return kErrorTexts[code];
}

// ---------------------------------------------------------------- statistics
void SrtpStatsCount(SrtpStatsKind kind, uint64_t bytes)
{
    // Filled under the lock and read after its release; unless due becomes true it stays unset and
    // unread.
    StatsLine line;
    bool due = false;
    {
        QelMutexLocker lock(&g_stats.mutex);
        // For example, kind 1 with 100 bytes adds 1 to slot 2 and 100 to slot 3.
        g_stats.counters[2 * int(kind)] += 1;
        g_stats.counters[2 * int(kind) + 1] += bytes;
        // Read while holding the lock, so the times follow the order of the counts and now cannot
        // lie before lastLogTime.
        const QelTime now = QelTimeGetCurrentMonotonicTime();
        // The first count only starts the clock. With counts at 0, 0.4 and 1.2 seconds, the third
        // makes the line: total 3, difference 3 (the first packet is included), over 1.2 seconds.
        if (g_stats.lastLogTime == INT64_MAX)
            g_stats.lastLogTime = now;
        else if (now - g_stats.lastLogTime >= QelTime(1000000000))
        {
            due = true;
            for (int i = 0; i < kCounters; ++i)
            {
                line.total[i] = g_stats.counters[i];
                line.delta[i] = g_stats.counters[i] - g_stats.logged[i];
                // The total just taken becomes the new baseline, so no packet enters two
                // differences.
                g_stats.logged[i] = g_stats.counters[i];
            }
            line.elapsed = now - g_stats.lastLogTime;
            g_stats.lastLogTime = now;
        }
    }
    // Written without the statistics lock: a slow log listener must not hold
    // up the packets of every other session.
    if (due)
        WriteStatsLine(line);
}

void SrtpStatsGetCountersForTesting(uint64_t counters[8])
{
    // One lock spans the whole copy, so the eight values belong to the same moment and packets
    // agree with bytes.
    QelMutexLocker lock(&g_stats.mutex);
    for (int i = 0; i < kCounters; ++i)
        counters[i] = g_stats.counters[i];
}

void SrtpStatsResetForTesting()
{
    QelMutexLocker lock(&g_stats.mutex);
    // This also stops the clock: the next count starts a new interval and writes no line.
    ResetStatsLocked();
}
