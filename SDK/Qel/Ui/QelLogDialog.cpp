// The log-settings window: the model of its grid over the listener.
#include "QelLogDialog.h"

#include "QelDiagnosticWindowInternal.h"
#include "QelLogDialogTesting.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{

// Shows a log listener's settings as a grid of categories by levels and writes each click straight
// back. Build reads the listener into the cells, sorts the rows by name and gives the grid a set
// of callbacks, which then answer from that model. Grid column 0 is the row switch, so column n
// above 0 stands for level n - 1. Cell changes go through SetLevel, which keeps listener and model
// in step; the model is read from the listener only in Build.
constexpr size_t kLevels = 9;
constexpr const char* kLevelTitles[kLevels] = {"Fatal", "Error",    "Warning", "Info", "Debug",
                                               "Sent",  "Received", "Enter",   "Leave"};

// Sorting moves the rows, so each one carries its category index to find its line in cells.
struct Row
{
    std::string name;
    QelLogCategory index;
    bool on; // the row switch
};

} // namespace

struct QelLogDialogImplementation
{
    QelLogDialog* dialog;
    QelDiagnosticWindow window;
    // Built afresh at each showing from the listener.
    std::vector<std::array<bool, kLevels>> cells; // by category index
    std::array<bool, kLevels> columns{};          // whole-level switches
    std::vector<Row> rows;                        // sorted by name
};

namespace
{

// The grid callbacks get the implementation as context, unlike OnVerbose, whose argument is the
// dialog itself.
QelLogDialogImplementation* Of(void* context)
{
    return static_cast<QelLogDialogImplementation*>(context);
}

size_t RowCount(void* context)
{
    return Of(context)->rows.size();
}

const char* RowTitle(void* context, size_t row)
{
    return Of(context)->rows[row].name.c_str();
}

bool CellState(void* context, size_t row, size_t column)
{
    QelLogDialogImplementation* impl = Of(context);
    const Row& r = impl->rows[row];
    // Column 3 reads level 2, "Warning". The row switch has a state of its own and is not worked
    // out from the cells.
    return column == 0 ? r.on : impl->cells[static_cast<size_t>(r.index)][column - 1];
}

const char* Tooltip(void* context, size_t row, size_t column)
{
    if (column != 0)
        return "";
    const char* description = QelLogCategoryGetDescription(Of(context)->rows[row].index);
    return description ? description : "";
}

// The level must be 0 to 8 and the category one that Build counted, as both index cells unchecked.
void SetLevel(QelLogDialogImplementation* impl, QelLogCategory category, size_t level, bool on)
{
    QelLogListenerSetLevelAndCategory(impl->dialog->listener, static_cast<int>(level), category,
                                      on);
    impl->cells[static_cast<size_t>(category)][level] = on;
}

void ClickCell(void* context, size_t row, size_t column)
{
    QelLogDialogImplementation* impl = Of(context);
    Row& r = impl->rows[row];
    if (column == 0)
    {
        // The switch decides for the whole row, whatever its cells showed.
        r.on = !r.on;
        for (size_t level = 0; level < kLevels; ++level)
            SetLevel(impl, r.index, level, r.on);
        return;
    }
    // Flips one cell only; the row and column switches keep their state.
    SetLevel(impl, r.index, column - 1, !impl->cells[static_cast<size_t>(r.index)][column - 1]);
}

void ClickColumnHead(void* context, size_t column)
{
    QelLogDialogImplementation* impl = Of(context);
    // The head above the row switches does nothing.
    if (column == 0)
        return;
    size_t level = column - 1;
    // The new state comes from the column switch, not from the cells. Build resets the switches to
    // off, so the first click on a head turns the level on in every row, even where it was on
    // already.
    bool on = !impl->columns[level];
    for (const Row& r : impl->rows)
        SetLevel(impl, r.index, level, on);
    impl->columns[level] = on;
}

void OnVerbose(void* arg, bool state)
{
    QelLogDialog* dialog = static_cast<QelLogDialog*>(arg);
    QelLogListenerSetVerbose(dialog->listener, state);
}

QelDialogWindow* Build(QelLogDialog* dialog)
{
    QelLogDialogImplementation* impl = dialog->implementation;
    size_t count = QelLogGetNumberOfCategories();
    impl->cells.assign(count, std::array<bool, kLevels>{});
    impl->columns = {};
    impl->rows.clear();
    for (size_t i = 0; i < count; ++i)
    {
        QelLogCategory index = static_cast<QelLogCategory>(i);
        const char* name = QelLogCategoryGetName(index);
        // A category without a name gets an empty title and so sorts to the top. Row switches
        // start off, whatever the listener has enabled.
        impl->rows.push_back(Row{name ? name : "", index, false});
        for (size_t level = 0; level < kLevels; ++level)
            impl->cells[i][level] =
                QelLogListenerHasLevelAndCategory(dialog->listener, static_cast<int>(level), index);
    }
    // Byte order, so that capitals come first.
    std::sort(impl->rows.begin(), impl->rows.end(),
              [](const Row& a, const Row& b)
              { return std::strcmp(a.name.c_str(), b.name.c_str()) < 0; });

    QelDialogWindow* window =
        QelDialogWindowCreate(QelStringGetCStr(&dialog->title), QelDialogRect{100, 350, 750, 400});
    if (!window)
        return nullptr;
    QelDialogWindowAddCheckBox(window, QelDialogRect{0, 0, 100, 20}, QEL_LOG_DIALOG_VERBOSE_TAG,
                               "Verbose", QelLogListenerIsVerbose(dialog->listener), OnVerbose,
                               dialog);
    // The order matters: the context comes first, then the callbacks. The titles passed below
    // cover just the nine levels, not column 0.
    QelDialogGridSource source{impl,    RowCount,  RowTitle,       CellState,
                               Tooltip, ClickCell, ClickColumnHead};
    QelDialogWindowAddGrid(window, QelDialogRect{0, 20, 750, 380}, QEL_LOG_DIALOG_GRID_TAG,
                           kLevelTitles, kLevels, source);
    return window;
}

} // namespace

