// The platform-neutral window model: widgets with their texts and states,
// the open/closed state and the close notification. Views (the back ends of
// the prompt layer) only draw it and forward clicks.
#include "QelDialogWindow.h"

#include "QelDialog.h"

#include <new>
#include <string>
#include <vector>

// Keeps the content of a modeless window in a model that its owner fills and a back end's view
// draws. Widgets sit in one list in the order they were added and are mostly found again by tag
// and kind. Table texts are copied from their source at each reload, whereas grid states, row
// titles and row counts are asked of the source when needed. Opening hands the model to the
// current back end, which is remembered for redrawing and closing. Clicks reach the owner's
// callbacks and end in a redraw.
struct QelDialogWidget
{
    int32_t kind;
    int32_t tag;
    QelDialogRect frame;
    std::string text;
    std::vector<std::string> columnStrings; // identifiers then titles (tables), titles (grids)
    // The identifier and title pointers refer into columnStrings. They survive growth of the
    // widget list because a widget is moved and its string buffer stays in place; a copied widget
    // would still point into the original's strings.
    std::vector<QelDialogTableColumn> columns;
    std::vector<const char*> columnTitles;
    QelDialogTableSource table{};
    std::vector<std::vector<std::string>> rows; // table texts, column order
    QelDialogGridSource grid{};
    bool state = false;
    QelDialogCheckBoxFn onClick = nullptr;
    void* onClickArg = nullptr;
    double min = 0.0;
    double max = 1.0;
    double value = 0.0;
};

// QelDialogWindowOpen sets the fields from ops onwards together, once a view exists; ops and view
// are used only for an open window.
struct QelDialogWindow
{
    std::string title;
    QelDialogRect frame;
    std::vector<QelDialogWidget> widgets;
    const QelDialogOps* ops = nullptr; // of the open view
    void* view = nullptr;
    bool open = false;
    QelDialogWindowClosedFn onClosed = nullptr;
    void* onClosedArg = nullptr;
};

namespace
{

// The kind must match too, so a tag held by another kind of widget counts as unknown. Of two equal
// matches the one added first wins. The pointer holds until a widget is added, since that may move
// the list.
QelDialogWidget* Find(QelDialogWindow* window, int32_t tag, int32_t kind)
{
    if (!window || tag == 0)
        return nullptr;
    for (QelDialogWidget& widget : window->widgets)
        if (widget.tag == tag && widget.kind == kind)
            return &widget;
    return nullptr;
}

const QelDialogWidget* Find(const QelDialogWindow* window, int32_t tag, int32_t kind)
{
    return Find(const_cast<QelDialogWindow*>(window), tag, kind);
}

// The reference is good until the next Add, which may move the widgets. Unlike the lookups, this
// needs a window that is not null.
QelDialogWidget& Add(QelDialogWindow* window, int32_t kind, int32_t tag, QelDialogRect frame,
                     const char* text)
{
    QelDialogWidget& widget = window->widgets.emplace_back();
    widget.kind = kind;
    widget.tag = tag;
    widget.frame = frame;
    widget.text = text ? text : "";
    return widget;
}

} // namespace

QelDialogWindow* QelDialogWindowCreate(const char* title, QelDialogRect frame)
{
    QelDialogWindow* window = new (std::nothrow) QelDialogWindow;
    if (!window)
        return nullptr;
    window->title = title ? title : "";
    window->frame = frame;
    return window;
}

void QelDialogWindowDestroy(QelDialogWindow* window)
{
    if (!window)
        return;
    // Closing first takes the view down while its model still exists. The close notification runs
    // inside this call and must not destroy the window itself, because the delete follows.
    QelDialogWindowClose(window);
    delete window;
}

void QelDialogWindowAddBox(QelDialogWindow* window, QelDialogRect frame, const char* title)
{
    Add(window, QEL_DIALOG_WIDGET_BOX, 0, frame, title);
}

void QelDialogWindowAddLabel(QelDialogWindow* window, QelDialogRect frame, const char* text)
{
    Add(window, QEL_DIALOG_WIDGET_LABEL, 0, frame, text);
}

void QelDialogWindowAddTextField(QelDialogWindow* window, QelDialogRect frame, int32_t tag)
{
    Add(window, QEL_DIALOG_WIDGET_TEXT_FIELD, tag, frame, "");
}

