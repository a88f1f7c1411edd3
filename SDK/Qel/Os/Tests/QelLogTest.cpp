// Categories, listeners, delivery and filter strings of the log module.
#include "QelLog.h"

#include "QelInit.h"
#include "QelAllocator.h"
#include "SDK/Qel/Utils/QelString.h"
#include "QelThread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Strings are held by value, so a test can look at them after the callback has returned, whatever
// becomes of the pointers in the delivered record.
struct CapturedRecord
{
    int level;
    QelLogCategory category;
    std::string file;
    int line;
    std::string function;
    std::string message;
    std::string thread;
    QelInt64 time;
};

// A listener that keeps copies of what it receives.
struct CapturingListener
{
    // Its address is handed to the log module by `LogTest::SetUp`, so this object has to stay
    // where it is for as long as it is registered.
    QelLogListener listener;
    std::vector<CapturedRecord> records;

    static void Callback(QelLogListener* l, const QelLogRecord* r)
    {
        // The callback is a plain function pointer without an object, so the instance comes back
        // through the user data that the constructor stored.
        auto* self = static_cast<CapturingListener*>(QelLogListenerGetUserData(l));
        // A null string pointer is stored as "", because building a std::string from null is
        // undefined. Tests therefore can't tell a null field from an empty one.
        self->records.push_back({r->level, r->category, r->file ? r->file : "", r->line,
                                 r->function ? r->function : "", r->message ? r->message : "",
                                 r->threadName ? r->threadName : "", r->time});
    }

    CapturingListener() { QelLogListenerConstruct(&listener, Callback, this, nullptr); }
    ~CapturingListener() { QelLogListenerDestruct(&listener); }
    // A copied listener would still carry the original's `this` as user data and would write its
    // records into the wrong vector, so copying is ruled out.
    CapturingListener(const CapturingListener&) = delete;
    CapturingListener& operator=(const CapturingListener&) = delete;
};

// Builds a level set from level numbers, so that expectations read as lists such as `Levels({0,
// 5})`. The result compares with ==, and a choice without levels equals 0.
QelLogLevelSet Levels(std::initializer_list<int> levels)
{
    QelLogLevelSet set;
    // Must come before the first add, since the local variable starts out uninitialized.
    QelLogLevelSetConstruct(&set);
    for (int l : levels)
        QelLogLevelSetAddLevel(&set, l);
    return set;
}

// Gives each test a registered listener with an empty choice, so no record is captured until the
// test calls `Want` or `WantAll`. The listener is a member: it is constructed before `SetUp`
// initializes the module and destructed after `TearDown` has uninitialized it.
class LogTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(QelOsInitialize());
        // This runs again for each test. Registering a name that already exists returns its old
        // index, so repeated setups in one process still succeed.
        a = QelLogRegisterCategory("LogTestA", "first test category");
        b = QelLogRegisterCategory("LogTestB", "second test category");
        ASSERT_NE(a, QEL_LOG_CATEGORY_INVALID);
        ASSERT_NE(b, QEL_LOG_CATEGORY_INVALID);
        unknown = QelLogGetCategoryByName("QelUnknown");
        ASSERT_TRUE(QelLogRegisterListener(&capture.listener));
    }
    void TearDown() override
    {
        // The listener leaves the module before the fixture is destroyed; otherwise the module
        // would keep a pointer to a dead object. EXPECT rather than ASSERT lets the uninitialize
        // below run even when this check fails.
        EXPECT_TRUE(QelLogUnregisterListener(&capture.listener));
        QelOsUninitialize();
    }

    // Switches on one level and category pair and leaves earlier choices in place, so calls can be
    // stacked. A failing ASSERT here returns from this helper but doesn't stop the calling test.
    void Want(int level, QelLogCategory category)
    {
        ASSERT_TRUE(QelLogListenerSetLevelAndCategory(&capture.listener, level, category, true));
    }
    // Replaces the categories of this one level by the set of all categories. Other levels keep
    // theirs, which is why a test may call it once for INFO and again for WARNING.
    void WantAll(int level)
    {
        QelLogCategorySet all;
        QelLogCategorySetConstruct(&all, nullptr);
        ASSERT_TRUE(QelLogCategorySetAddAllCategories(&all));
        ASSERT_TRUE(QelLogListenerSetCategoriesForLevel(&capture.listener, &all, level));
    }

    CapturingListener capture;
    // Zero is also the index of QelUnknown, so until `SetUp` has run these name that category and
    // not an invalid one.
    QelLogCategory a = 0, b = 0, unknown = 0;
};

