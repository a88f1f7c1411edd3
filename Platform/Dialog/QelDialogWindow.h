// Modeless diagnostic windows: a platform-neutral model of one window and
// the few widgets the diagnostic dialogs use (boxes, labels, read-only text
// fields found by tag, tables with fixed columns fed from a data source, a
// check-box grid with clickable row and column heads, a check box and
// progress bars), plus a close notification.
//
// The model holds every text, state and rectangle; the back end of the
// prompt layer (QelDialogOps) only shows it: the Xlib back end draws the
// model into an X window and turns clicks into the model's click calls, the
// virtual back end shows nothing and lets tests read and drive the model.
// Everything runs on the main thread.
#ifndef QEL_DIALOG_WINDOW_H
#define QEL_DIALOG_WINDOW_H

#include <stddef.h>
#include <stdint.h>

typedef struct QelDialogRect
{
    int32_t x; // from the top left of the window's content, growing down
    int32_t y;
    int32_t width;
    int32_t height;
} QelDialogRect;

typedef struct QelDialogTableColumn
{
    const char* identifier;
    const char* title;
    int32_t width;
} QelDialogTableColumn;

// A table's rows come from its owner; texts stay valid until the next
// reload of the table (QelDialogWindowReloadTable).
typedef struct QelDialogTableSource
{
    void* context;
    size_t (*rowCount)(void* context);
    // The text of a row under a column identifier ("" for an unknown one).
    const char* (*cellText)(void* context, size_t row, const char* identifier);
} QelDialogTableSource;

// A check-box grid: column 0 holds one switch per row titled with the row's
// name, columns 1..n one check box each. The owner keeps the states and
// answers the clicks; the window redraws after each click.
typedef struct QelDialogGridSource
{
    void* context;
    size_t (*rowCount)(void* context);
    const char* (*rowTitle)(void* context, size_t row);
    // column 0: the row switch; 1..n: the check boxes.
    bool (*cellState)(void* context, size_t row, size_t column);
    const char* (*tooltip)(void* context, size_t row, size_t column);
    void (*clickCell)(void* context, size_t row, size_t column);
    void (*clickColumnHead)(void* context, size_t column);
} QelDialogGridSource;

typedef struct QelDialogWindow QelDialogWindow;
// The window closed (by QelDialogWindowClose or by the user); called once
// per opening, after the view is gone.
typedef void (*QelDialogWindowClosedFn)(QelDialogWindow* window, void* arg);
// The check box was clicked; state is its new state.
typedef void (*QelDialogCheckBoxFn)(void* arg, bool state);

// A closed window model with the given title and content frame; NULL when
// memory runs out.
QelDialogWindow* QelDialogWindowCreate(const char* title, QelDialogRect frame);
// Closes an open window first (its close notification runs).
void QelDialogWindowDestroy(QelDialogWindow* window);

// Widgets, in drawing order. Tags find them again (0: not looked up).
void QelDialogWindowAddBox(QelDialogWindow* window, QelDialogRect frame, const char* title);
void QelDialogWindowAddLabel(QelDialogWindow* window, QelDialogRect frame, const char* text);
void QelDialogWindowAddTextField(QelDialogWindow* window, QelDialogRect frame, int32_t tag);
void QelDialogWindowAddTable(QelDialogWindow* window, QelDialogRect frame, int32_t tag,
                             const QelDialogTableColumn* columns, size_t count,
                             QelDialogTableSource source);
// columnTitles: the heads of columns 1..count; column 0's head is empty.
void QelDialogWindowAddGrid(QelDialogWindow* window, QelDialogRect frame, int32_t tag,
                            const char* const* columnTitles, size_t count,
                            QelDialogGridSource source);
void QelDialogWindowAddCheckBox(QelDialogWindow* window, QelDialogRect frame, int32_t tag,
                                const char* title, bool state, QelDialogCheckBoxFn onClick,
                                void* arg);
// Range 0..1, value 0.
void QelDialogWindowAddProgressBar(QelDialogWindow* window, QelDialogRect frame, int32_t tag);