QelLogDialog* QelLogDialogConstruct(QelLogDialog* dialog, const char* title,
                                    QelLogListener* listener, QelAllocator* allocator)
{
    if (!QelStringConstructCStr(&dialog->title, title ? title : "", allocator))
        return nullptr;
    dialog->listener = listener;
    dialog->allocator = allocator;
    dialog->implementation = new (std::nothrow) QelLogDialogImplementation;
    if (!dialog->implementation)
    {
        // The title is already built, so it is released here; after a null return the caller has
        // nothing to destruct.
        QelStringDestruct(&dialog->title);
        return nullptr;
    }
    dialog->implementation->dialog = dialog;
    QelDiagnosticWindowInit(&dialog->implementation->window);
    return dialog;
}

void QelLogDialogDestruct(QelLogDialog* dialog)
{
    // The window goes first, because its callbacks point to the implementation and the dialog
    // freed below.
    QelDiagnosticWindowRelease(&dialog->implementation->window);
    delete dialog->implementation;
    dialog->implementation = nullptr;
    QelStringDestruct(&dialog->title);
}

void QelLogDialogShowDialog(QelLogDialog* dialog)
{
    QelLogDialogImplementation* impl = dialog->implementation;
    // Must come before Build, which would reset the rows and cells that the open grid is showing.
    if (QelDiagnosticWindowIsShown(&impl->window))
        return;
    QelDiagnosticWindowOpen(&impl->window, Build(dialog), 0, nullptr, nullptr);
}

QelDialogWindow* QelLogDialogGetWindowForTesting(QelLogDialog* dialog)
{
    return dialog->implementation->window.window;
}
