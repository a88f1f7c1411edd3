// Window and display lists for sharing, over the capture and display layers.
#include "AppWindowList.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "AppLogInternal.h"
#include "AppLogic.h"
#include "Platform/Capture/QelCapture.h"
#include "Platform/Screens/QelScreens.h"
#include "SDK/Qel/Utils/QelStdLib.h"

namespace
{

// Room for 256 characters and the terminator. The same size bounds the local buffers and the
// writes into the request's name arrays, so those arrays must be at least this large.
constexpr size_t kNameSize = 257;
constexpr size_t kMaxDisplays = ZELTO_CLIENT_DESKTOPS_MAX;

// One capture session for the length of a listing.
class Session
{
  public:
    Session() : m_ops(QelCaptureGetOps()), m_session(m_ops->open()) {}
    // A failed open leaves a null session, which must not be handed to close.
    ~Session()
    {
        if (m_session != nullptr)
            m_ops->close(m_session);
    }
    // A copy would hold the same session pointer, and the two destructors would close it twice.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // To be checked before the calls below, which pass the session on without testing it.
    bool Ok() const { return m_session != nullptr; }
    // Every window, front to back (the layer lists them bottom to top).
    bool List(std::vector<uint32_t>* ids)
    {
        size_t count = 0;
        ids->assign(256, 0);
        // Repeats until the whole list fits. With 300 windows the first round reports 300 against
        // 256 slots, the vector becomes 300 long, and the second round fills it, unless the list
        // has grown again. After a false return the contents of ids mean nothing.
        for (;;)
        {
            if (!m_ops->listWindows(m_session, ids->data(), ids->size(), &count))
                return false;
            if (count <= ids->size())
                break;
            ids->assign(count, 0); // the list grew between the calls
        }
        // The unused slots go before the reversal, or their zeros would end up in front: 7, 9, 4
        // and padding becomes 7, 9, 4 and then 4, 9, 7.
        ids->resize(count);
        std::reverse(ids->begin(), ids->end());
        return true;
    }
    bool Info(uint32_t id, QelCaptureWindowInfo* info)
    {
        return m_ops->getWindowInfo(m_session, id, info);
    }
    // Both buffers must hold kNameSize bytes, since no size is passed in.
    bool Names(uint32_t id, char* title, char* owner)
    {
        return m_ops->getWindowNames(m_session, id, title, kNameSize, owner, kNameSize);
    }

  private:
    // Declared ahead of m_session because members are initialised in declaration order and opening
    // the session goes through this pointer.
    const QelCaptureOps* m_ops;
    QelCaptureSession* m_session;
};

// An empty text counts as blank too. The cast matters because isspace is undefined for negative
// character values.
bool OnlyBlank(const char* text)
{
    for (; *text != '\0'; ++text)
        if (!std::isspace(static_cast<unsigned char>(*text)))
            return false;
    return true;
}

// Negative extents become 0 before the conversion to unsigned; a width of -1 would otherwise turn
// into 4294967295.
ZeltoClientRect_ RectOf(const QelCaptureRect& bounds)
{
    return {bounds.x, bounds.y, uint32_t(std::max(bounds.width, 0)),
            uint32_t(std::max(bounds.height, 0))};
}

} // namespace

bool ZeltoClientWindowListGetApplicationWindows(ZeltoClientRequestGetWindowsAndDesktops_* request)
{
    request->numApplicationWindows = 0;
    Session session;
    std::vector<uint32_t> ids;
    if (!session.Ok() || !session.List(&ids))
        return false;
    for (uint32_t id : ids)
    {
        // A reference into the request, serving as both the result and the index of the next free
        // slot.
        uint32_t& count = request->numApplicationWindows;
        if (count >= ZELTO_CLIENT_WINDOWS_MAX)
        {
            APP_CORE_LOG(QEL_LOG_LEVEL_WARNING,
                         "List of applications to be shared exceeds the limit = %d",
                         ZELTO_CLIENT_WINDOWS_MAX);
            // Once the slots are full, the remaining ids end here before they are looked at, so
            // the warning may also come from windows that the filter below would have dropped.
            continue;
        }
        QelCaptureWindowInfo info;
        char title[kNameSize], owner[kNameSize];
        // A window that went since the listing is not there any more.
        if (!session.Info(id, &info) || !info.onScreen || info.layer != 0 ||
            info.sharingState == 0 || !session.Names(id, title, owner) || owner[0] == '\0')
            continue;
        // A blank title is stored as a single space, so a listed window has a name that is not
        // empty.
        std::snprintf(request->windowName[count], kNameSize, "%s", OnlyBlank(title) ? " " : title);
        std::snprintf(request->appName[count], kNameSize, "%s", owner);
        request->windowId[count] = id;
        request->windowRect[count] = RectOf(info.bounds);
        // The slot is filled before it is judged. A dropped window's data is overwritten by the
        // next one or stays beyond the count, so readers must go by numApplicationWindows.
        const ZeltoClientRect_& r = request->windowRect[count];
        // An empty rectangle leaves its slot to the next window.
        if (r.x != 0 || r.y != 0 || r.width != 0 || r.height != 0)
            ++count;
    }
    return true;
}