// ------------------------------------------------------------------ categories

TEST_F(LogTest, RegistryLooksUpNamesExactlyAndKeepsTheFirstDescription)
{
    EXPECT_EQ(unknown, 0u);
    EXPECT_STREQ(QelLogCategoryGetDescription(unknown),
                 "Log records with an unknown or unregistered log category");
    // The second registration returns the existing index and its new description is dropped, as
    // the next check shows.
    EXPECT_EQ(QelLogRegisterCategory("LogTestA", "other text"), a);
    EXPECT_STREQ(QelLogCategoryGetDescription(a), "first test category");
    EXPECT_EQ(QelLogCategoryRegister("LogTestB"), b);
    EXPECT_EQ(QelLogGetCategoryByName("LogTestA"), a);
    // Category names are matched with case, unlike level names, which `LogLevels` finds in lower
    // case too.
    EXPECT_EQ(QelLogCategoryGetByName("logtesta"), QEL_LOG_CATEGORY_INVALID);
    EXPECT_EQ(QelLogGetCategoryByIndex(b), b);
    // 511 is the highest index a registry of 512 can hold, but no category is registered there, so
    // it stands for an in-range yet unused index here and in later tests.
    EXPECT_EQ(QelLogGetCategoryByIndex(511), QEL_LOG_CATEGORY_INVALID);
    EXPECT_EQ(QelLogCategoryGetName(511), nullptr);
    EXPECT_STREQ(QelLogCategoryGetName(b), "LogTestB");
    EXPECT_EQ(QelLogGetNumberOfCategories(), QelLogCategoryGetCount());
    // The three are QelUnknown and the two from `SetUp`. It is a lower bound because other tests
    // in the same process add categories of their own.
    EXPECT_GE(QelLogGetNumberOfCategories(), 3u);
}

