// Adaptive frame rate of shared-window input: a low rate while the picture
// is static, the input rate while it moves.
#include "QelH264EncGd.h"
#include "QelH264EncRc.h"
#include "SDK/Qel/Os/QelLog.h"

namespace
{

constexpr uint32_t kInitialCurrFps = 120;
constexpr uint32_t kStaticFramesToLow = 10;
constexpr uint32_t kActiveFramesToHigh = 5;

} // namespace

QelAfr* QelAfrConstruct_(QelAfr* afr, uint32_t)
{
    *afr = QelAfr{};
    afr->currFps = kInitialCurrFps;
    return afr;
}

void QelAfrDestruct_(QelAfr*) {}

// Returns true when the frame is to be dropped. In the low mode one frame per interval passes: 60
// in and 15 low give an interval of 4, so three calls return true and the fourth returns false and
// restarts the count.
bool QelAfrGetSkipFrame_(QelAfr* afr, uint32_t inputFps, uint32_t lowFps)
{
    afr->lowFps = lowFps;
    // A switch decided by QelAfrUpdateFpsMode_ takes effect here, on the next call, before the
    // mode is tested.
    if (afr->pendingToggle)
    {
        afr->hfrMode ^= 1;
        afr->pendingToggle = 0;
    }
    // A low rate of 0 (a record that bypassed its setter) skips nothing.
    if (afr->hfrMode != 0 || lowFps == 0 || inputFps <= lowFps)
        return false;
    // The division rounds down: 50 in and 30 low give 1, and nothing is skipped.
    afr->interval = inputFps / lowFps;
    afr->skipCount++;
    if (afr->skipCount < afr->interval)
        return true;
    QEL_LOG_DEBUG(QelRCLogCategory_(),
                  "AFR: skipped frames %u (inputFps=%u, lowFps=%u, currFps=%u)", afr->interval,
                  inputFps, lowFps, afr->currFps);
    afr->skipCount = 0;
    return false;
}

void QelAfrUpdateFpsMode_(QelAfr* afr, uint32_t bkgBlockCount, uint32_t numTopMbs, uint32_t sadSum,
                          uint32_t numBaseMbs, uint32_t inputFps, uint32_t maxBlockValue)
{
    const uint32_t meanSad = numBaseMbs ? sadSum / numBaseMbs : 0;
    if (afr->hfrMode == 1)
    {
        const bool still =
            bkgBlockCount == numTopMbs && sadSum < 1024 * numBaseMbs && maxBlockValue <= 256;
        // One frame that is not still restarts the count, so the ten must be consecutive.
        afr->modeCounter = still ? afr->modeCounter + 1 : 0;
        if (afr->modeCounter < kStaticFramesToLow)
            return;
        afr->pendingToggle = 1;
        afr->modeCounter = 0;
        // This is the low rate stored by the latest QelAfrGetSkipFrame_ call; currFps changes now,
        // hfrMode only at the next such call.
        afr->currFps = afr->lowFps;
        QEL_LOG_INFO(QelRCLogCategory_(),
                     "AFR : Change from HFR to LFR: numBkgPpBlks=%u/%u, sadSum=%u, maxAsd=%u\n",
                     bkgBlockCount, bkgBlockCount, meanSad, maxBlockValue);
        return;
    }
    // Background must cover less than three quarters: of 100 blocks, 74 pass and 75 do not. A
    // frame can fail both this test and the still one, and then the mode holds.
    const bool moving =
        4 * bkgBlockCount < 3 * numTopMbs && sadSum > 256 * numBaseMbs && maxBlockValue != 0;
    afr->modeCounter = moving ? afr->modeCounter + 1 : 0;
    if (afr->modeCounter < kActiveFramesToHigh)
        return;
    afr->pendingToggle = 1;
    afr->modeCounter = 0;
    afr->currFps = inputFps;
    QEL_LOG_INFO(QelRCLogCategory_(),
                 "AFR : Change from LFR to HFR: numBkgPpBlks=%u/%u, sadSum=%u, maxAsd=%u",
                 bkgBlockCount, numTopMbs, meanSad, maxBlockValue);
}

uint32_t QelAfrGetCurrentFps(const QelAfr* afr)
{
    return afr->currFps;
}
