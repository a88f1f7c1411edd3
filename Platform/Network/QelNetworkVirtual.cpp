// The virtual back end: reports the entries a test scripted, in order, and
// fails reads on request. Reads come from the interface manager's thread, so
// the script is guarded.
#include <cstdint>
#include <mutex>
#include <vector>

#include "QelNetwork.h"
#include "QelNetworkTesting.h"

namespace
{

struct Script
{
    std::mutex mutex;
    std::vector<QelNetworkAddressEntry> entries;
    size_t failures = 0;
    size_t reads = 0;
    size_t emptyAfter = SIZE_MAX; // reads answered before the list turns empty
};

Script& TheScript()
{
    static Script script;
    return script;
}

bool ReadAddressEntries(QelVector_QelNetworkAddressEntry* out)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    ++script.reads;
    QelVector_QelNetworkAddressEntryClear(out);
    if (script.failures > 0)
    {
        --script.failures;
        return false;
    }
    if (script.emptyAfter == 0)
        return true;
    if (script.emptyAfter != SIZE_MAX)
        --script.emptyAfter;
    for (const QelNetworkAddressEntry& entry : script.entries)
    {
        if (!QelVector_QelNetworkAddressEntryPushBack(out, &entry))
        {
            QelVector_QelNetworkAddressEntryClear(out);
            return false;
        }
    }
    return true;
}

} // namespace

const QelNetworkOps kQelNetworkVirtualOps = {"virtual", ReadAddressEntries};

void QelNetworkVirtualSetEntries(const QelNetworkAddressEntry* entries, size_t count)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.entries.assign(entries, entries + count);
}

void QelNetworkVirtualFailReads(size_t count)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.failures = count;
}

void QelNetworkVirtualAnswerEmptyAfter(size_t reads)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.emptyAfter = reads;
}

size_t QelNetworkVirtualGetReadCount()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.reads;
}
