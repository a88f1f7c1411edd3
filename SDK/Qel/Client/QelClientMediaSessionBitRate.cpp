// The encode bit-rate distribution among a media type's senders.
//
// A sender without encoder reports an unknown maximum (4294967295) and the
// budget reaches 100 Mbit/s, so shares, sums and percentages are formed in
// 64 bits and saturated back to 32.
#include "QelClientMediaSessionBitRate.h"

#include <atomic>
#include <vector>

#include "QelClientLogInternal.h"
#include "QelClientMediaSessionSendersInternal.h"
#include "SDK/Qel/Signaling/QelSource.h"

namespace
{

constexpr uint32_t kAudio = 1;
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
// A share this close below the minimum is rounded up to it.
constexpr uint32_t kMinimumSlack = 99;

// Clamps instead of truncating: a plain cast of 4294967296 would give 0 and turn a huge share into
// none.
uint32_t Saturate(uint64_t value)
{
    return value > kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(value);
}

// One sender's working state through the three rounds. The rates are in bits per second; util is a
// percentage and exceeds 100 when the encoder overshoots its target.
struct Record
{
    QelClientSender* sender; // one reference held for the call
    uint32_t maxBr;
    uint32_t minBr;
    uint32_t util;
    uint32_t alloc;
};

// Audio, and encoders that have not started yet, are not paused for lack of bandwidth; they merely
// receive a low or zero target.
bool Adjustable(QelClientSender* sender, uint32_t mediaType)
{
    return mediaType != kAudio && QelClientSenderHasStartedEncoding(sender);
}

void PauseIfAdjustable(QelClientSender* sender, uint32_t mediaType)
{
    if (!QelClientSenderIsPaused(sender) && Adjustable(sender, mediaType))
        QelClientSenderPause(sender);
}

unsigned Id(QelClientSender* sender)
{
    return QelClientSenderGetSourceId(sender);
}

const char* Name(QelClientSender* sender)
{
    return QelClientSenderGetSourceNameCStr(sender);
}

// Round 1: what each sender may use and how well it used its last share.
// False when the maxima add up to nothing.
bool Measure(std::vector<Record>& records, uint32_t mediaType, uint64_t* sumMin, uint64_t* weighted,
             uint64_t* sumMax)
{
    for (Record& r : records)
    {
        uint32_t maximum = 0;
        QelClientSenderGetBitRateRange(r.sender, &r.minBr, &maximum);
        // The cap comes from here; the maximum reported by the range call above is discarded.
        r.maxBr = QelClientSenderGetMaxBitRate(r.sender);
        if (r.maxBr == 0)
            QEL_LOG_DEBUG(g_qelClientBitRateLog, "Max bit rate is 0 for sender %u [%s]",
                          Id(r.sender), Name(r.sender));
        const uint32_t actBr = QelClientSenderGetBitRate(r.sender);
        const uint32_t targBr = QelClientSenderGetTargetBitRate(r.sender);
        // An encoder producing 300000 against a target of 400000 scores 75, so its weight shrinks
        // and the others gain. A sender that has not started, or whose target was 0, has no
        // history to judge and counts as 100, which also avoids dividing by zero.
        r.util = QelClientSenderHasStartedEncoding(r.sender) && targBr != 0
                     ? Saturate(uint64_t{actBr} * 100 / targBr)
                     : 100;
        *sumMax += r.maxBr;
        *sumMin += r.minBr;
        *weighted += uint64_t{r.maxBr} * r.util / 100;
        QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                      "ROUND-1 : sender %u [%s] maxBr %u, actBr %u, targBr %u, util %u%%",
                      Id(r.sender), Name(r.sender), r.maxBr, actBr, targBr, r.util);
    }
    // Share divides by this sum when the weighted sum is 0, so it must not run after a false
    // return.
    if (*sumMax != 0)
        return true;
    QEL_LOG_DEBUG(g_qelClientBitRateLog, "Sum max bit rate is 0 for source type %u", mediaType);
    return false;
}