void QelDialogWindowAddTable(QelDialogWindow* window, QelDialogRect frame, int32_t tag,
                             const QelDialogTableColumn* columns, size_t count,
                             QelDialogTableSource source)
{
    QelDialogWidget& widget = Add(window, QEL_DIALOG_WIDGET_TABLE, tag, frame, "");
    // Two strings per column, the identifier at 2 * i and the title at 2 * i + 1: column 1 uses
    // entries 2 and 3. QelDialogWindowTableCell relies on this layout.
    widget.columnStrings.reserve(2 * count);
    for (size_t i = 0; i < count; ++i)
    {
        widget.columnStrings.emplace_back(columns[i].identifier ? columns[i].identifier : "");
        widget.columnStrings.emplace_back(columns[i].title ? columns[i].title : "");
    }
    // Pointers are taken only once all strings are in place: a string may hold short text inside
    // itself, so growth of the vector afterwards would leave them dangling.
    for (size_t i = 0; i < count; ++i)
        widget.columns.push_back({widget.columnStrings[2 * i].c_str(),
                                  widget.columnStrings[2 * i + 1].c_str(), columns[i].width});
    // The source is not asked yet: the table has no rows until QelDialogWindowReloadTable runs.
    widget.table = source;
}

void QelDialogWindowAddGrid(QelDialogWindow* window, QelDialogRect frame, int32_t tag,
                            const char* const* columnTitles, size_t count,
                            QelDialogGridSource source)
{
    QelDialogWidget& widget = Add(window, QEL_DIALOG_WIDGET_GRID, tag, frame, "");
    widget.columnStrings.reserve(count);
    for (size_t i = 0; i < count; ++i)
        widget.columnStrings.emplace_back(columnTitles[i] ? columnTitles[i] : "");
    for (const std::string& title : widget.columnStrings)
        widget.columnTitles.push_back(title.c_str());
    widget.grid = source;
}

void QelDialogWindowAddCheckBox(QelDialogWindow* window, QelDialogRect frame, int32_t tag,
                                const char* title, bool state, QelDialogCheckBoxFn onClick,
                                void* arg)
{
    QelDialogWidget& widget = Add(window, QEL_DIALOG_WIDGET_CHECK_BOX, tag, frame, title);
    widget.state = state;
    widget.onClick = onClick;
    widget.onClickArg = arg;
}

void QelDialogWindowAddProgressBar(QelDialogWindow* window, QelDialogRect frame, int32_t tag)
{
    Add(window, QEL_DIALOG_WIDGET_PROGRESS_BAR, tag, frame, "");
}

// Goes by the tag alone, whatever the kind, so of widgets sharing a tag only the one added first
// moves. No redraw is requested here; the caller follows with QelDialogWindowRedraw.
bool QelDialogWindowSetFrame(QelDialogWindow* window, int32_t tag, QelDialogRect frame)
{
    if (!window || tag == 0)
        return false;
    for (QelDialogWidget& widget : window->widgets)
        if (widget.tag == tag)
        {
            widget.frame = frame;
            return true;
        }
    return false;
}

bool QelDialogWindowGetFrame(const QelDialogWindow* window, int32_t tag, QelDialogRect* frame)
{
    if (!window || tag == 0)
        return false;
    for (const QelDialogWidget& widget : window->widgets)
        if (widget.tag == tag)
        {
            *frame = widget.frame;
            return true;
        }
    return false;
}

bool QelDialogWindowSetText(QelDialogWindow* window, int32_t tag, const char* text)
{
    QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_TEXT_FIELD);
    if (!widget)
        return false;
    widget->text = text ? text : "";
    return true;
}

// The pointer belongs to the model and holds until the field's text is set again or a widget is
// added.
const char* QelDialogWindowGetText(const QelDialogWindow* window, int32_t tag)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_TEXT_FIELD);
    return widget ? widget->text.c_str() : "";
}

bool QelDialogWindowSetProgress(QelDialogWindow* window, int32_t tag, double min, double max,
                                double value)
{
    QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_PROGRESS_BAR);
    if (!widget)
        return false;
    widget->min = min;
    widget->max = max;
    widget->value = value;
    return true;
}

