#pragma once
// Records what the log facility hands a listener while the capture lives:
// one line per record (level, category, function, message), kept under a
// mutex so that records logged on other threads are seen. Each capture
// shows its lines as text in one of a few forms (the message alone, or with
// its level, category or function in front), and the helpers match on that
// text.
#include <gtest/gtest.h>

#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelLog.h"

namespace qeltest
{

struct LogLine
{
    int level;
    std::string category;
    std::string function;
    std::string message;
    int64_t time; // wall clock, ns since 1970-01-01 UTC
};

// Every level from the first to the last, both included.
inline std::vector<int> LogLevels(int first, int last)
{
    std::vector<int> levels;
    for (int level = first; level <= last; ++level)
        levels.push_back(level);
    return levels;
}

class LogCapture
{
  public:
    enum Form
    {
        kMessage,              // "message"
        kLevelMessage,         // "ERROR message"
        kCategoryMessage,      // "Category: message"
        kFunctionMessage,      // "Function: message"
        kLevelCategoryMessage, // "ERROR Category message"
    };
    // Every category at the levels up to the named one ("debug").
    struct AllCategoriesUpTo
    {
        const char* level;
    };

    // The categories (which must exist) at the given levels.
    LogCapture(const std::vector<std::string>& categories, const std::vector<int>& levels,
               Form form = kMessage)
        : form_(form)
    {
        QelLogListenerConstruct(&listener_, &Record, this, QelMallocAllocatorGet());
        for (const std::string& name : categories)
        {
            const QelLogCategory category = QelLogGetCategoryByName(name.c_str());
            EXPECT_NE(category, QEL_LOG_CATEGORY_INVALID) << name;
            for (int level : levels)
                QelLogListenerSetLevelAndCategory(&listener_, level, category, true);
        }
        QelLogRegisterListener(&listener_);
    }
    LogCapture(const char* category, const std::vector<int>& levels, Form form = kMessage)
        : LogCapture(std::vector<std::string>{category}, levels, form)
    {
    }
    explicit LogCapture(AllCategoriesUpTo all, Form form = kMessage) : form_(form)
    {
        QelLogListenerConstruct(&listener_, &Record, this, QelMallocAllocatorGet());
        QelLogListenerSetLevelsAndCategoriesFromString(&listener_, all.level, false);
        QelLogRegisterListener(&listener_);
    }
    ~LogCapture()
    {
        QelLogUnregisterListener(&listener_);
        QelLogListenerDestruct(&listener_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Each line as text, in this capture's form.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> texts;
        for (const LogLine& line : Lines())
            texts.push_back(Text(line));
        return texts;
    }
    // The texts, one a line.
    std::string Joined() const
    {
        std::string joined;
        for (const std::string& text : Messages())
            joined += (joined.empty() ? "" : "\n") + text;
        return joined;
    }
    // The lines whose text contains the given text.
    std::vector<LogLine> Find(const std::string& text) const
    {
        std::vector<LogLine> found;
        for (const LogLine& line : Lines())
            if (Text(line).find(text) != std::string::npos)
                found.push_back(line);
        return found;
    }
    bool Contains(const std::string& text) const { return !Find(text).empty(); }
    size_t Count(const std::string& text) const { return Find(text).size(); }
    // Those at one level.
    size_t Count(int level, const std::string& text) const
    {
        size_t n = 0;
        for (const LogLine& line : Find(text))
            n += line.level == level;
        return n;
    }
    size_t CountEqual(const std::string& text) const
    {
        size_t n = 0;
        for (const LogLine& line : Lines())
            n += Text(line) == text;
        return n;
    }
    // The texts that start with the prefix.
    std::vector<std::string> StartingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const std::string& text : Messages())
            if (text.compare(0, prefix.size(), prefix) == 0)
                found.push_back(text);
        return found;
    }
    // The function that logged the first line containing the text ("" when
    // none did).
    std::string FunctionOf(const std::string& text) const
    {
        const std::vector<LogLine> found = Find(text);
        return found.empty() ? "" : found.front().function;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

  private:
    static std::string Or(const char* text) { return text != nullptr ? text : ""; }
    std::string Text(const LogLine& line) const
    {
        switch (form_)
        {
        case kLevelMessage:
            return Or(QelLogLevelGetName(line.level)) + " " + line.message;
        case kCategoryMessage:
            return line.category + ": " + line.message;
        case kFunctionMessage:
            return line.function + ": " + line.message;
        case kLevelCategoryMessage:
            return Or(QelLogLevelGetName(line.level)) + " " + line.category + " " + line.message;
        case kMessage:
            break;
        }
        return line.message;
    }
    static void Record(QelLogListener* listener, const QelLogRecord* record)
    {
        auto* self = static_cast<LogCapture*>(QelLogListenerGetUserData(listener));
        const char* category = QelLogCategoryGetName(record->category);
        LogLine line{record->level, category != nullptr ? category : "?", Or(record->function),
                     Or(record->message), record->time};
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(std::move(line));
    }

    const Form form_;
    QelLogListener listener_;
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

} // namespace qeltest