bool ZeltoClientWindowListGetSystemDesktops(ZeltoClientRequestGetWindowsAndDesktops_* request)
{
    request->numSystemDesktops = 0;
    QelScreensEntry entries[kMaxDisplays];
    size_t count = 0;
    if (!QelScreensGetOps()->listScreens(entries, kMaxDisplays, &count))
        return false;
    // Keeps the loop inside the local array whatever total was reported.
    count = std::min(count, kMaxDisplays);
    for (size_t i = 0; i < count; ++i)
    {
        const QelScreensRect& b = entries[i].bounds;
        // The right and bottom edges are exclusive: left 1920 and right 3840 give a width of 1920.
        const int width = b.right - b.left;
        const int height = b.bottom - b.top;
        request->desktopRect[i] = {b.left, b.top, uint32_t(std::max(width, 0)),
                                   uint32_t(std::max(height, 0))};
        std::snprintf(request->desktopName[i], kNameSize, "Display %li (%ix%i)", long(i + 1), width,
                      height);
        // The id repeats the name, so it changes when the display's position in the list or its
        // size does.
        QelStrLCpy(request->desktopId[i], request->desktopName[i], sizeof(request->desktopId[i]));
        ++request->numSystemDesktops;
    }
    return true;
}

void ZeltoClientWindowListGetApplicationWindowsExt(const void* request, AppLogic* logic)
{
    if (logic == nullptr || logic->callback == nullptr)
        return;
    Session session;
    std::vector<uint32_t> ids;
    // An empty list sends no event at all, not a page with zero records.
    if (!session.Ok() || !session.List(&ids) || ids.empty())
        return;
    // Copied bytewise because the request is untyped and may be unaligned; when given, it must
    // hold at least four bytes.
    uint32_t requestWord = 0;
    if (request != nullptr)
        std::memcpy(&requestWord, request, sizeof(requestWord));
    // Rounds up: with pages of 128, 130 windows give (130 + 127) / 128 = 2 pages, the second
    // holding 2 records.
    const size_t pages = (ids.size() + APP_WINDOW_LIST_PAGE_SIZE - 1) / APP_WINDOW_LIST_PAGE_SIZE;
    // One buffer serves all the pages and is freed on return, so a receiver that needs a page
    // after its callback has to copy it.
    auto page = std::make_unique<ZeltoClientPrivateOutEventWindowList_>();
    for (size_t k = 0; k < pages; ++k)
    {
        std::memset(page.get(), 0, sizeof(*page));
        const size_t first = k * APP_WINDOW_LIST_PAGE_SIZE;
        const size_t inPage = std::min<size_t>(APP_WINDOW_LIST_PAGE_SIZE, ids.size() - first);
        page->requestId = requestWord;
        page->totalResponseMessages = uint32_t(pages);
        page->thisMessageNumberInSequance = uint32_t(k);
        page->totalNumApplicationWindows = uint32_t(ids.size());
        page->numOfRecordsInThisMessage = int32_t(inPage);
        for (size_t i = 0; i < inPage; ++i)
        {
            const uint32_t id = ids[first + i];
            // A window that has gone since the listing keeps its record, with its id, zero fields
            // and empty names, so the records sent still add up to the announced total.
            QelCaptureWindowInfo info = {};
            if (session.Info(id, &info))
            {
                page->sharingState[i] = uint32_t(info.sharingState);
                page->layer[i] = uint32_t(info.layer);
                page->windowRect[i] = RectOf(info.bounds);
            }
            page->windowId[i] = id;
            if (!session.Names(id, page->windowName[i], page->windowOwnerName[i]))
                page->windowName[i][0] = page->windowOwnerName[i][0] = '\0';
        }
        logic->callback(ZELTO_CLIENT_PRIVATE_OUT_EVENT_WINDOW_LIST_EXT, page.get(), sizeof(*page),
                        logic->callbackData);
    }
}
