// The window shares of the conference as the page pages through them:
// entries 1..39 of the record list the shares (entry 0 holds none), newApp
// is the one shown, currApp the one asked for.
#include "AppRequestInternal.h"

#include <algorithm>

#include "AppLogicMedia.h"
#include "AppStatistics.h"
#include "SDK/Qel/AppFramework/QelAppRendererMedia.h"
#include "SDK/Qel/Utils/QelUri.h"

namespace
{

// Serves both as the highest usable entry and as the largest number of shares listed.
constexpr int32_t kMaxShares = ZELTO_CLIENT_WINDOW_SHARES_MAX - 1;

// The values arrive in the request as requestType, so they must not be renumbered. ADD has no
// branch of its own and ends in the default, which leaves newApp and currApp as received.
enum
{
    LIST = 0,
    CHANGE = 1,
    TOGGLE = 2,
    STOP = 3,
    UPDATE_DISPLAY = 4,
    ADD = 5,
};

// Yields an empty text when there is no participant, no URI, or a URI of 257 characters or more.
// An empty URI never matches the shown or the asked share below.
std::string SourceUri(const QelRemoteSource* source)
{
    QelRemoteParticipant p = QelRemoteSourceGetParticipant(source);
    const QelUri* uri = p.impl ? QelRemoteParticipantGetUri(&p) : nullptr;
    char text[257] = "";
    if (uri && QelUriAsStr(uri, text, sizeof text) >= sizeof text)
        text[0] = '\0';
    return text;
}

std::string SourceName(const QelRemoteSource* source)
{
    QelRemoteParticipant p = QelRemoteSourceGetParticipant(source);
    const char* name = p.impl ? QelRemoteParticipantGetName(&p) : nullptr;
    return name ? name : "";
}

// The index comes from the page's record, so it is checked before it is used on the array; 0 and
// out-of-range values mean no share.
std::string EntryUri(const ZeltoClientRequestWindowShares_* record, int32_t index)
{
    if (index < 1 || index > kMaxShares)
        return "";
    return AppRequestGetText(record->remoteAppUri[index]);
}

} // namespace

// Matches the page's record against the current share list by URI, since positions shift as shares
// come and go. It refreshes the list and, when set is true, also changes which share is shown.
int32_t AppRequestWindowShares(AppLogic* logic, ZeltoClientRequestWindowShares_* record, bool set,
                               int32_t requestType, size_t uriCompared)
{
    const int32_t state = logic->state.load();
    QelApp_* media = AppMediaGateMedia(logic);
    if (!media || (state != APP_STATE_JOINING && state != APP_STATE_JOINED))
    {
        record->numApp = record->newApp = record->currApp = 0;
        return 1;
    }
    QelAppRenderer* renderer = &media->renderer;
    const int32_t type = set ? requestType : LIST;
    // URIs are compared on their first uriCompared characters.
    auto key = [uriCompared](const std::string& uri) { return uri.substr(0, uriCompared); };
    // The page's choice must be read out before the loop below overwrites remoteAppUri; afterwards
    // the same index may name a different share.
    const std::string previous = key(EntryUri(record, record->newApp));
    const std::string asked = set ? key(EntryUri(record, record->currApp)) : "";
    const std::string eventUri = AppRequestGetText(record->eventUri);

    QelVector_QelRemoteSource shares;
    QelVector_QelRemoteSourceConstructDefault(&shares, QelMallocAllocatorGet());
    QelAppRendererGetWindowShareList(renderer, &shares);
    const int32_t count =
        std::min<int32_t>(static_cast<int32_t>(shares.end - shares.begin), kMaxShares);
    // CHANGE and TOGGLE hide every listed share first so that at most one is shown afterwards.
    // STOP does so only if the stopped share is the one on display; otherwise the display stays as
    // it is.
    const bool hideAll =
        set && (type == CHANGE || type == TOGGLE || (type == STOP && previous == key(eventUri)));
    int32_t previousIndex = 0;
    int32_t askedIndex = 0;
    for (int32_t i = 1; i <= count; ++i)
    {
        QelRemoteSource* source = &shares.begin[i - 1];
        const std::string uri = SourceUri(source);
        AppRequestSetText(record->remoteAppUri[i], uri.c_str());
        AppRequestSetText(record->remoteAppName[i], SourceName(source).c_str());
        if (!previous.empty() && key(uri) == previous)
            previousIndex = i;
        if (!asked.empty() && key(uri) == asked)
            askedIndex = i;
        if (hideAll)
            QelAppRendererSetVideoMode(renderer, source, 0u);
    }
    record->numApp = count;
    // Takes the record's index, which starts at 1, so callers must pass 1 to count. It has to run
    // after the loop, which would otherwise hide the share again.
    auto show = [&](int32_t index)
    {
        QelAppRendererSetVideoMode(renderer, &shares.begin[index - 1], 1u);
        record->newApp = index;
    };
    if (!set)
    {
        // A plain listing changes no video mode. If the shown share is no longer found, newApp and
        // currApp keep the values received.
        if (previousIndex)
            record->newApp = record->currApp = previousIndex;
    }
    else
        switch (type)
        {
        case LIST:
        case UPDATE_DISPLAY:
            record->newApp = previousIndex;
            break;
        case CHANGE:
            // If the asked share is gone, all shares stay hidden and newApp becomes 0.
            if (askedIndex)
                show(askedIndex);
            else
                record->newApp = 0;
            record->currApp = 0;
            break;
        case TOGGLE:
            if (count == 0)
                break;
            // Steps through the shares and then through a state with none shown. With 3 shares, 0
            // goes to 1, 1 to 2, 2 to 3, and 3 back to 0.
            if (previousIndex < count)
                show(previousIndex + 1);
            else
                record->newApp = 0;
            break;
        case STOP:
            if (count == 0)
                record->newApp = 0;
            else if (previous != key(eventUri))
                record->newApp = previousIndex;
            else
            {
                // Keeps the position, so the share that moved up takes the place of the stopped
                // one. If share 2 of 3 left the list, 2 is now the former third; if share 3 left,
                // 3 exceeds the count of 2 and the first is shown.
                const int32_t at =
                    record->newApp >= 1 && record->newApp <= count ? record->newApp : 1;
                show(at);
                std::memset(record->eventUri, 0, sizeof record->eventUri);
            }
            break;
        default:
            break;
        }
    // The sources used by show live in this vector, so show must not be called after this point.
    // The log lines below read the record instead.
    QelVector_QelRemoteSourceDestruct(&shares);
    // Shares shown or hidden change the windows the receive limit is spread
    // over: it is worked out again for the new set.
    if (set)
        SetRecvMaxKbps(logic, media->maxReceiveRate > 0 ? media->maxReceiveRate / 1000 : -1);
    APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG,
                    "EXIT requestType: %i, numApp: %i, newApp: %i, currApp: %i", type,
                    record->numApp, record->newApp, record->currApp);
    APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "Previous App: %s", previous.c_str());
    APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "eventUri: %s", eventUri.c_str());
    for (int32_t i = 1; i <= count; ++i)
        APP_REQUEST_LOG(QEL_LOG_LEVEL_DEBUG, "%i) %s (%s)", i,
                        AppRequestGetText(record->remoteAppName[i]).c_str(),
                        AppRequestGetText(record->remoteAppUri[i]).c_str());
    return 0;
}