// Filling the registry would leave the process without room for the other
// tests' categories, so it runs in a child process of its own.
TEST(LogRegistryDeathTest, The513thCategoryFails)
{
    // The threadsafe style runs the test binary anew for the child instead of only forking, so the
    // child doesn't inherit categories registered by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static char names[QEL_LOG_MAX_CATEGORIES + 1][24];
            if (!QelLogInitialize())
                std::exit(2);
            QelSizeT start = QelLogGetNumberOfCategories();
            for (QelSizeT i = start; i < QEL_LOG_MAX_CATEGORIES; ++i)
            {
                // Each name has its own slot in a static array, so names written earlier stay
                // intact while later ones are formatted.
                std::snprintf(names[i], sizeof(names[i]), "Fill%zu", i);
                // New categories get consecutive indices: with 3 present at the start, "Fill3"
                // must get index 3. Each failing step exits with its own code, 2 to 5, so the
                // reported status tells which one it was.
                if (QelLogRegisterCategory(names[i], "") != i)
                    std::exit(3);
            }
            std::snprintf(names[QEL_LOG_MAX_CATEGORIES], 24, "OneTooMany");
            if (QelLogRegisterCategory(names[QEL_LOG_MAX_CATEGORIES], "") !=
                QEL_LOG_CATEGORY_INVALID)
                std::exit(4);
            // An existing name still answers with its index when full.
            if (QelLogRegisterCategory(names[QEL_LOG_MAX_CATEGORIES - 1], "") !=
                QEL_LOG_MAX_CATEGORIES - 1)
                std::exit(5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogLevels, NamesAndLookups)
{
    // The position in this array is the level number, from 0 for FATAL to 8 for LEAVE.
    const char* names[] = {"FATAL", "ERROR",    "WARNING", "INFO", "DEBUG",
                           "SENT",  "RECEIVED", "ENTER",   "LEAVE"};
    for (int level = 0; level < QEL_LOG_NUM_LEVELS; ++level)
    {
        EXPECT_STREQ(QelLogLevelGetName(level), names[level]);
        std::string lower = names[level];
        for (char& c : lower)
            c = static_cast<char>(std::tolower(c));
        // The lower-cased name must find the same level, so the lookup ignores case.
        EXPECT_EQ(QelLogGetLevelByName(lower.c_str()), level);
        EXPECT_EQ(QelLogGetLevelByIndex(level), level);
    }
    // 9 is one past the last level. The name lookup answers it with null, while the lookups that
    // return a level use 9 itself to say that there is no such level.
    EXPECT_EQ(QelLogLevelGetName(9), nullptr);
    // A mere beginning of "WARNING" is not accepted as its name.
    EXPECT_EQ(QelLogLevelGetByName("WARN"), 9);
    EXPECT_EQ(QelLogGetLevelByIndex(12), 9);
    EXPECT_EQ(QelLogGetNumberOfLevels(), 9);
}

// ------------------------------------------------------------------ listeners

TEST_F(LogTest, InvalidArgumentsAreRefusedAndChangeNothing)
{
    EXPECT_FALSE(QelLogListenerSetLevelAndCategory(&capture.listener, 9, a, true));
    EXPECT_FALSE(
        QelLogListenerSetLevelAndCategory(&capture.listener, QEL_LOG_LEVEL_INFO, 511, true));
    // A set with a single unregistered index is refused, whereas the set of all categories, used
    // by `WantAll`, is accepted although it covers unregistered indices as well.
    QelLogCategorySet partial; // one unregistered index without the others
    QelLogCategorySetConstructWithCategory(&partial, 510, nullptr);
    EXPECT_FALSE(
        QelLogListenerSetCategoriesForLevel(&capture.listener, &partial, QEL_LOG_LEVEL_INFO));
    // 512 is one past the highest index, so it is refused when the set is constructed; 510 above
    // got through that step and failed later, at the listener.
    EXPECT_EQ(QelLogCategorySetConstructWithCategory(&partial, 512, nullptr), nullptr);
    // Bit 20 lies outside the nine levels.
    EXPECT_FALSE(QelLogListenerSetLevelsForCategory(&capture.listener, QelLogLevelSet(1) << 20, a));
    EXPECT_FALSE(QelLogListenerAddLevelsForCategory(&capture.listener, Levels({1}), 511));
    // With every call above refused, both summaries must still be empty. A call that changed
    // something before failing would show up here.
    QelLogCategorySet out;
    QelLogCategorySetConstruct(&out, nullptr);
    EXPECT_TRUE(QelLogListenerGetCategories(&capture.listener, &out));
    EXPECT_TRUE(QelLogCategorySetIsEmpty(&out));
    EXPECT_EQ(QelLogListenerGetLevels(&capture.listener), 0u);
    // Unregistering an address that was never registered just returns false.
    EXPECT_FALSE(QelLogUnregisterListener(reinterpret_cast<QelLogListener*>(&out)));
}

// The listener can report the union of its levels over all categories and of its categories over
// all levels. Each step changes the choice by a different call and checks that these unions
// follow, also when something is removed.
TEST_F(LogTest, SummariesFollowEveryKindOfChange)
{
    QelLogListener* l = &capture.listener;
    ASSERT_TRUE(QelLogListenerSetLevelsForCategory(l, Levels({0, 1, 2}), a));
    EXPECT_EQ(QelLogListenerGetLevels(l), Levels({0, 1, 2}));
    EXPECT_EQ(QelLogListenerGetLevelsForCategory(l, a), Levels({0, 1, 2}));
    ASSERT_TRUE(QelLogListenerAddLevelsForCategory(l, Levels({5}), b));
    // The union of 0, 1, 2 from `a` and 5 from `b`.
    EXPECT_EQ(QelLogListenerGetLevels(l), Levels({0, 1, 2, 5}));
    ASSERT_TRUE(QelLogListenerClearLevelsForCategory(l, Levels({1, 2}), a));
    // Clearing 1 and 2 from `a` leaves its 0, and the 5 still comes from `b`.
    EXPECT_EQ(QelLogListenerGetLevels(l), Levels({0, 5}));
    EXPECT_TRUE(QelLogListenerHasLevelAndCategory(l, 0, a));
    EXPECT_FALSE(QelLogListenerHasLevelAndCategory(l, 1, a));
    EXPECT_FALSE(QelLogListenerHasLevelAndCategory(l, 9, a));

    QelLogCategorySet set;
    QelLogCategorySetConstructWithCategory(&set, b, nullptr);
    ASSERT_TRUE(QelLogListenerAddCategoriesForLevel(l, &set, QEL_LOG_LEVEL_DEBUG));
    QelLogCategorySet summary;
    QelLogCategorySetConstruct(&summary, nullptr);
    QelLogListenerGetCategories(l, &summary);
    EXPECT_TRUE(QelLogCategorySetHasCategory(&summary, a));
    EXPECT_TRUE(QelLogCategorySetHasCategory(&summary, b));
    // An empty level set takes `a` out of the choice. `b` keeps 5 (SENT) and the 4 (DEBUG) added
    // above, hence the {4, 5} expected below.
    ASSERT_TRUE(QelLogListenerSetLevelsForCategory(l, 0, a));
    QelLogListenerGetCategories(l, &summary);
    EXPECT_FALSE(QelLogCategorySetHasCategory(&summary, a));
    EXPECT_EQ(QelLogListenerGetLevels(l), Levels({4, 5}));

    QelLogCategorySet level;
    QelLogCategorySetConstruct(&level, nullptr);
    // An out-of-range level is not an error for this query: it succeeds and gives an empty set.
    EXPECT_TRUE(QelLogListenerGetCategoriesForLevel(l, 9, &level));
    EXPECT_TRUE(QelLogCategorySetIsEmpty(&level));

    EXPECT_TRUE(QelLogListenerClearAllLevelsAndCategories(l));
    EXPECT_EQ(QelLogListenerGetLevels(l), 0u);
    QelLogListenerGetCategories(l, &summary);
    EXPECT_TRUE(QelLogCategorySetIsEmpty(&summary));
}

TEST_F(LogTest, AllCategoriesSetCoversCategoriesRegisteredLater)
{
    // The choice is made before the category exists, so delivery below depends on the set covering
    // indices not yet in use.
    WantAll(QEL_LOG_LEVEL_INFO);
    static const char* lateName = "LogTestLateCategory";
    QelLogCategory late = QelLogRegisterCategory(lateName, "");
    ASSERT_NE(late, QEL_LOG_CATEGORY_INVALID);
    QEL_LOG_INFO(late, "late %d", 1);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].category, late);
    EXPECT_EQ(capture.records[0].message, "late 1");
}