// Moves a widget (a new layout after a resize); false for an unknown tag.
bool QelDialogWindowSetFrame(QelDialogWindow* window, int32_t tag, QelDialogRect frame);
bool QelDialogWindowGetFrame(const QelDialogWindow* window, int32_t tag, QelDialogRect* frame);
// Text fields; "" for an unknown tag.
bool QelDialogWindowSetText(QelDialogWindow* window, int32_t tag, const char* text);
const char* QelDialogWindowGetText(const QelDialogWindow* window, int32_t tag);
bool QelDialogWindowSetProgress(QelDialogWindow* window, int32_t tag, double min, double max,
                                double value);
bool QelDialogWindowGetProgress(const QelDialogWindow* window, int32_t tag, double* min,
                                double* max, double* value);
bool QelDialogWindowGetCheckBox(const QelDialogWindow* window, int32_t tag);
// Asks the table's source for its rows again.
void QelDialogWindowReloadTable(QelDialogWindow* window, int32_t tag);
size_t QelDialogWindowTableRowCount(const QelDialogWindow* window, int32_t tag);
// "" out of range.
const char* QelDialogWindowTableCell(const QelDialogWindow* window, int32_t tag, size_t row,
                                     const char* identifier);

// Opens the window through the layer's back end; false (still closed) when
// the back end cannot show it. Nothing happens to an open window (true).
bool QelDialogWindowOpen(QelDialogWindow* window, QelDialogWindowClosedFn onClosed, void* arg);
bool QelDialogWindowIsOpen(const QelDialogWindow* window);
// Closes an open window and notifies its owner; nothing when closed.
void QelDialogWindowClose(QelDialogWindow* window);
// Asks the view to draw the model again.
void QelDialogWindowRedraw(QelDialogWindow* window);

// What the user does, called by the views (and by tests).
void QelDialogWindowClickCheckBox(QelDialogWindow* window, int32_t tag);
void QelDialogWindowClickGridCell(QelDialogWindow* window, int32_t tag, size_t row, size_t column);
void QelDialogWindowClickGridHead(QelDialogWindow* window, int32_t tag, size_t column);
size_t QelDialogWindowGridRowCount(const QelDialogWindow* window, int32_t tag);
bool QelDialogWindowGridCell(const QelDialogWindow* window, int32_t tag, size_t row, size_t column);
const char* QelDialogWindowGridRowTitle(const QelDialogWindow* window, int32_t tag, size_t row);
const char* QelDialogWindowGridTooltip(const QelDialogWindow* window, int32_t tag, size_t row,
                                       size_t column);

const char* QelDialogWindowGetTitle(const QelDialogWindow* window);
QelDialogRect QelDialogWindowGetContentFrame(const QelDialogWindow* window);

// ---- for views ------------------------------------------------------------
enum QelDialogWidgetKind
{
    QEL_DIALOG_WIDGET_BOX,
    QEL_DIALOG_WIDGET_LABEL,
    QEL_DIALOG_WIDGET_TEXT_FIELD,
    QEL_DIALOG_WIDGET_TABLE,
    QEL_DIALOG_WIDGET_GRID,
    QEL_DIALOG_WIDGET_CHECK_BOX,
    QEL_DIALOG_WIDGET_PROGRESS_BAR
};
typedef struct QelDialogWidgetInfo
{
    int32_t kind; // QelDialogWidgetKind
    int32_t tag;
    QelDialogRect frame;
    const char* text; // box title, label, field text, check-box title
    size_t columnCount;
    const QelDialogTableColumn* columns; // tables
    const char* const* columnTitles;     // grids: heads of columns 1..n
    bool state;                          // check box
    double min, max, value;              // progress bar
} QelDialogWidgetInfo;
size_t QelDialogWindowWidgetCount(const QelDialogWindow* window);
bool QelDialogWindowWidget(const QelDialogWindow* window, size_t index, QelDialogWidgetInfo* info);

// Fixed geometry of grids and tables in views: the head row's height and
// each row's height.
#define QEL_DIALOG_ROW_HEIGHT 18

#endif
