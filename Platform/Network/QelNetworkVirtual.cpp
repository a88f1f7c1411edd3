// The virtual back end: reports the entries a test scripted, in order, and
// fails reads on request. Reads come from the interface manager's thread, so
// the script is guarded.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "QelNetwork.h"
#include "QelNetworkInternal.h"
#include "QelNetworkTesting.h"

namespace
{

// Answers the network layer's calls from one process-wide Script, which tests fill through the
// setters and the functions in kQelNetworkVirtualOps read. Both sides hold Script::mutex for the
// whole access, so a read sees a setter's change completely or not at all. The script outlives the
// layer's shutdown, so a test has to reset what it set.
struct Script
{
    std::mutex mutex;
    std::vector<QelNetworkAddressEntry> entries;
    size_t failures = 0;
    size_t reads = 0;
    size_t emptyAfter = SIZE_MAX; // reads answered before the list turns empty
    bool proxySettingsReadable = true;
    QelNetworkProxySettings proxySettings{};
    // (script URL, destination URL) -> (status, answer)
    std::map<std::pair<std::string, std::string>, std::pair<int32_t, std::string>> pac;
};

// A function-local static is built on first use, and only once even if two threads arrive
// together.
Script& TheScript()
{
    static Script script;
    return script;
}

// Pending failures go before the empty-list countdown and do not use it up: with failures 1 and
// emptyAfter 1, the first read fails, the second gives the entries, and the third succeeds with an
// empty list.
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
    // SIZE_MAX means no limit, so it must not be counted down.
    if (script.emptyAfter != SIZE_MAX)
        --script.emptyAfter;
    for (const QelNetworkAddressEntry& entry : script.entries)
    {
        if (!QelVector_QelNetworkAddressEntryPushBack(out, &entry))
        {
            // A failed read hands back an empty list, never the part copied so far.
            QelVector_QelNetworkAddressEntryClear(out);
            return false;
        }
    }
    return true;
}

bool ReadProxySettings(QelNetworkProxySettings* settings)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    *settings = script.proxySettings;
    return script.proxySettingsReadable;
}

// The answer buffer is written only for QEL_NETWORK_PAC_OK; with any other status it keeps what
// the caller had in it.
int32_t EvaluateProxyAutoConfig(const char* scriptUrl, const char* destinationUrl,
                                const QelNetworkPacLimits*, char* answer, size_t size)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    auto it = script.pac.find({scriptUrl, destinationUrl});
    if (it == script.pac.end())
        return QEL_NETWORK_PAC_FETCH_FAILED;
    if (it->second.first == QEL_NETWORK_PAC_OK)
        QelNetworkCopyText(answer, size, it->second.second);
    return it->second.first;
}

} // namespace

const QelNetworkOps kQelNetworkVirtualOps = {"virtual", ReadAddressEntries, ReadProxySettings,
                                             EvaluateProxyAutoConfig};

void QelNetworkVirtualSetProxySettings(const QelNetworkProxySettings* settings)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Null also stores empty settings, because ReadProxySettings copies them out even when it
    // returns false.
    script.proxySettingsReadable = settings != nullptr;
    script.proxySettings = settings != nullptr ? *settings : QelNetworkProxySettings{};
}

void QelNetworkVirtualSetPacAnswer(const char* scriptUrl, const char* destinationUrl,
                                   int32_t status, const char* answer)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.pac[{scriptUrl, destinationUrl}] = {status, answer != nullptr ? answer : ""};
}

void QelNetworkVirtualClearPacAnswers()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.pac.clear();
}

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
    // Replaces the failures still pending rather than adding to them.
    script.failures = count;
}

void QelNetworkVirtualAnswerEmptyAfter(size_t reads)
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    script.emptyAfter = reads;
}

// No setter resets the count, so a test has to compare two readings instead of expecting an
// absolute number.
size_t QelNetworkVirtualGetReadCount()
{
    Script& script = TheScript();
    std::lock_guard<std::mutex> lock(script.mutex);
    return script.reads;
}