TEST_F(LogTest, RecordCarriesWhereAndWhenAndOnlyWantedOnesArrive)
{
    Want(QEL_LOG_LEVEL_INFO, a);
    QelInt64 before = QelTimeGetCurrentWallTime();
    QelLogDo_(QEL_LOG_LEVEL_INFO, a, "file.cpp", 42, "Function", "hello");
    // This call differs from the wanted one in its level and the next in its category, so each
    // half of the filter is checked alone.
    QelLogDo_(QEL_LOG_LEVEL_DEBUG, a, "file.cpp", 43, "Function", "not wanted");
    QelLogDo_(QEL_LOG_LEVEL_INFO, b, "file.cpp", 44, "Function", "not wanted");
    QelInt64 after = QelTimeGetCurrentWallTime();
    ASSERT_EQ(capture.records.size(), 1u);
    const CapturedRecord& r = capture.records[0];
    EXPECT_EQ(r.level, QEL_LOG_LEVEL_INFO);
    EXPECT_EQ(r.category, a);
    EXPECT_EQ(r.file, "file.cpp");
    EXPECT_EQ(r.line, 42);
    EXPECT_EQ(r.function, "Function");
    EXPECT_EQ(r.message, "hello");
    // Times are in nanoseconds, so 1000 is one step: a time cut to whole microseconds may lie up
    // to 999 below `before`.
    EXPECT_GE(r.time, before - 1000); // the wall clock has microsecond steps
    EXPECT_LE(r.time, after);
}

// One call yields two records: the caller's message moved to the unknown category, then a warning
// that repeats the caller's file, line and function so the faulty call can be found.
TEST_F(LogTest, UnregisteredIndexIsDeliveredAsUnknownAndWarned)
{
    WantAll(QEL_LOG_LEVEL_INFO);
    // The second record is a WARNING, so without this choice it would not be captured.
    WantAll(QEL_LOG_LEVEL_WARNING);
    QelLogDo_(QEL_LOG_LEVEL_INFO, 511, "f.cpp", 7, "Fn", "lost category");
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].category, unknown);
    EXPECT_EQ(capture.records[0].message, "lost category");
    EXPECT_EQ(capture.records[1].level, QEL_LOG_LEVEL_WARNING);
    EXPECT_EQ(capture.records[1].category, unknown);
    EXPECT_EQ(capture.records[1].message, "Log called with unknown or uninitialized category");
    EXPECT_EQ(capture.records[1].file, "f.cpp");
    EXPECT_EQ(capture.records[1].line, 7);
    EXPECT_EQ(capture.records[1].function, "Fn");
}