bool QelDialogWindowGetProgress(const QelDialogWindow* window, int32_t tag, double* min,
                                double* max, double* value)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_PROGRESS_BAR);
    if (!widget)
        return false;
    *min = widget->min;
    *max = widget->max;
    *value = widget->value;
    return true;
}

bool QelDialogWindowGetCheckBox(const QelDialogWindow* window, int32_t tag)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_CHECK_BOX);
    return widget && widget->state;
}

// Replaces the stored rows with the source's current ones. The source's callbacks must not add
// widgets to this window, because the widget being filled could move during the loop.
void QelDialogWindowReloadTable(QelDialogWindow* window, int32_t tag)
{
    QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_TABLE);
    if (!widget)
        return;
    // The texts are copied so that the source may rebuild its rows at will.
    widget->rows.clear();
    const QelDialogTableSource& source = widget->table;
    // Asked once per reload, so the source must keep these rows available until the loop ends.
    size_t count = source.rowCount ? source.rowCount(source.context) : 0;
    for (size_t row = 0; row < count; ++row)
    {
        std::vector<std::string>& texts = widget->rows.emplace_back();
        for (const QelDialogTableColumn& column : widget->columns)
        {
            const char* text =
                source.cellText ? source.cellText(source.context, row, column.identifier) : "";
            // A null text still takes its place as "", so that a column's index also fits each
            // row's texts.
            texts.emplace_back(text ? text : "");
        }
    }
    QelDialogWindowRedraw(window);
}

size_t QelDialogWindowTableRowCount(const QelDialogWindow* window, int32_t tag)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_TABLE);
    return widget ? widget->rows.size() : 0;
}

const char* QelDialogWindowTableCell(const QelDialogWindow* window, int32_t tag, size_t row,
                                     const char* identifier)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_TABLE);
    if (!widget || row >= widget->rows.size() || !identifier)
        return "";
    // With columns "id" and "size", a search for "size" compares entry 0, then entry 2, and
    // returns text 1 of the row.
    for (size_t i = 0; i < widget->columns.size(); ++i)
        if (widget->columnStrings[2 * i] == identifier)
            return widget->rows[row][i].c_str();
    return "";
}

bool QelDialogWindowOpen(QelDialogWindow* window, QelDialogWindowClosedFn onClosed, void* arg)
{
    if (!window)
        return false;
    // An open window keeps its first callback; onClosed and arg of a second call are dropped.
    if (window->open)
        return true;
    const QelDialogOps* ops = QelDialogGetOps();
    void* view = ops->openWindow ? ops->openWindow(window) : nullptr;
    if (!view)
        return false;
    // Remembered because QelDialogInitialize may change the layer's back end while the window is
    // open, and the view must go back to the back end that made it.
    window->ops = ops;
    window->view = view;
    window->open = true;
    window->onClosed = onClosed;
    window->onClosedArg = arg;
    return true;
}

bool QelDialogWindowIsOpen(const QelDialogWindow* window)
{
    return window && window->open;
}

void QelDialogWindowClose(QelDialogWindow* window)
{
    if (!window || !window->open)
        return;
    // Cleared before the view goes and the owner hears of it, so that a
    // close from inside the notification finds the window closed.
    window->open = false;
    void* view = window->view;
    window->view = nullptr;
    // Called without a null check, so a back end that opens windows must supply closeWindow.
    window->ops->closeWindow(view);
    QelDialogWindowClosedFn onClosed = window->onClosed;
    // Cleared before the call, so that the owner may open the window again from inside the
    // notification and the new callback is kept.
    window->onClosed = nullptr;
    if (onClosed)
        onClosed(window, window->onClosedArg);
}

void QelDialogWindowRedraw(QelDialogWindow* window)
{
    if (window && window->open && window->ops->redrawWindow)
        window->ops->redrawWindow(window->view);
}

void QelDialogWindowClickCheckBox(QelDialogWindow* window, int32_t tag)
{
    QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_CHECK_BOX);
    if (!widget)
        return;
    // Flipped before the callback, so the owner receives the new state and
    // QelDialogWindowGetCheckBox agrees with it.
    widget->state = !widget->state;
    if (widget->onClick)
        widget->onClick(widget->onClickArg, widget->state);
    // The window is read again after the callback, which may therefore close it but must not
    // destroy it.
    QelDialogWindowRedraw(window);
}

