// Cost of a log call nobody wants (one unlocked bit test) and of one that a
// file listener writes.
#include "QelInit.h"
#include "QelLog.h"
#include "QelLogListeners.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace
{

struct Runtime
{
    // QelOsInitialize runs before the category is registered. GetRuntime triggers both, so no
    // benchmark has to do its own setup.
    Runtime()
    {
        QelOsInitialize();
        category = QelLogRegisterCategory("LogBench", "benchmark records");
    }
    QelLogCategory category;
};

Runtime& GetRuntime()
{
    // A function-local static is built on the first call only, so all the benchmarks share one
    // category and the setup is not repeated.
    static Runtime runtime;
    return runtime;
}

void BM_UnwantedLog(benchmark::State& state)
{
    QelLogCategory category = GetRuntime().category;
    // A listener exists, but not for this level: the realistic case.
    QelLogListener listener;
    QelLogListenerConstruct(
        &listener, [](QelLogListener*, const QelLogRecord*) {}, nullptr, nullptr);
    // The listener takes only the ERROR level of this category, so the DEBUG call in the loop
    // finds a listener registered but no one who wants the record.
    QelLogListenerSetLevelAndCategory(&listener, QEL_LOG_LEVEL_ERROR, category, true);
    QelLogRegisterListener(&listener);
    int value = 0;
    for (auto _ : state)
    {
        QEL_LOG_DEBUG(category, "value %d text %s", value, "unwanted");
        benchmark::DoNotOptimize(++value);
    }
    // The listener lives in this stack frame, so it must be unregistered before it is destroyed
    // and the frame ends.
    QelLogUnregisterListener(&listener);
    QelLogListenerDestruct(&listener);
}
BENCHMARK(BM_UnwantedLog);

// The same through the function entry point (no macro test in front).
void BM_UnwantedLogFunction(benchmark::State& state)
{
    QelLogCategory category = GetRuntime().category;
    int value = 0;
    for (auto _ : state)
    {
        QelLogDoFormatted_(QEL_LOG_LEVEL_DEBUG, category, __FILE__, __LINE__, __func__,
                           "value %d text %s", value, "unwanted");
        benchmark::DoNotOptimize(++value);
    }
}
BENCHMARK(BM_UnwantedLogFunction);

void BM_WantedLogToFile(benchmark::State& state)
{
    QelLogCategory category = GetRuntime().category;
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/qellogbenchXXXXXX";
    if (!mkdtemp(dir))
    {
        state.SkipWithError("no temporary directory");
        return;
    }
    AppFileLogListener file;
    if (!AppFileLogListenerConstruct(&file, dir, "Bench_", -1, nullptr))
    {
        state.SkipWithError("no log file");
        return;
    }
    QelLogListenerSetLevelsAndCategoriesFromString(AppFileLogListenerGetListener(&file), "info",
                                                   false);
    QelLogRegisterListener(AppFileLogListenerGetListener(&file));
    int value = 0;
    for (auto _ : state)
    {
        QEL_LOG_INFO(category, "value %d text %s", value, "wanted");
        ++value;
    }
    QelLogUnregisterListener(AppFileLogListenerGetListener(&file));
    AppFileLogListenerDestruct(&file);
    if (DIR* d = opendir(dir))
    {
        // rmdir removes only an empty directory, so the files go first. Skipping names that start
        // with a dot keeps "." and ".." out of unlink.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((std::string(dir) + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir);
}
BENCHMARK(BM_WantedLogToFile);

} // namespace
