// Stand-in for the renderer's remote-participant list until the renderer
// lands: the participants come from the test's script, video modes are
// recorded.
#include <mutex>

#include "QelAppRemoteParticipantTesting.h"

namespace
{
// Never destroyed: what a program scripted stays reachable until it exits.
std::mutex& g_mutex = *new std::mutex;
// Owns its entries, which come from the malloc allocator. g_mutex guards this vector and g_modes.
std::vector<QelAppRemoteParticipant*>& g_script = *new std::vector<QelAppRemoteParticipant*>;
std::vector<QelAppRendererVideoModeCall>& g_modes = *new std::vector<QelAppRendererVideoModeCall>;

// Returns an entry the caller owns, or null when the entry or its name can't be allocated. A null
// name is stored as an empty string.
QelAppRemoteParticipant* MakeCopy(const QelRemoteParticipant* participant, const char* name,
                                  QelAllocator* allocator)
{
    auto* p = static_cast<QelAppRemoteParticipant*>(
        QelAllocatorAllocate(allocator, sizeof(QelAppRemoteParticipant)));
    if (p == nullptr)
        return nullptr;
    // The name is built before the participant, so a failure here leaves only the raw block to
    // give back.
    if (QelStringConstructCStr(&p->name, name != nullptr ? name : "", allocator) == nullptr)
    {
        QelAllocatorDeallocate(allocator, p, sizeof(QelAppRemoteParticipant));
        return nullptr;
    }
    QelRemoteParticipantConstructCopy(&p->participant, participant);
    return p;
}

// The allocator must be the one given to MakeCopy: the list's own for list entries, the malloc
// allocator for script entries.
void FreeCopy(QelAppRemoteParticipant* p, QelAllocator* allocator)
{
    QelRemoteParticipantDestruct(&p->participant);
    QelStringDestruct(&p->name);
    QelAllocatorDeallocate(allocator, p, sizeof(QelAppRemoteParticipant));
}

// The list owns p only when this returns true. On false the list is unchanged and the caller still
// has to free p.
bool Append(QelAppRemoteParticipantList* list, QelAppRemoteParticipant* p)
{
    if (list->size == list->capacity)
    {
        // Capacity goes 0, 8, 16, 32: the ninth append finds size 8 equal to capacity 8 and moves
        // the pointers to an array of 16.
        const QelSizeT capacity = list->capacity == 0 ? 8 : list->capacity * 2;
        auto* items = static_cast<QelAppRemoteParticipant**>(
            QelAllocatorAllocate(list->allocator, capacity * sizeof(QelAppRemoteParticipant*)));
        if (items == nullptr)
            return false;
        for (QelSizeT i = 0; i < list->size; ++i)
            items[i] = list->items[i];
        // There is no old array on the first growth. The release needs the old byte size, so it
        // comes before capacity is overwritten.
        if (list->items != nullptr)
            QelAllocatorDeallocate(list->allocator, list->items,
                                   list->capacity * sizeof(QelAppRemoteParticipant*));
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->size++] = p;
    return true;
}
} // namespace

QelAppRemoteParticipantList* QelAppRemoteParticipantListConstruct(QelAppRemoteParticipantList* list,
                                                                  QelAllocator* allocator)
{
    if (list == nullptr || allocator == nullptr)
        return nullptr;
    *list = {allocator, nullptr, 0, 0};
    return list;
}

// Leaves an empty list that keeps its allocator, so it can be filled or destructed again.
void QelAppRemoteParticipantListDestruct(QelAppRemoteParticipantList* list)
{
    for (QelSizeT i = 0; i < list->size; ++i)
        FreeCopy(list->items[i], list->allocator);
    if (list->items != nullptr)
        QelAllocatorDeallocate(list->allocator, list->items,
                               list->capacity * sizeof(QelAppRemoteParticipant*));
    *list = {list->allocator, nullptr, 0, 0};
}

QelSizeT QelAppRemoteParticipantListSize(const QelAppRemoteParticipantList* list)
{
    return list->size;
}

// The entry stays owned by the list. Growth moves only the pointer array, so the returned pointer
// holds until the list is destructed.
QelAppRemoteParticipant* QelAppRemoteParticipantListAt(QelAppRemoteParticipantList* list,
                                                       QelSizeT index)
{
    return index < list->size ? list->items[index] : nullptr;
}

const QelUri* QelAppRemoteParticipantGetUri(const QelAppRemoteParticipant* participant)
{
    return QelRemoteParticipantGetUri(&participant->participant);
}

const char* QelAppRemoteParticipantGetName(const QelAppRemoteParticipant* participant)
{
    return QelStringGetCStr(&participant->name);
}

// Adds to whatever the list already holds. The entries are copies made under the lock with the
// list's allocator, so clearing the script later doesn't touch them.
void QelAppRendererGetParticipantList(QelAppRenderer*, QelAppRemoteParticipantList* list)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (QelAppRemoteParticipant* p : g_script)
    {
        QelAppRemoteParticipant* copy =
            MakeCopy(&p->participant, QelStringGetCStr(&p->name), list->allocator);
        // A participant that can't be copied or appended is skipped and the loop goes on with the
        // next.
        if (copy != nullptr && !Append(list, copy))
            FreeCopy(copy, list->allocator);
    }
}

void QelAppRendererSetVideoMode(QelAppRenderer*, const QelRemoteSource* source, int32_t mode)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_modes.push_back({source->impl, mode});
}

bool QelAppRendererPinVideo(QelAppRenderer*, const QelRemoteSource*)
{
    return false;
}

void QelAppRendererAddParticipantForTesting(const QelRemoteParticipant* participant,
                                            const char* name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (QelAppRemoteParticipant* p = MakeCopy(participant, name, QelMallocAllocatorGet()))
        g_script.push_back(p);
}

void QelAppRendererClearParticipantsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The vector holds plain pointers, so the entries are freed before it is cleared.
    for (QelAppRemoteParticipant* p : g_script)
        FreeCopy(p, QelMallocAllocatorGet());
    g_script.clear();
    g_modes.clear();
}

std::vector<QelAppRendererVideoModeCall> QelAppRendererGetVideoModeCallsForTesting()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The returned copy is made before the lock is released.
    return g_modes;
}
