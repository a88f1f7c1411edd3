// The virtual back end: the anchors of a bundle the test names, with
// failures on request. Scripting may come from any thread.
#include <mutex>
#include <string>

#include "QelKeychainInternal.h"
#include "QelKeychainTesting.h"

namespace
{

// Keeps one process-wide script behind a mutex: the setters write it, and the table's callbacks
// consult it before they hand over to the shared bundle reader and list accessor. Releasing a list
// and reading a date go straight to the shared functions, so neither can be scripted. The script
// outlives a test, so a reset is needed to start from known values.
struct Script
{
    std::mutex mutex;
    std::string bundle;
    int32_t copyFailure = 0;
    size_t dataFailureIndex = 0;
    int32_t dataFailure = 0;
    bool supportsDate = true;
};

Script& TheScript()
{
    static Script script;
    return script;
}

int32_t CopyAnchors(QelKeychainAnchorList* list)
{
    // Copied under the lock and used after it, so reading the file never holds up a thread that is
    // scripting.
    std::string bundle;
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        list->items = nullptr;
        list->count = 0;
        if (script.copyFailure != 0)
        {
            const int32_t status = script.copyFailure;
            // Cleared before returning, so a scripted EACCES fails one copy and the next one reads
            // the bundle.
            script.copyFailure = 0;
            return status;
        }
        bundle = script.bundle;
    }
    return bundle.empty() ? 0 : QelKeychainReadBundle(bundle.c_str(), list);
}

int32_t GetData(const QelKeychainAnchorList* list, size_t index, const uint8_t** der,
                size_t* length)
{
    {
        Script& script = TheScript();
        std::lock_guard<std::mutex> lock(script.mutex);
        // Unlike a copy failure this one stays until it is replaced or reset. The status decides
        // whether it is armed, since index 0 is a real anchor.
        if (script.dataFailure != 0 && index == script.dataFailureIndex)
            return script.dataFailure;
    }
    return QelKeychainListData(list, index, der, length);
}

bool SupportsInvalidityDate()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.supportsDate;
}

} // namespace

const QelKeychainOps kQelKeychainVirtualOps = {
    "virtual",
    CopyAnchors,
    QelKeychainReleaseList,
    GetData,
    QelKeychainInvalidityDate,
    SupportsInvalidityDate,
};

void QelKeychainVirtualReset()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.bundle.clear();
    script.copyFailure = 0;
    script.dataFailure = 0;
    script.dataFailureIndex = 0;
    script.supportsDate = true;
}

void QelKeychainVirtualSetBundle(const char* path)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // A std::string cannot be assigned from a null pointer.
    script.bundle = path != nullptr ? path : "";
}

void QelKeychainVirtualFailCopy(int32_t status)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.copyFailure = status;
}

void QelKeychainVirtualFailData(size_t index, int32_t status)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // There is one slot: scripting another index replaces the earlier failure.
    script.dataFailureIndex = index;
    script.dataFailure = status;
}

void QelKeychainVirtualSetSupportsInvalidityDate(bool supported)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.supportsDate = supported;
}