TEST_F(LogTest, FormattedMessagesAreCutAt1023CharactersWithAWarning)
{
    Want(QEL_LOG_LEVEL_DEBUG, a);
    Want(QEL_LOG_LEVEL_WARNING, a);
    // The longest message that fits; it must arrive whole and without the warning.
    std::string exact(1023, 'x');
    QelLogDoFormatted_(QEL_LOG_LEVEL_DEBUG, a, "f", 1, "fn", "%s", exact.c_str());
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].message, exact);

    capture.records.clear();
    std::string over = exact + "yz";
    // `over` has 1025 characters and the cut leaves 1024, one more than fits. The "y" is lost, and
    // the record again equals `exact`.
    QelLogDoFormatted_(QEL_LOG_LEVEL_DEBUG, a, "f", 1, "fn", "%s", over.substr(0, 1024).c_str());
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].message, exact);
    EXPECT_EQ(capture.records[1].level, QEL_LOG_LEVEL_WARNING);
    // The truncation warning uses the caller's category, so it reaches listeners that chose
    // WARNING for `a`.
    EXPECT_EQ(capture.records[1].category, a);
    EXPECT_EQ(capture.records[1].message, "Formatted log message truncated");
}

// The macro checks for a listener before it evaluates the format arguments. Side effects in them
// therefore depend on the current choice: the same call leaves the counter at 0 at first and
// raises it to 1 once DEBUG is wanted.
TEST_F(LogTest, UnwantedFormattedCallNeverEvaluatesItsArguments)
{
    int evaluated = 0;
    auto argument = [&] { return ++evaluated; };
    QEL_LOG_DEBUG(a, "%d", argument());
    EXPECT_EQ(evaluated, 0);
    Want(QEL_LOG_LEVEL_DEBUG, a);
    QEL_LOG_DEBUG(a, "%d", argument());
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.records.size(), 1u);
    EXPECT_EQ(capture.records[0].message, "1");
}

TEST_F(LogTest, EnterAndLeaveAreNeverListened)
{
    Want(QEL_LOG_LEVEL_ENTER, a);
    Want(QEL_LOG_LEVEL_LEAVE, a);
    Want(QEL_LOG_LEVEL_INFO, a);
    // The choice for ENTER and LEAVE is stored, yet this query answers false for both.
    EXPECT_FALSE(QelLogHasListener(QEL_LOG_LEVEL_ENTER, a));
    EXPECT_FALSE(QelLogHasListener(QEL_LOG_LEVEL_LEAVE, a));
    EXPECT_FALSE(QelLogHasListener(9, a));
    EXPECT_TRUE(QelLogHasListener(QEL_LOG_LEVEL_INFO, a));
    // The form with the trailing underscore reports the stored choice, so it answers true for
    // ENTER where the one above says false.
    EXPECT_TRUE(QelLogHasListener_(QEL_LOG_LEVEL_ENTER, a));
    EXPECT_FALSE(QelLogHasListener_(QEL_LOG_LEVEL_INFO, b));
}

TEST_F(LogTest, ThreadNameIsTheQelThreadsOrSystemThread)
{
    Want(QEL_LOG_LEVEL_INFO, a);
    QelLogDo_(QEL_LOG_LEVEL_INFO, a, "f", 1, "fn", "main");
    std::thread plain([this] { QelLogDo_(QEL_LOG_LEVEL_INFO, a, "f", 1, "fn", "plain"); });
    // Joining before the next step fixes the order of the records and keeps two threads from
    // touching the vector at once.
    plain.join();

    QelThread thread;
    ASSERT_NE(QelThreadConstruct(
                  &thread, "LogWorker", QelThreadGetPriorityMax(), 0,
                  [](QelThread*, void* user) -> void*
                  {
                      // The category arrives as a pointer to the fixture's `a`, which outlives the
                      // worker because the test joins it.
                      QelLogDo_(QEL_LOG_LEVEL_INFO, *static_cast<QelLogCategory*>(user), "f", 1,
                                "fn", "worker");
                      return nullptr;
                  },
                  &a),
              nullptr);
    ASSERT_TRUE(QelThreadStart(&thread));
    // The worker must have finished before the thread object is destructed and before the records
    // are read.
    QelThreadJoin(&thread);
    QelThreadDestruct(&thread);

    ASSERT_EQ(capture.records.size(), 3u);
    EXPECT_EQ(capture.records[0].thread, "[System thread]");
    EXPECT_EQ(capture.records[1].thread, "[System thread]");
    EXPECT_EQ(capture.records[2].thread, "LogWorker");
}

