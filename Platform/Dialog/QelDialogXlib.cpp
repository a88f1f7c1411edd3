// The Xlib alert: a fixed-size window with the message (drawn bold), the
// informative text, an optional check box and two buttons, run modally on
// the calling thread with its own display connection. This is the Linux back
// end of the prompt layer; without a display it answers "not shown".
#include "QelDialog.h"
#include "QelDialogInternal.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

namespace
{

// Runs an alert from opening to answer on the caller's thread. XlibRunAlert takes the display name
// and time limit from a process-wide configuration, opens a connection, builds the window and
// loops over its events until a button, a close request, the time limit or a connection error ends
// it. Drawing and hit-testing use the same layout constants, and the three centre functions derive
// click points from them too, so a moved button stays clickable. The configuration is the state
// that callers share; everything else lives only as long as one alert.
struct XlibConfig
{
    // Guards the fields below; readers copy them out under the lock and work on the copies.
    std::mutex mutex;
    std::string displayName; // empty: $DISPLAY
    // Tells a configured name from none at all, since displayName is empty in the latter case.
    bool haveName = false;
    // Milliseconds an alert may stay open; 0 sets no limit.
    uint32_t timeoutMs = 0;
};

// A function-local static is built on first use, and C++ makes that construction thread-safe, so
// callers on different threads get the same object.
XlibConfig& Config()
{
    static XlibConfig config;
    return config;
}

constexpr int kButtonWidth = 110;
constexpr int kButtonHeight = 30;
constexpr int kMargin = 20;
// The layout is computed from the bottom right corner: the buttons start 50 pixels above the lower
// edge, the second one 130 and the first one 252 pixels from the right edge. The check box sits 12
// pixels above the button row, so its top is 76 pixels above the lower edge.
constexpr int kButtonTop = QEL_DIALOG_XLIB_HEIGHT - kMargin - kButtonHeight;
constexpr int kSecondButtonLeft = QEL_DIALOG_XLIB_WIDTH - kMargin - kButtonWidth;
constexpr int kFirstButtonLeft = kSecondButtonLeft - 12 - kButtonWidth;
constexpr int kBoxSize = 14;
constexpr int kBoxLeft = kMargin;
constexpr int kBoxTop = kButtonTop - 12 - kBoxSize;

} // namespace

// Window-relative, like the coordinates of the button events the alert tests: 197 pixels from the
// right edge and 35 from the bottom.
QelDialogXlibPoint QelDialogXlibFirstButtonCenter()
{
    return {kFirstButtonLeft + kButtonWidth / 2, kButtonTop + kButtonHeight / 2};
}

QelDialogXlibPoint QelDialogXlibSecondButtonCenter()
{
    return {kSecondButtonLeft + kButtonWidth / 2, kButtonTop + kButtonHeight / 2};
}

QelDialogXlibPoint QelDialogXlibCheckBoxCenter()
{
    return {kBoxLeft + kBoxSize / 2, kBoxTop + kBoxSize / 2};
}

// Returns a copy, so the result stays valid after the lock is released. An empty string stands for
// "no name configured", which the window opener turns into a null name for XOpenDisplay.
std::string QelDialogXlibDisplayName_()
{
    XlibConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.mutex);
    return config.haveName ? config.displayName : std::string();
}

// A null displayName goes back to the environment's display. An alert that is already running
// keeps the limit it copied when it opened; a change reaches the next one.
void QelDialogXlibConfigure(const char* displayName, uint32_t timeoutMs)
{
    XlibConfig& config = Config();
    std::lock_guard<std::mutex> lock(config.mutex);
    config.haveName = displayName != nullptr;
    config.displayName = displayName ? displayName : "";
    config.timeoutMs = timeoutMs;
}

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <time.h>