// Round 2: proportional shares, capped at the maxima (the excess goes to the
// reserve) and raised to the minima by borrowing from the others, who pay
// back from what they have above their own minima.
void Share(std::vector<Record>& records, uint32_t bitRate, uint64_t sumMin, uint64_t weighted,
           uint64_t sumMax, uint64_t* reserve, uint64_t* borrowed)
{
    for (Record& r : records)
    {
        // The weighted sum is already divided by 100, so the quotient is a whole percentage. Two
        // senders with a maximum of 1000000 and utilizations of 100 and 50 give a weighted sum of
        // 1500000 and ratios of 66 and 33; a budget of 900000 then yields 594000 and 297000. The
        // truncated remainder is not handed out. If every weight is 0, the maxima alone decide.
        const uint64_t ratio = weighted != 0 ? uint64_t{r.maxBr} * r.util / weighted
                                             : uint64_t{r.maxBr} * 100 / sumMax;
        r.alloc = Saturate(ratio * bitRate / 100);
        QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                      "ROUND-2(1) : source %u [%s] ratio %u%%, alloc %u, min %u, reserve %u, "
                      "sumBorrowed %u",
                      Id(r.sender), Name(r.sender), Saturate(ratio), r.alloc, r.minBr,
                      Saturate(*reserve), Saturate(*borrowed));
        if (r.alloc > r.maxBr)
        {
            *reserve += r.alloc - r.maxBr;
            r.alloc = r.maxBr;
            QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                          "ROUND-2(2) : source %u [%s] alloc %u, "
                          "reserve %u",
                          Id(r.sender), Name(r.sender), r.alloc, Saturate(*reserve));
        }
        // When the minima together exceed the budget, nobody borrows.
        else if (r.alloc < r.minBr && sumMin <= bitRate)
        {
            *borrowed += r.minBr - r.alloc;
            r.alloc = r.minBr;
            QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                          "ROUND-2(3) : source %u [%s] alloc %u, "
                          "borrowed %u",
                          Id(r.sender), Name(r.sender), r.alloc, Saturate(*borrowed));
        }
    }
    // Repayment needs its own pass because the total borrowed is known only after every share is
    // set. Senders pay in list order: with 50000 borrowed, a first sender 30000 above its minimum
    // drops to that minimum, and the next one with excess pays the remaining 20000.
    for (Record& r : records)
    {
        if (*borrowed == 0)
            break;
        if (r.alloc <= r.minBr)
            continue;
        const uint64_t excess = r.alloc - r.minBr;
        if (excess > *borrowed)
        {
            r.alloc -= static_cast<uint32_t>(*borrowed);
            *borrowed = 0;
        }
        else
        {
            r.alloc = r.minBr;
            *borrowed -= excess;
        }
        QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                      "ROUND-2(4) : source %u [%s] alloc %u, borrowed %u", Id(r.sender),
                      Name(r.sender), r.alloc, Saturate(*borrowed));
    }
}

// Round 3: the reserve tops up the senders below their maxima; a sender whose
// minimum cannot be met gives its share back and pauses.
void Settle(std::vector<Record>& records, uint32_t mediaType, uint32_t bitRate, uint64_t reserve,
            uint64_t borrowed)
{
    // List order matters, since what one sender gives back reaches only those after it. Take two
    // started video senders, each with minimum 300000, maximum 1000000 and a share of 200000 from
    // a budget of 400000. The first cannot reach its minimum, so it drops to 0, pauses and leaves
    // 200000 in the reserve; the second takes that, reaches 400000 and runs.
    for (Record& r : records)
    {
        QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                      "ROUND-3(1) : source %u [%s] alloc %u, reserve %u, borrowed %u", Id(r.sender),
                      Name(r.sender), r.alloc, Saturate(reserve), Saturate(borrowed));
        if (r.alloc < r.maxBr && reserve > 0)
        {
            const uint64_t need = r.maxBr - r.alloc;
            if (reserve > need)
            {
                r.alloc = r.maxBr;
                reserve -= need;
            }
            else
            {
                r.alloc = Saturate(r.alloc + reserve);
                reserve = 0;
            }
            QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                          "ROUND-3(2) : source %u [%s] alloc %u, reserve %u, sumBorrowed %u",
                          Id(r.sender), Name(r.sender), r.alloc, Saturate(reserve),
                          Saturate(borrowed));
        }
        // Absorbs small rounding losses from the whole-percent shares, so that 299950 against a
        // minimum of 300000 does not pause the sender. The difference is not charged to the
        // reserve, so the total may exceed the budget by up to 99 per sender.
        if (r.alloc < r.minBr && r.minBr - r.alloc <= kMinimumSlack)
            r.alloc = r.minBr;
        else if (r.alloc < r.minBr)
        {
            // The top-up above has already emptied the reserve for a sender that is still short,
            // unless its maximum lies below its minimum. Usually, then, t is just its own share.
            const uint64_t t = r.alloc + reserve;
            if (t < r.minBr)
            {
                r.alloc = 0;
                reserve = t;
            }
            else
            {
                r.alloc = r.minBr;
                reserve = t - r.minBr;
            }
            QEL_LOG_DEBUG(g_qelClientBitRateDebugLog,
                          "ROUND-3(3) : source %u [%s] alloc %u, "
                          "reserve %u",
                          Id(r.sender), Name(r.sender), r.alloc, Saturate(reserve));
        }
        // Below the minimum here means the share was set to 0. A sender whose minimum is 0 is
        // therefore not paused even with a zero share, and is resumed if it was paused.
        if (r.alloc < r.minBr)
            PauseIfAdjustable(r.sender, mediaType);
        else if (QelClientSenderIsPaused(r.sender))
            QelClientSenderResume(r.sender);
        // The sender clamps a non-zero share into its encoder's range.
        QelClientSenderSetTargetBitRate(r.sender, r.alloc);
        QEL_LOG_DEBUG(g_qelClientBitRateLog,
                      "Bit rate set to %4u kbps (out of %4u) on source %u [%s]", r.alloc / 1000,
                      bitRate / 1000, Id(r.sender), Name(r.sender));
    }
}

} // namespace