// A callback may log (the lock is recursive) and change the listener list.
struct ReentrantListener
{
    QelLogListener listener;
    // Has to be set before the listener is registered, since the callback logs with it.
    QelLogCategory category;
    int calls = 0;
    static void Callback(QelLogListener* l, const QelLogRecord* record)
    {
        auto* self = static_cast<ReentrantListener*>(QelLogListenerGetUserData(l));
        ++self->calls;
        // Only "outer" logs again. Without this test the nested record would log another one, and
        // the recursion would not end.
        if (std::strcmp(record->message, "outer") == 0)
        {
            // Delivered back into this callback before the call returns, so the listener must
            // still be registered at this point; unregistering first would leave `calls` at 1.
            QelLogDo_(QEL_LOG_LEVEL_INFO, self->category, "f", 1, "fn", "nested");
            QelLogUnregisterListener(l);
        }
    }
};

TEST_F(LogTest, CallbackMayLogAndUnregisterItself)
{
    ReentrantListener re;
    re.category = a;
    QelLogListenerConstruct(&re.listener, ReentrantListener::Callback, &re, nullptr);
    ASSERT_TRUE(QelLogListenerSetLevelAndCategory(&re.listener, QEL_LOG_LEVEL_INFO, a, true));
    ASSERT_TRUE(QelLogRegisterListener(&re.listener));
    Want(QEL_LOG_LEVEL_INFO, a);
    QelLogDo_(QEL_LOG_LEVEL_INFO, a, "f", 1, "fn", "outer");
    EXPECT_EQ(re.calls, 2); // outer, then the nested record
    // The callback has already taken the listener out, so a second attempt finds nothing.
    EXPECT_FALSE(QelLogUnregisterListener(&re.listener));
    QelLogDo_(QEL_LOG_LEVEL_INFO, a, "f", 1, "fn", "after");
    EXPECT_EQ(re.calls, 2);
    QelLogListenerDestruct(&re.listener);
    // `back()` on an empty vector is undefined, so the test has to stop here if no record came.
    ASSERT_FALSE(capture.records.empty());
    // The other listener still receives records after the list was changed in the middle of a
    // delivery.
    EXPECT_EQ(capture.records.back().message, "after");
}

TEST(LogRecordDeathTest, InvalidLevelAndDummyEntryStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against what the child prints to stderr, so this also checks which
    // assertion stopped it, not merely that it died.
    EXPECT_DEATH(QelLogDummyFormatted_(0, 0, "f", 1, "fn", "x"), "QEL_FALSE");
    EXPECT_DEATH(
        {
            QelLogInitialize();
            QelLogListener l;
            QelLogListenerConstruct(
                &l, [](QelLogListener*, const QelLogRecord*) {}, nullptr, nullptr);
            QelLogRegisterListener(&l);
            QelLogDo_(9, 0, "f", 1, "fn", "x");
        },
        "level < QEL_LOG_NUM_LEVELS");
}

// ------------------------------------------------------------------ filter strings

class LogFilterTest : public LogTest
{
  protected:
    // The base setup comes first because it initializes the module that the registrations below
    // need. A filter naming an unregistered category fails, so each category used in the filters
    // must exist beforehand.
    void SetUp() override
    {
        LogTest::SetUp();
        for (const char* name : {"App", "AppGui", "AppGuiUser", "AppRavoClient", "AppWebProxy",
                                 "QelApp", "QelUi", "QelStun"})
            ASSERT_NE(QelLogRegisterCategory(name, ""), QEL_LOG_CATEGORY_INVALID);
    }
    // Writes the listener's current choice back as a filter string.
    std::string Text()
    {
        char buffer[2048];
        QelSizeT n =
            QelLogListenerGetLevelsAndCategoriesAsCStr(&capture.listener, buffer, sizeof(buffer));
        // The writer returns the full length even when the text is cut, so this check also fails
        // if the buffer is ever too small.
        EXPECT_EQ(n, std::strlen(buffer));
        return buffer;
    }
    bool Apply(const char* text, bool additive = false)
    {
        return QelLogListenerSetLevelsAndCategoriesFromString(&capture.listener, text, additive);
    }
};

// One row: apply `before`, then `filter`, and compare both the return value and the choice that
// remains. The remaining text matters for failing filters too, since they can leave part of their
// work behind.
struct FilterCase
{
    const char* before; // applied first (NULL: empty choice)
    const char* filter;
    bool additive;
    bool result;
    const char* text; // the choice written back
};

