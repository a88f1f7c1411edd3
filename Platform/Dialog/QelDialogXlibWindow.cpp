// The Xlib view of a window model: one X window with its own display
// connection, drawn with core requests, whose events the main loop serves
// (the connection's descriptor is watched). Clicks are hit-tested against
// the model's widgets; the window manager's close button closes the model.
#include "QelDialogInternal.h"
#include "QelDialogWindow.h"
#include "Platform/MainLoop/QelMainLoop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <new>
#include <string>

namespace
{

// Shows a window model in an X window and turns clicks into calls on that model. Opening creates
// the view and registers its connection with the main loop; OnEvents then draws on exposure,
// passes clicks to the model and closes the model on the window manager's request. Widget contents
// are not kept here: Draw and Click ask the model for them anew each time, so a redraw shows its
// current state. Grid drawing and grid clicks share the sizes below and must keep agreeing on
// them.
constexpr int kGridHeadWidth = 160;
constexpr int kGridColumnWidth = 60;
constexpr int kRow = QEL_DIALOG_ROW_HEIGHT;

// Created by the open function, handed out as an opaque pointer and deleted by the close function.
// The model and the main loop are borrowed and not freed here.
struct XlibView
{
    QelDialogWindow* window;
    Display* display;
    Window xwindow;
    GC gc;
    XFontStruct* font;
    Atom deleteAtom;
    QelMainLoop* loop;
    // 0 means that no watch is registered, which the close function checks.
    uint64_t watch;
};

// Core fonts draw bytes: the one non-ASCII text the dialogs show, the
// infinity sign, is spelt out. maxWidth (pixels, 0: none) cuts a text that
// would run into the next column.
void Text(XlibView* v, int x, int y, const char* text, int maxWidth = 0)
{
    if (!text || !*text)
        return;
    std::string shown;
    for (const char* p = text; *p; ++p)
    {
        if (std::strncmp(p, "\xE2\x88\x9E", 3) == 0)
        {
            shown += "inf";
            // Together with the loop's own step this skips the sign's three bytes.
            p += 2;
        }
        else
            shown += *p;
    }
    // Drops bytes from the end until the text fits. Without a loaded font nothing can be measured,
    // so the text stays whole.
    if (maxWidth > 0 && v->font)
        while (!shown.empty() &&
               XTextWidth(v->font, shown.c_str(), static_cast<int>(shown.size())) > maxWidth)
            shown.pop_back();
    // Callers pass the top of a row, while XDrawString wants the baseline, 13 pixels further down.
    XDrawString(v->display, v->xwindow, v->gc, x, y + 13, shown.c_str(),
                static_cast<int>(shown.size()));
}

void Box(XlibView* v, int x, int y, int w, int h, bool filled)
{
    if (filled)
        XFillRectangle(v->display, v->xwindow, v->gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
    else
        XDrawRectangle(v->display, v->xwindow, v->gc, x, y, static_cast<unsigned>(w),
                       static_cast<unsigned>(h));
}

// The top row holds the column titles. Cell column 0 is the row's own box beside its title in the
// 160 pixel head; cell columns 1 to columnCount belong to the titles 0 to columnCount - 1, so the
// cell under title 0 is column 1.
void DrawGrid(XlibView* v, const QelDialogWidgetInfo& w)
{
    const QelDialogRect& f = w.frame;
    for (size_t c = 0; c < w.columnCount; ++c)
        Text(v, f.x + kGridHeadWidth + static_cast<int>(c) * kGridColumnWidth, f.y,
             w.columnTitles[c]);
    size_t rows = QelDialogWindowGridRowCount(v->window, w.tag);
    for (size_t r = 0; r < rows; ++r)
    {
        // Row 0 starts one row height down, below the titles. A row that would not fit completely
        // ends the drawing, as the grid does not scroll.
        int y = f.y + kRow * static_cast<int>(r + 1);
        if (y + kRow > f.y + f.height)
            break;
        Box(v, f.x + 2, y + 3, 11, 11, QelDialogWindowGridCell(v->window, w.tag, r, 0));
        Text(v, f.x + 18, y, QelDialogWindowGridRowTitle(v->window, w.tag, r));
        for (size_t c = 1; c <= w.columnCount; ++c)
            Box(v, f.x + kGridHeadWidth + static_cast<int>(c - 1) * kGridColumnWidth + 2, y + 3, 11,
                11, QelDialogWindowGridCell(v->window, w.tag, r, c));
    }
}

// Draws column by column, each with its title and then its cells, since x advances by each
// column's own width.
void DrawTable(XlibView* v, const QelDialogWidgetInfo& w)
{
    const QelDialogRect& f = w.frame;
    Box(v, f.x, f.y, f.width, f.height, false);
    int x = f.x + 2;
    size_t rows = QelDialogWindowTableRowCount(v->window, w.tag);
    for (size_t c = 0; c < w.columnCount; ++c)
    {
        // Columns past the table's edge are not shown (it does not scroll).
        if (x + w.columns[c].width > f.x + f.width)
            break;
        // Keeps 4 pixels free before the next column: a title in a 100 pixel column gets 96.
        const int width = w.columns[c].width - 4;
        Text(v, x, f.y, w.columns[c].title, width);
        for (size_t r = 0; r < rows; ++r)
        {
            int y = f.y + kRow * static_cast<int>(r + 1);
            if (y + kRow > f.y + f.height)
                break;
            // Cells are looked up by the column's identifier, not by its position.
            Text(v, x, y, QelDialogWindowTableCell(v->window, w.tag, r, w.columns[c].identifier));
        }
        x += w.columns[c].width;
    }
}

void Draw(XlibView* v)
{
    XClearWindow(v->display, v->xwindow);
    size_t count = QelDialogWindowWidgetCount(v->window);
    for (size_t i = 0; i < count; ++i)
    {
        QelDialogWidgetInfo w;
        if (!QelDialogWindowWidget(v->window, i, &w))
            continue;
        const QelDialogRect& f = w.frame;
        switch (w.kind)
        {
        case QEL_DIALOG_WIDGET_BOX:
            // The top edge runs 6 pixels below the frame's top to leave room for the title.
            // XDrawRectangle covers one pixel more than the given width and height, hence the
            // smaller sizes that keep the outline inside the frame.
            Box(v, f.x, f.y + 6, f.width - 1, f.height - 7, false);
            Text(v, f.x + 8, f.y, w.text);
            break;
        case QEL_DIALOG_WIDGET_LABEL:
        case QEL_DIALOG_WIDGET_TEXT_FIELD:
            Text(v, f.x, f.y, w.text);
            break;
        case QEL_DIALOG_WIDGET_CHECK_BOX:
            Box(v, f.x + 2, f.y + 3, 11, 11, w.state);
            Text(v, f.x + 18, f.y, w.text);
            break;
        case QEL_DIALOG_WIDGET_PROGRESS_BAR:
        {
            Box(v, f.x, f.y + 4, f.width - 1, f.height - 8, false);
            double span = w.max - w.min;
            // An empty or reversed range gives 0 instead of a division by zero, and the next line
            // limits the share to 0 to 1. With min 0, max 200 and value 50 the share is 0.25, so a
            // frame 101 pixels wide gets a 25 pixel bar.
            double share = span > 0 ? (w.value - w.min) / span : 0.0;
            share = share < 0 ? 0 : share > 1 ? 1 : share;
            Box(v, f.x, f.y + 4, static_cast<int>(share * (f.width - 1)), f.height - 8, true);
            break;
        }
        case QEL_DIALOG_WIDGET_TABLE:
            DrawTable(v, w);
            break;
        case QEL_DIALOG_WIDGET_GRID:
            DrawGrid(v, w);
            break;
        }
    }
    XFlush(v->display);
}

bool Inside(const QelDialogRect& f, int x, int y)
{
    return x >= f.x && y >= f.y && x < f.x + f.width && y < f.y + f.height;
}

// Looks for the first check box or grid under the point. Other kinds are passed over, so a box or
// label whose frame also covers the point does not swallow the click. The search ends once the
// model has been told.
void Click(XlibView* v, int x, int y)
{
    size_t count = QelDialogWindowWidgetCount(v->window);
    for (size_t i = 0; i < count; ++i)
    {
        QelDialogWidgetInfo w;
        if (!QelDialogWindowWidget(v->window, i, &w) || !Inside(w.frame, x, y))
            continue;
        if (w.kind == QEL_DIALOG_WIDGET_CHECK_BOX)
        {
            QelDialogWindowClickCheckBox(v->window, w.tag);
            return;
        }
        if (w.kind != QEL_DIALOG_WIDGET_GRID)
            continue;
        int dx = x - w.frame.x;
        // Inverts the layout of DrawGrid: dx 0 to 159 is column 0, 160 to 219 column 1, and dx 225
        // gives 1 + 65 / 60 = 2.
        size_t column = dx < kGridHeadWidth
                            ? 0
                            : 1 + static_cast<size_t>((dx - kGridHeadWidth) / kGridColumnWidth);
        // The frame may be wider than its columns; a click right of the last one does nothing.
        if (column > w.columnCount)
            return;
        int dy = y - w.frame.y;
        // The first row height is the title row. Below it dy is at least kRow, so the subtraction
        // cannot go under 0: a dy of two row heights and a bit gives row 1.
        if (dy < kRow)
            QelDialogWindowClickGridHead(v->window, w.tag, column);
        else
            QelDialogWindowClickGridCell(v->window, w.tag, static_cast<size_t>(dy / kRow - 1),
                                         column);
        return;
    }
}

// Called by the main loop when the connection is readable. It empties the whole queue, because
// events Xlib has already read no longer make the descriptor readable and would wait for the next
// traffic.
void OnEvents(int, uint32_t, void* arg)
{
    XlibView* v = static_cast<XlibView*>(arg);
    while (XPending(v->display) > 0)
    {
        XEvent event;
        XNextEvent(v->display, &event);
        switch (event.type)
        {
        case Expose:
            if (event.xexpose.count == 0)
                Draw(v);
            break;
        case ButtonPress:
            if (event.xbutton.button == Button1)
                Click(v, event.xbutton.x, event.xbutton.y);
            break;
        case ClientMessage:
            if (static_cast<Atom>(event.xclient.data.l[0]) == v->deleteAtom)
            {
                // Closing the model takes this view down: nothing of it may
                // be touched afterwards.
                QelDialogWindowClose(v->window);
                return;
            }
            break;
        default:
            break;
        }
    }
}

} // namespace

// Returns null if there is no main loop, display, memory or watch, having released what it had
// acquired. Otherwise the caller holds the view and gives it back through the close function.
void* QelDialogXlibOpenWindow_(QelDialogWindow* window)
{
    QelMainLoop* loop = QelMainLoopGetMain();
    if (!loop)
        return nullptr; // nobody would serve its events
    std::string name = QelDialogXlibDisplayName_();
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display)
        return nullptr;
    // The braces zero every field, so font and watch read as "none" until they are set and the
    // close function can handle a view that is not fully set up.
    XlibView* v = new (std::nothrow) XlibView{};
    if (!v)
    {
        XCloseDisplay(display);
        return nullptr;
    }
    v->window = window;
    v->display = display;
    int screen = DefaultScreen(display);
    QelDialogRect frame = QelDialogWindowGetContentFrame(window);
    v->xwindow =
        XCreateSimpleWindow(display, RootWindow(display, screen), frame.x, frame.y,
                            static_cast<unsigned>(frame.width), static_cast<unsigned>(frame.height),
                            1, BlackPixel(display, screen), WhitePixel(display, screen));
    XStoreName(display, v->xwindow, QelDialogWindowGetTitle(window));
    v->deleteAtom = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, v->xwindow, &v->deleteAtom, 1);
    // Selected before mapping, so the first Expose arrives. Releases are not asked for: this view
    // acts on the press.
    XSelectInput(display, v->xwindow, ExposureMask | ButtonPressMask);
    v->gc = XCreateGC(display, v->xwindow, 0, nullptr);
    XSetForeground(display, v->gc, BlackPixel(display, screen));
    v->font = XLoadQueryFont(display, "fixed");
    if (v->font)
        XSetFont(display, v->gc, v->font->fid);
    XMapRaised(display, v->xwindow);
    // Sends the buffered requests now; the main loop waits on the descriptor and does not flush
    // Xlib's buffer.
    XFlush(display);
    v->loop = loop;
    v->watch = QelMainLoopWatchDescriptor(loop, ConnectionNumber(display), QEL_MAIN_LOOP_READABLE,
                                          OnEvents, v);
    // The view is complete except for its watch, so the normal close function can undo it.
    if (!v->watch)
    {
        QelDialogXlibCloseWindow_(v);
        return nullptr;
    }
    return v;
}

// The watch goes first, while the descriptor is still open and the view it passes to OnEvents
// still exists. The connection is closed after the resources that are freed through it.
void QelDialogXlibCloseWindow_(void* view)
{
    XlibView* v = static_cast<XlibView*>(view);
    if (v->watch)
        QelMainLoopCancel(v->loop, v->watch);
    if (v->font)
        XFreeFont(v->display, v->font);
    XFreeGC(v->display, v->gc);
    XDestroyWindow(v->display, v->xwindow);
    XCloseDisplay(v->display);
    delete v;
}

// Draws at once instead of waiting for an Expose, which the server does not send for a change in
// the model.
void QelDialogXlibRedrawWindow_(void* view)
{
    Draw(static_cast<XlibView*>(view));
}
