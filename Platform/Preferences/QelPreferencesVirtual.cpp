// The virtual back end of the preferences layer: documents in memory, with
// scripted write failures, for tests that must not touch the user's files.
#include "QelPreferences.h"
#include "QelPreferencesTesting.h"

#include <map>
#include <mutex>

namespace
{

// Keeps each domain's document as a text in a map, so that the layer above runs its usual load and
// store without files. The back-end functions and the test hooks share one state under this file's
// own mutex, since hooks do not pass through the layer's lock. A reset restores the state's
// initial values.
struct VirtualState
{
    std::map<std::string, std::string> documents;
    int failWrites = 0;
    uint32_t setAside = 0;
};

std::mutex g_mutex;
VirtualState g_state;
// The layer serialises its calls; the lock only has to be a handle.
QelPreferencesLock* const kHandle = reinterpret_cast<QelPreferencesLock*>(&g_state);

QelPreferencesLock* VirtualLock(const char*)
{
    // Not null, as the layer takes null for a failed lock; it is never dereferenced.
    return kHandle;
}

void VirtualUnlock(QelPreferencesLock*) {}

QelPreferencesReadResult VirtualRead(const char* domain, std::string* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_state.documents.find(domain);
    if (it == g_state.documents.end())
        return QEL_PREFERENCES_READ_ABSENT;
    *text = it->second;
    return QEL_PREFERENCES_READ_OK;
}

bool VirtualWrite(const char* domain, const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_state.failWrites != 0)
    {
        // Only a positive count runs down: with 2, two writes fail and the third is stored, while
        // -1 stays and fails each write. A failed write leaves the old document in place.
        if (g_state.failWrites > 0)
            --g_state.failWrites;
        return false;
    }
    g_state.documents[domain] = text;
    return true;
}

bool VirtualSetAside(const char* domain)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counts calls, even when there was no document to erase. The text itself is not kept.
    ++g_state.setAside;
    return g_state.documents.erase(domain) == 1;
}

} // namespace

const QelPreferencesOps kQelPreferencesVirtualOps = {
    "virtual", VirtualLock, VirtualUnlock, VirtualRead, VirtualWrite, VirtualSetAside,
};

void QelPreferencesVirtualReset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_state = VirtualState();
}

bool QelPreferencesVirtualGetDocument(const char* domain, std::string* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_state.documents.find(domain);
    if (it == g_state.documents.end())
        return false;
    *text = it->second;
    return true;
}

void QelPreferencesVirtualSetDocument(const char* domain, const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // An empty text is still a stored document, and one that does not parse; only null makes the
    // domain absent.
    if (text)
        g_state.documents[domain] = text;
    else
        g_state.documents.erase(domain);
}

void QelPreferencesVirtualFailWrites(int count)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Replaces any count still left, so 0 ends the failures.
    g_state.failWrites = count;
}

uint32_t QelPreferencesVirtualSetAsideCount()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_state.setAside;
}