namespace
{

// Copies name and limit under one lock, so that both come from the same configure call. The
// connection is opened after the lock is released, so a slow server does not hold up other users
// of the configuration.
Display* OpenDisplay(uint32_t* timeoutMs)
{
    XlibConfig& config = Config();
    std::string name;
    bool haveName;
    {
        std::lock_guard<std::mutex> lock(config.mutex);
        name = config.displayName;
        haveName = config.haveName;
        if (timeoutMs)
            *timeoutMs = config.timeoutMs;
    }
    return XOpenDisplay(haveName ? name.c_str() : nullptr);
}

// The monotonic clock is not moved by changes to the system time, so a deadline computed from it
// stays right.
int64_t NowMs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Left and top edges belong to the area, right and bottom edges do not: a button at 100 with width
// 110 takes x from 100 to 209.
bool Inside(int x, int y, int left, int top, int width, int height)
{
    return x >= left && x < left + width && y >= top && y < top + height;
}

// Splits at line feeds and keeps empty lines, so "a\n\nb" gives "a", "" and "b". Null or empty
// text gives one empty line, never an empty list.
std::vector<std::string> Lines(const char* text)
{
    std::vector<std::string> lines;
    std::string line;
    for (const char* p = text ? text : ""; *p; ++p)
    {
        if (*p == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else
        {
            line += *p;
        }
    }
    lines.push_back(line);
    return lines;
}

// Bundles what drawing needs for one alert. It has no destructor: XlibRunAlert creates and frees
// the X resources, and the alert is only borrowed.
struct AlertWindow
{
    Display* display;
    Window window;
    GC gc;
    XFontStruct* font;
    const QelDialogAlert* alert;
    bool ticked = false;

    // y is the text's baseline, not its top. Bold is made by drawing the same text again one pixel
    // to the right, which needs no second font.
    void drawText(int x, int y, const std::string& text, bool bold)
    {
        XDrawString(display, window, gc, x, y, text.data(), static_cast<int>(text.size()));
        if (bold)
            XDrawString(display, window, gc, x + 1, y, text.data(), static_cast<int>(text.size()));
    }

    int textWidth(const std::string& text) const
    {
        // Without a font to measure with, 6 pixels per byte are assumed, so wrapping and centring
        // still have a width to work with.
        return font ? XTextWidth(font, text.data(), static_cast<int>(text.size()))
                    : static_cast<int>(text.size()) * 6;
    }

    // Breaks lines at blanks so that each fits between the margins.
    std::vector<std::string> Wrap(const std::vector<std::string>& lines) const
    {
        const int width = QEL_DIALOG_XLIB_WIDTH - 2 * kMargin;
        std::vector<std::string> out;
        for (const std::string& line : lines)
        {
            std::string current;
            size_t start = 0;
            // "<=" lets an empty line through once, so it comes out as an empty line and paragraph
            // gaps survive the wrapping.
            while (start <= line.size())
            {
                size_t blank = line.find(' ', start);
                std::string word = line.substr(start, blank == std::string::npos ? std::string::npos
                                                                                 : blank - start);
                std::string candidate = current.empty() ? word : current + " " + word;
                // A word that is too wide on its own is not split: with current empty it is
                // accepted whatever its width, and the next word then starts a new line.
                if (!current.empty() && textWidth(candidate) > width)
                {
                    out.push_back(current);
                    current = word;
                }
                else
                {
                    current = candidate;
                }
                if (blank == std::string::npos)
                    break;
                start = blank + 1;
            }
            out.push_back(current);
        }
        return out;
    }

    void drawButton(int left, const char* title)
    {
        XDrawRectangle(display, window, gc, left, kButtonTop, kButtonWidth, kButtonHeight);
        std::string text = title ? title : "";
        int width = textWidth(text);
        // Centres the title by its measured width: 18 pixels of text in a 110 pixel button start
        // 46 pixels in. The extra 5 pixels move the baseline below the middle so the letters look
        // centred.
        drawText(left + (kButtonWidth - width) / 2, kButtonTop + kButtonHeight / 2 + 5, text,
                 false);
    }

    // Repaints the whole window from the alert and the tick state, so it serves both an exposure
    // and a click on the check box.
    void draw()
    {
        XClearWindow(display, window);
        drawText(kMargin, kMargin + 12, alert->messageText ? alert->messageText : "", true);
        int y = kMargin + 40;
        for (const std::string& line : Wrap(Lines(alert->informativeText)))
        {
            drawText(kMargin, y, line, false);
            y += 16;
        }
        if (alert->suppressionText)
        {
            XDrawRectangle(display, window, gc, kBoxLeft, kBoxTop, kBoxSize, kBoxSize);
            if (ticked)
            {
                XDrawLine(display, window, gc, kBoxLeft + 3, kBoxTop + 7, kBoxLeft + 6,
                          kBoxTop + 11);
                XDrawLine(display, window, gc, kBoxLeft + 6, kBoxTop + 11, kBoxLeft + 11,
                          kBoxTop + 3);
            }
            drawText(kBoxLeft + kBoxSize + 8, kBoxTop + kBoxSize - 2, alert->suppressionText,
                     false);
        }
        drawButton(kFirstButtonLeft, alert->firstButton);
        drawButton(kSecondButtonLeft, alert->secondButton);
        XFlush(display);
    }
};

} // namespace

namespace
{

// Blocks until the alert is answered, closed or out of time. The answer starts as "closed", so
// each way out of the loop that is not a button reports that.
int32_t XlibRunAlert(const QelDialogAlert* alert, bool* suppressed)
{
    uint32_t timeoutMs = 0;
    Display* display = OpenDisplay(&timeoutMs);
    if (!display)
        return QEL_DIALOG_NOT_SHOWN;

    int screen = DefaultScreen(display);
    AlertWindow w{display, 0, nullptr, nullptr, alert};
    w.window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0,
                                   QEL_DIALOG_XLIB_WIDTH, QEL_DIALOG_XLIB_HEIGHT, 1,
                                   BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, w.window, QEL_DIALOG_XLIB_TITLE);
    XSizeHints* hints = XAllocSizeHints();
    if (hints)
    {
        // Equal minimum and maximum sizes are how a window manager is told that a window cannot be
        // resized.
        hints->flags = PPosition | PMinSize | PMaxSize;
        hints->x = hints->y = 0;
        hints->min_width = hints->max_width = QEL_DIALOG_XLIB_WIDTH;
        hints->min_height = hints->max_height = QEL_DIALOG_XLIB_HEIGHT;
        XSetWMNormalHints(display, w.window, hints);
        XFree(hints);
    }
    // Registering for this protocol makes the window manager send a message when the user closes
    // the window; otherwise it may cut the connection, which by default makes Xlib end the
    // process.
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, w.window, &deleteWindow, 1);
    // Events are selected before the window is mapped, so the first Expose, which triggers the
    // first drawing, is not missed.
    XSelectInput(display, w.window,
                 ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                     StructureNotifyMask);
    w.gc = XCreateGC(display, w.window, 0, nullptr);
    XSetForeground(display, w.gc, BlackPixel(display, screen));
    w.font = XLoadQueryFont(display, "fixed");
    if (w.font)
        XSetFont(display, w.gc, w.font->fid);
    XMapRaised(display, w.window);
    XFlush(display);

