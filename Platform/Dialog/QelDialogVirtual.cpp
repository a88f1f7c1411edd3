// The virtual back end of the prompt layer: scripted answers, recorded alerts.
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "QelDialogTesting.h"

namespace
{

// Stands in for a real back end: alerts take their answers from a queue filled by
// QelDialogScriptAnswers, and windows are only counted. One shared state, guarded by its mutex,
// holds the queue, the recorded alerts and the window counters. RunScripted records an alert first
// and then takes one answer from the front of the queue. A test starts with
// QelDialogScriptAnswers, which both fills the queue and makes this back end the active one.
struct ScriptAnswer
{
    std::string button;
    bool ticked;
};

struct ShownAlert
{
    std::string messageText;
    bool hadCheckBox;
};

struct DialogState
{
    std::mutex mutex;
    std::deque<ScriptAnswer> answers;
    std::vector<ShownAlert> shown;
    size_t windowsOpened = 0;
    // Not reset by QelDialogScriptAnswers, since windows opened before a new script may still be
    // open and are counted down when they close.
    size_t windowsOpen = 0;
};

DialogState& State()
{
    static DialogState state;
    return state;
}

// Splits at commas and skips empty items: "OK+ticked, Cancel" gives OK with the tick and Cancel
// without it.
void ParseAnswers(const char* text, std::deque<ScriptAnswer>& out)
{
    out.clear();
    if (!text)
        return;
    std::string all(text);
    size_t start = 0;
    // After a trailing comma start equals the size, and substr then yields an empty item instead
    // of throwing.
    while (start <= all.size())
    {
        size_t comma = all.find(',', start);
        std::string item =
            all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // Blanks around an answer are not part of it.
        size_t first = item.find_first_not_of(" \t");
        size_t last = item.find_last_not_of(" \t");
        item = first == std::string::npos ? std::string() : item.substr(first, last - first + 1);
        if (!item.empty())
        {
            ScriptAnswer answer{item, false};
            const std::string kTicked = "+ticked";
            // Strictly longer, so a bare "+ticked" stays a title. For "OK+ticked", 9 characters
            // less 7 leave "OK".
            if (item.size() > kTicked.size() &&
                item.compare(item.size() - kTicked.size(), kTicked.size(), kTicked) == 0)
            {
                answer.button = item.substr(0, item.size() - kTicked.size());
                answer.ticked = true;
            }
            out.push_back(answer);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

int32_t RunScripted(const QelDialogAlert* alert, bool* suppressed)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Recorded before an answer is looked for, so an alert that finds the queue empty still counts
    // as shown.
    state.shown.push_back(ShownAlert{alert->messageText ? alert->messageText : "",
                                     alert->suppressionText != nullptr});
    if (state.answers.empty())
        return QEL_DIALOG_NOT_SHOWN;
    ScriptAnswer answer = state.answers.front();
    state.answers.pop_front();
    if (suppressed)
        *suppressed = answer.ticked && alert->suppressionText != nullptr;
    if (alert->firstButton && answer.button == alert->firstButton)
        return QEL_DIALOG_FIRST_BUTTON;
    if (alert->secondButton && answer.button == alert->secondButton)
        return QEL_DIALOG_SECOND_BUTTON;
    // The answer is used up even though it matches neither button.
    return QEL_DIALOG_CLOSED;
}

// Windows are not shown: the view is a token, the model is what tests read.
void* OpenWindow(QelDialogWindow* window)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.windowsOpened;
    ++state.windowsOpen;
    // QelDialogWindowOpen takes a null view as failure, so the window's own address serves as the
    // token.
    return window;
}

void CloseWindow(void*)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.windowsOpen;
}

void RedrawWindow(void*) {}

} // namespace

const QelDialogOps kQelDialogVirtualOps = {"virtual", RunScripted, OpenWindow, CloseWindow,
                                           RedrawWindow};

size_t QelDialogScriptWindowsOpened()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().windowsOpened;
}

size_t QelDialogScriptWindowsOpen()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().windowsOpen;
}

void QelDialogScriptAnswers(const char* answers)
{
    DialogState& state = State();
    std::unique_lock<std::mutex> lock(state.mutex);
    ParseAnswers(answers, state.answers);
    state.shown.clear();
    state.windowsOpened = 0;
    lock.unlock();
    QelDialogInitialize(&kQelDialogVirtualOps);
}

size_t QelDialogScriptShownCount()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().shown.size();
}

bool QelDialogScriptShown(size_t index, char* messageText, size_t messageSize, bool* hadCheckBox)
{
    DialogState& state = State();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (index >= state.shown.size())
        return false;
    if (messageText && messageSize)
    {
        // strncpy adds no terminator when the text fills the space, so the last byte is set
        // separately: a size of 8 keeps at most 7 characters.
        std::strncpy(messageText, state.shown[index].messageText.c_str(), messageSize - 1);
        messageText[messageSize - 1] = '\0';
    }
    if (hadCheckBox)
        *hadCheckBox = state.shown[index].hadCheckBox;
    return true;
}