// A plain severity such as "warning" covers it and the more severe ones, "sent" covers RECEIVED
// too, and "enter" covers LEAVE; "=" picks one level alone. So "all" followed by "-INFO" is
// written back as "warning =debug sent enter": levels 0 to 2, then 4, then both pairs.
TEST_F(LogFilterTest, ExamplesAndWriteBack)
{
    // Words are applied from left to right until one fails: "warning bogus debug" returns false
    // but leaves "warning" behind, and "debug" is not reached. Without the additive flag, "sent@*"
    // replaces an earlier "info"; with it, "debug@QelStun" joins "info". A "+" keeps the earlier
    // choice even without the flag, and a filter of separators alone changes nothing.
    const FilterCase cases[] = {
        {nullptr, "FATAL ERROR WARNING INFO@AppGuiUser", false, true, "warning info@AppGuiUser"},
        {"warning", "+DEBUG@QelStun", false, true, "warning debug@QelStun"},
        {"all", "-INFO", false, true, "warning =debug sent enter"},
        {"all", "INFO@none", false, true, "=debug sent enter"},
        {"all", "=SENT@QelStun", false, true, "=sent@QelStun"},
        {"all", "none", false, true, ""},
        {"all", "-*", false, true, ""},
        {"info", "all", false, true, "all"},
        {nullptr, "info", false, true, "info"},
        {nullptr, "=INFO", false, true, "=info"},
        {nullptr, "Info", false, true, "info"},
        {"all", "!sent", false, true, "debug enter"},
        {"all", "-enter", false, true, "debug sent"},
        {nullptr, "ERROR", false, true, "error"},
        {nullptr, "=warning =received", false, true, "=warning =received"},
        {nullptr, "debug@QelStun =leave@QelStun", false, true, "debug@QelStun =leave@QelStun"},
        {"info", "", false, true, "info"},
        {"info", " ,\t, ", false, true, "info"},
        {nullptr, "info,debug@QelStun", false, true, "info debug@QelStun"},
        {nullptr, "info \t debug@QelStun", false, true, "info debug@QelStun"},
        {"info", "debug@QelStun", true, true, "info debug@QelStun"},
        {"info", "sent@*", false, true, "sent"},
        {"info", "INFO@NoSuchCategory", false, false, "info"},
        {"info", "info@qelstun", false, false, "info"},
        {nullptr, "warning INFO@NoSuchCategory debug", false, false, "warning"},
        {nullptr, "warning bogus debug", false, false, "warning"},
        {nullptr,
         "FATAL ERROR WARNING INFO@AppGuiUser INFO@AppGui INFO@App INFO@QelApp INFO@QelUi "
         "INFO@AppRavoClient INFO@AppWebProxy",
         false, true,
         // Categories are written in case-insensitive name order.
         "warning info@App info@AppGui info@AppGuiUser info@AppRavoClient info@AppWebProxy "
         "info@QelApp info@QelUi"},
    };
    for (const FilterCase& c : cases)
    {
        // Names the row in a failure message, as all rows share the same two checks.
        SCOPED_TRACE(std::string("before '") + (c.before ? c.before : "") + "', filter '" +
                     c.filter + "'");
        // Rows must not build on each other, and a null `before` relies on the choice being empty
        // here.
        QelLogListenerClearAllLevelsAndCategories(&capture.listener);
        if (c.before)
        {
            ASSERT_TRUE(Apply(c.before));
        }
        EXPECT_EQ(Apply(c.filter, c.additive), c.result);
        EXPECT_EQ(Text(), c.text);
    }
}

TEST_F(LogFilterTest, ChoiceFromAStringDecidesDelivery)
{
    QelLogCategory stun = QelLogGetCategoryByName("QelStun");
    // WARNING and more severe for every category, plus SENT alone for QelStun. INFO on `a` is less
    // severe and is dropped; RECEIVED is dropped because "=" leaves it out.
    ASSERT_TRUE(Apply("warning =sent@QelStun"));
    QEL_LOG_WARNING(a, "w");
    QEL_LOG_INFO(a, "dropped");
    QEL_LOG_SENT(stun, "s");
    QEL_LOG_RECEIVED(stun, "dropped");
    ASSERT_EQ(capture.records.size(), 2u);
    EXPECT_EQ(capture.records[0].message, "w");
    EXPECT_EQ(capture.records[1].message, "s");
}