    int32_t answer = QEL_DIALOG_CLOSED;
    bool done = false;
    // 0 marks "no deadline", matching a limit of 0.
    int64_t deadline = timeoutMs ? NowMs() + timeoutMs : 0;
    while (!done)
    {
        // Xlib may already have read events into its own queue, where poll cannot see them. The
        // queue is therefore emptied before each wait; XPending also sends buffered requests to
        // the server.
        while (!done && XPending(display) > 0)
        {
            XEvent event;
            XNextEvent(display, &event);
            switch (event.type)
            {
            case Expose:
                // The server sends exposed areas as a series, counting down; drawing once at the
                // last is enough because draw repaints everything.
                if (event.xexpose.count == 0)
                    w.draw();
                break;
            case ButtonPress:
                // The clickable area reaches 2 pixels beyond the box on each side, 18 by 18 in
                // all. Without a check box text the area is dead.
                if (event.xbutton.button == Button1 && alert->suppressionText &&
                    Inside(event.xbutton.x, event.xbutton.y, kBoxLeft - 2, kBoxTop - 2,
                           kBoxSize + 4, kBoxSize + 4))
                {
                    w.ticked = !w.ticked;
                    w.draw();
                }
                break;
            case ButtonRelease:
                if (event.xbutton.button != Button1)
                    break;
                if (Inside(event.xbutton.x, event.xbutton.y, kFirstButtonLeft, kButtonTop,
                           kButtonWidth, kButtonHeight))
                {
                    answer = QEL_DIALOG_FIRST_BUTTON;
                    done = true;
                }
                else if (Inside(event.xbutton.x, event.xbutton.y, kSecondButtonLeft, kButtonTop,
                                kButtonWidth, kButtonHeight))
                {
                    answer = QEL_DIALOG_SECOND_BUTTON;
                    done = true;
                }
                break;
            case ClientMessage:
                if (static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)
                {
                    answer = QEL_DIALOG_CLOSED;
                    done = true;
                }
                break;
            default:
                break;
            }
        }
        if (done)
            break;
        int wait = -1;
        if (deadline)
        {
            // Recomputed on each round, so events do not extend the limit: with 300 ms allowed and
            // 120 gone, the next wait is at most 180. A poll that times out comes back here and
            // leaves the loop.
            int64_t left = deadline - NowMs();
            if (left <= 0)
                break;
            wait = static_cast<int>(left);
        }
        pollfd pfd{ConnectionNumber(display), POLLIN, 0};
        int ready = poll(&pfd, 1, wait);
        // An interrupting signal only leads to another round; other poll errors end the alert as
        // closed.
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP)))
            break;
    }

    // The tick is reported however the alert ended, also when it was closed or ran out of time.
    if (suppressed)
        *suppressed = alert->suppressionText != nullptr && w.ticked;
    // Font, graphics context and window are released through the connection, so the connection is
    // closed last.
    if (w.font)
        XFreeFont(display, w.font);
    XFreeGC(display, w.gc);
    XDestroyWindow(display, w.window);
    XCloseDisplay(display);
    return answer;
}

} // namespace

// Joins the modal alert to the functions for model-driven windows, so both kinds of dialog are
// reached through one table.
const QelDialogOps kQelDialogXlibOps = {"xlib", XlibRunAlert, QelDialogXlibOpenWindow_,
                                        QelDialogXlibCloseWindow_, QelDialogXlibRedrawWindow_};