// Splits a media type's bit-rate budget among its enabled senders. The senders are collected under
// sendLock, then measured, shared out and settled after it is released. An out-of-range media type
// is ignored.
void QelClientMediaSessionSetTargetEncodeBitRate(QelClientMediaSession* session, uint32_t mediaType,
                                                 uint32_t bitRate)
{
    if (mediaType >= QEL_CLIENT_MEDIA_TYPES)
        return;
    std::vector<Record> records;
    {
        QelMutexLocker lock(&session->sendLock);
        // Stored even if no sender is enabled or the distribution is skipped. It is atomic because
        // the getter reads it without taking sendLock.
        std::atomic_ref<uint32_t>(session->targetEncodeBitRate[mediaType])
            .store(bitRate, std::memory_order_relaxed);
        QelClientMediaSessionForEachEnabledSender_(session, mediaType,
                                                   [&](QelClientSender* sender)
                                                   {
                                                       // Taken while the lock still protects the sender, so
                                                       // that it outlives an unregistration during the
                                                       // unlocked work below.
                                                       QelClientSenderAddReference(sender);
                                                       records.push_back({sender, 0, 0, 100, 0});
                                                   });
    }
    // The encoders are called with only the senders' references held.
    if (bitRate == 0)
    {
        for (Record& r : records)
        {
            // A zero budget bypasses the rounds: every sender gets target 0, but only adjustable
            // ones pause, so audio stays unpaused.
            QelClientSenderSetTargetBitRate(r.sender, 0);
            PauseIfAdjustable(r.sender, mediaType);
            QEL_LOG_DEBUG(g_qelClientBitRateLog,
                          "Bit rate set to 0 (out of %u kbps) on source %u [%s]", bitRate / 1000,
                          Id(r.sender), Name(r.sender));
        }
    }
    else if (!records.empty())
    {
        uint64_t sumMin = 0;
        uint64_t weighted = 0;
        uint64_t sumMax = 0;
        uint64_t reserve = 0;
        uint64_t borrowed = 0;
        // If all maxima are 0, the senders keep their previous targets and pause states.
        if (Measure(records, mediaType, &sumMin, &weighted, &sumMax))
        {
            Share(records, bitRate, sumMin, weighted, sumMax, &reserve, &borrowed);
            Settle(records, mediaType, bitRate, reserve, borrowed);
        }
    }
    // Every path past the collection must reach this loop, which balances the references taken
    // there.
    for (Record& r : records)
        QelClientSenderRemoveReference(r.sender);
}

// Returns the budget last requested for the type, not the sum of the shares actually assigned.
uint32_t QelClientMediaSessionGetTargetEncodeBitRate(QelClientMediaSession* session,
                                                     uint32_t mediaType)
{
    if (mediaType >= QEL_CLIENT_MEDIA_TYPES)
        return 0;
    return std::atomic_ref<uint32_t>(session->targetEncodeBitRate[mediaType])
        .load(std::memory_order_relaxed);
}