void QelDialogWindowClickGridCell(QelDialogWindow* window, int32_t tag, size_t row, size_t column)
{
    QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_GRID);
    // Column 0 is the row switch, so with 3 titles the valid columns are 0 to 3 and 4 is refused.
    // The row is checked against the source's present count, which may have changed since the last
    // drawing.
    if (!widget || column > widget->columnTitles.size() ||
        row >= QelDialogWindowGridRowCount(window, tag))
        return;
    // The model holds no cell state: the owner changes its own, and QelDialogWindowGridCell reads
    // it back.
    if (widget->grid.clickCell)
        widget->grid.clickCell(widget->grid.context, row, column);
    QelDialogWindowRedraw(window);
}

void QelDialogWindowClickGridHead(QelDialogWindow* window, int32_t tag, size_t column)
{
    QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_GRID);
    if (!widget || column > widget->columnTitles.size())
        return;
    if (widget->grid.clickColumnHead)
        widget->grid.clickColumnHead(widget->grid.context, column);
    QelDialogWindowRedraw(window);
}

// Asks the source each time, unlike QelDialogWindowTableRowCount, which counts copied rows.
// Without a rowCount callback the grid has 0 rows, so each cell lookup is refused.
size_t QelDialogWindowGridRowCount(const QelDialogWindow* window, int32_t tag)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_GRID);
    if (!widget || !widget->grid.rowCount)
        return 0;
    return widget->grid.rowCount(widget->grid.context);
}

bool QelDialogWindowGridCell(const QelDialogWindow* window, int32_t tag, size_t row, size_t column)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_GRID);
    if (!widget || !widget->grid.cellState || column > widget->columnTitles.size() ||
        row >= QelDialogWindowGridRowCount(window, tag))
        return false;
    return widget->grid.cellState(widget->grid.context, row, column);
}

const char* QelDialogWindowGridRowTitle(const QelDialogWindow* window, int32_t tag, size_t row)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_GRID);
    if (!widget || !widget->grid.rowTitle || row >= QelDialogWindowGridRowCount(window, tag))
        return "";
    // Passed on without a copy, so the source decides how long the text holds.
    const char* title = widget->grid.rowTitle(widget->grid.context, row);
    return title ? title : "";
}

const char* QelDialogWindowGridTooltip(const QelDialogWindow* window, int32_t tag, size_t row,
                                       size_t column)
{
    const QelDialogWidget* widget = Find(window, tag, QEL_DIALOG_WIDGET_GRID);
    if (!widget || !widget->grid.tooltip || column > widget->columnTitles.size() ||
        row >= QelDialogWindowGridRowCount(window, tag))
        return "";
    const char* text = widget->grid.tooltip(widget->grid.context, row, column);
    return text ? text : "";
}

const char* QelDialogWindowGetTitle(const QelDialogWindow* window)
{
    return window ? window->title.c_str() : "";
}

QelDialogRect QelDialogWindowGetContentFrame(const QelDialogWindow* window)
{
    return window ? window->frame : QelDialogRect{0, 0, 0, 0};
}

size_t QelDialogWindowWidgetCount(const QelDialogWindow* window)
{
    return window ? window->widgets.size() : 0;
}

// Lets a view walk the widgets by index in drawing order. The text and column pointers refer into
// the model, so info must be fetched again after the model changes.
bool QelDialogWindowWidget(const QelDialogWindow* window, size_t index, QelDialogWidgetInfo* info)
{
    if (!window || index >= window->widgets.size())
        return false;
    const QelDialogWidget& widget = window->widgets[index];
    info->kind = widget.kind;
    info->tag = widget.tag;
    info->frame = widget.frame;
    info->text = widget.text.c_str();
    // Only grids fill columnTitles, so kinds without columns get 0 here.
    info->columnCount =
        widget.kind == QEL_DIALOG_WIDGET_TABLE ? widget.columns.size() : widget.columnTitles.size();
    info->columns = widget.columns.data();
    info->columnTitles = widget.columnTitles.data();
    info->state = widget.state;
    info->min = widget.min;
    info->max = widget.max;
    info->value = widget.value;
    return true;
}