TEST_F(LogFilterTest, WriteBackIntoSmallBuffersAndStrings)
{
    ASSERT_TRUE(Apply("warning info@AppGui"));
    // Room for four characters and the terminator, so "warn" remains while the call still returns
    // the full length of 19. A caller can compare the two to notice the cut.
    char small[5];
    EXPECT_EQ(QelLogListenerGetLevelsAndCategoriesAsCStr(&capture.listener, small, sizeof(small)),
              std::strlen("warning info@AppGui"));
    EXPECT_STREQ(small, "warn");

    QelString s;
    ASSERT_NE(QelStringConstructCStr(&s, "choice: ", QelMallocAllocatorGet()), nullptr);
    // The text is added after what the string already holds, so the "choice: " prefix survives.
    ASSERT_TRUE(QelLogListenerAppendLevelsAndCategoriesToString(&capture.listener, &s));
    EXPECT_STREQ(QelStringGetCStr(&s), "choice: warning info@AppGui");
    QelStringDestruct(&s);
}

// ------------------------------------------------------------------ record text

struct Sink
{
    std::string text;
    // Works like printf but appends to `text`, so the output is collected correctly whether the
    // writer makes one call or several. A single call's output beyond 4095 characters would be
    // cut.
    static int Print(void* context, const char* format, ...)
    {
        char buffer[4096];
        va_list args;
        va_start(args, format);
        int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        static_cast<Sink*>(context)->text += buffer;
        // This is the length vsnprintf wanted to write, which can exceed what was stored.
        return n;
    }
};

TEST_F(LogTest, RecordWriterForms)
{
    // 28 characters, longer than the 15 of the category column in the pipe form.
    static const char* longName = "LogTestAVeryLongCategoryName";
    QelLogCategory longCategory = QelLogRegisterCategory(longName, "");
    // 2025-03-07 14:05:09.042 in local time.
    struct tm tm = {};
    // Years count from 1900 and months from 0, so 125 and 2 mean March 2025.
    tm.tm_year = 125;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 14;
    tm.tm_min = 5;
    tm.tm_sec = 9;
    // Lets mktime work out daylight saving itself. As the writer also prints local time, the
    // expected text holds in any time zone.
    tm.tm_isdst = -1;
    // Seconds become nanoseconds, and the added 42123456 ns are 42.123456 ms, printed as ".042".
    // The cast comes before the multiplication so that it is done in 64 bits.
    QelInt64 wall = static_cast<QelInt64>(mktime(&tm)) * 1000000000LL + 42123456LL;
    QelLogRecord record = {QEL_LOG_LEVEL_INFO, longCategory,      "file.cpp", 12, "Fn",
                           "the message",      "[System thread]", wall};

    Sink pipe, colon, bare;
    // The first flag asks for the prefix, the second for the pipe form. That form uses fixed
    // columns, 8 wide for the level and 15 for category and thread: "INFO" is padded, the long
    // category is cut to "LogTestAVeryLon", and file, line and function are left out.
    QelLogRecordWrite_(&record, true, true, Sink::Print, &pipe);
    EXPECT_EQ(pipe.text,
              "2025-03-07 14:05:09.042|INFO    |LogTestAVeryLon|[System thread]|the message\n");
    // The colon form neither pads nor cuts, and it adds file, line and function.
    QelLogRecordWrite_(&record, true, false, Sink::Print, &colon);
    EXPECT_EQ(colon.text, "2025-03-07 14:05:09.042: INFO: LogTestAVeryLongCategoryName: "
                          "[System thread]: file.cpp:12: Fn: the message\n");
    QelLogRecordWrite_(&record, false, false, Sink::Print, &bare);
    EXPECT_EQ(bare.text, "the message\n");

    QelLogRecord trace = {QEL_LOG_LEVEL_ENTER, a, "", 0, "Traced", nullptr, "T", wall};
    Sink tracePipe, traceColon, empty;
    QelLogRecordWrite_(&trace, true, true, Sink::Print, &tracePipe);
    EXPECT_EQ(tracePipe.text,
              "2025-03-07 14:05:09.042|ENTER   |LogTestA       |T              |Traced\n");
    QelLogRecordWrite_(&trace, true, false, Sink::Print, &traceColon);
    EXPECT_EQ(traceColon.text, "2025-03-07 14:05:09.042: ENTER: LogTestA: T: Traced\n");
    // Without a prefix an ENTER record has nothing to show, so not even a newline is written.
    QelLogRecordWrite_(&trace, false, true, Sink::Print, &empty);
    EXPECT_EQ(empty.text, "");
}

} // namespace
