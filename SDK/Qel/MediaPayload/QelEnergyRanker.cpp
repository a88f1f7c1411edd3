/*
 * Keeps a short list of the loudest candidates, with rank 1 at the tail and the largest rank
 * number at the head. An update smooths the candidate's energy and then lets it climb from its
 * place towards the tail, past those it clearly exceeds; whoever falls below the maximum rank
 * leaves the list. A candidate's lock is taken before the ranker's, and the same order must be
 * kept in new code. Ranks and smoothed energies are atomic because other candidates' updates
 * change or read them under the ranker's lock alone.
 */
#include "QelEnergyRanker.h"

#include <new>

#include "QelMediaPayloadLogInternal.h"

// Owned by the ranker and allocated from its nodeAllocator. The candidate points back to it
// through listPosition, which is null while it is unranked.
struct QelEnergyRankerNode
{
    QelEnergyRankerNode* previous; // towards the head (larger rank numbers)
    QelEnergyRankerNode* next;     // towards rank 1
    QelEnergyRankerCandidate* candidate;
};

namespace
{

// Linear power of each whole dB from -96 dBFS: entry i = 10^(i/10), rounded.
constexpr uint32_t Tbl_dB[96] = {
    1u,          1u,          2u,          2u,          3u,         3u,         4u,
    5u,          6u,          8u,          10u,         13u,        16u,        20u,
    25u,         32u,         40u,         50u,         63u,        79u,        100u,
    126u,        158u,        200u,        251u,        316u,       398u,       501u,
    631u,        794u,        1000u,       1259u,       1585u,      1995u,      2512u,
    3162u,       3981u,       5012u,       6310u,       7943u,      10000u,     12589u,
    15849u,      19953u,      25119u,      31623u,      39811u,     50119u,     63096u,
    79433u,      100000u,     125893u,     158489u,     199526u,    251189u,    316228u,
    398107u,     501187u,     630957u,     794328u,     1000000u,   1258925u,   1584893u,
    1995262u,    2511886u,    3162278u,    3981072u,    5011872u,   6309573u,   7943282u,
    10000000u,   12589254u,   15848932u,   19952623u,   25118864u,  31622777u,  39810717u,
    50118723u,   63095734u,   79432823u,   100000000u,  125892541u, 158489319u, 199526231u,
    251188643u,  316227766u,  398107171u,  501187234u,  630957344u, 794328235u, 1000000000u,
    1258925412u, 1584893192u, 1995262315u, 2511886432u, 3162277660u};

constexpr uint64_t kMinimumRankedEnergy = 20;
// Two seconds without an energy update make an entry lose to the next candidate that meets it.
constexpr QelTime kStaleEnergy = 2000000000;

// Relaxed order is enough for the single values; the list itself is guarded by the ranker's mutex.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Out-of-range input is clamped to the table: -36 uses index 60 and gives 1000000, while 0 and
// above use the last entry, the same as -1.
uint32_t LinearPower(int8_t energy)
{
    int index = int(energy) + 96;
    if (index < 0)
        index = 0;
    if (index > 95)
        index = 95;
    return Tbl_dB[index];
}

const char* NameOf(const QelEnergyRankerCandidate* c)
{
    return QelStringGetCStr(&c->name);
}

// Frees the node but leaves the candidate's listPosition and rank as they were, so the caller has
// to update both. Ranker lock held.
void Unlink(QelEnergyRanker* ranker, QelEnergyRankerNode* node)
{
    if (node->previous)
        node->previous->next = node->next;
    else
        ranker->head = node->next;
    if (node->next)
        node->next->previous = node->previous;
    else
        ranker->tail = node->previous;
    // The node is gone after this, so anything needed from it must be read before the call.
    QelAllocatorDeallocate(ranker->nodeAllocator, node, sizeof(*node));
}

// Links a new node for the candidate just before `before` (NULL: at the
// tail, rank 1). False when no node can be had.
bool LinkBefore(QelEnergyRanker* ranker, QelEnergyRankerNode* before,
                QelEnergyRankerCandidate* candidate)
{
    void* block = QelAllocatorAllocate(ranker->nodeAllocator, sizeof(QelEnergyRankerNode));
    // Neither the list nor the candidate has been changed at this point.
    if (!block)
        return false;
    auto* node = new (block) QelEnergyRankerNode{nullptr, before, candidate};
    // Without a following node the new one goes behind the old tail; in an empty list that is
    // null, and the node becomes head and tail at once.
    node->previous = before ? before->previous : ranker->tail;
    if (node->previous)
        node->previous->next = node;
    else
        ranker->head = node;
    if (before)
        before->previous = node;
    else
        ranker->tail = node;
    // The rank number is left to the caller, who knows the neighbours.
    candidate->listPosition = node;
    return true;
}

// Called with the candidate's lock held; the removal then takes the ranker's, which keeps the lock
// order. It does nothing for an unranked candidate and leaves the ranker pointer in place.
void Leave(QelEnergyRankerCandidate* candidate)
{
    if (candidate->ranker && candidate->listPosition)
        QelEnergyRankerRemoveCandidate(candidate->ranker, candidate);
}

// Walks from the candidate's upper neighbour (or the least loud entry)
// towards rank 1 and settles the candidate's place. Ranker lock held.
void Rerank(QelEnergyRanker* ranker, QelEnergyRankerCandidate* c)
{
    const uint64_t mine = c->weightedEnergy.load(kRelaxed);
    // A ranked candidate starts with its upper neighbour, since those below cannot stop it from
    // rising. An unranked one has to pass the whole list from the head.
    QelEnergyRankerNode* node = c->listPosition ? c->listPosition->next : ranker->head;
    while (node)
    {
        QelEnergyRankerCandidate* o = node->candidate;
        // Winning takes about one and a half times the other's energy: with mine = 3000 the other
        // must be at 2000 or less. The margin keeps two similar candidates from swapping places
        // all the time.
        bool beaten;
        if (c->energyUpdateTime - o->energyUpdateTime > kStaleEnergy)
        {
            QEL_LOG_INFO(g_qelEnergyRankerLog,
                         "Degrading Energy due to timeout for candidate %s in ranker %p with "
                         "energy %d and rank %d",
                         NameOf(o), static_cast<void*>(ranker), int(o->energy),
                         int(o->rank.load(kRelaxed)));
            // Zeroed so that the stale entry keeps losing until its own updates raise it again.
            o->weightedEnergy.store(0, kRelaxed);
            beaten = true;
        }
        else
            beaten = o->weightedEnergy.load(kRelaxed) <= mine / 3 * 2;
        if (!beaten)
        {
            if (c->listPosition)
                return; // still at its old place, directly below o
            // The candidate comes to rest directly below o. If o already holds the last allowed
            // rank, a newcomer stays off the list.
            const int32_t rank = o->rank.load(kRelaxed) + 1;
            if (uint32_t(rank) <= ranker->maxRank && LinkBefore(ranker, node, c))
                c->rank.store(rank, kRelaxed);
            return;
        }
        // Read now because o's node may be freed below.
        QelEnergyRankerNode* next = node->next;
        // On its first win a ranked candidate gives up its old place. The gap in the numbers
        // closes as o takes the next larger rank: climbing from 3 past rank 2 turns o into 3.
        if (c->listPosition)
        {
            Unlink(ranker, c->listPosition);
            c->listPosition = nullptr;
        }
        const int32_t lowered = o->rank.load(kRelaxed) + 1;
        // Happens when a newcomer beats the last entry of a full list: with a maximum of 3, rank 3
        // would become 4, so o drops out and gets -1.
        if (uint32_t(lowered) > ranker->maxRank)
        {
            o->rank.store(-1, kRelaxed);
            o->listPosition = nullptr;
            Unlink(ranker, node);
        }
        else
            o->rank.store(lowered, kRelaxed);
        node = next;
    }
    if (c->listPosition)
        return; // nobody above it (only when it already held rank 1)
    // Everyone on the list was beaten, or the list was empty, so the candidate becomes the new
    // tail.
    if (LinkBefore(ranker, nullptr, c))
        c->rank.store(1, kRelaxed);
}

} // namespace

// The mutex is the one step that can fail, so it comes first and a failure leaves nothing to undo.
QelEnergyRanker* QelEnergyRankerConstruct(QelEnergyRanker* ranker, QelAllocator* allocator)
{
    if (!QelMutexConstruct(&ranker->mutex))
        return nullptr;
    ranker->allocator = allocator;
    ranker->head = nullptr;
    ranker->tail = nullptr;
    ranker->nodeAllocator = allocator;
    ranker->maxRank = 3;
    return ranker;
}

// Copies the allocator and the maximum rank but not the list, because the candidates on it belong
// to the other ranker.
QelEnergyRanker* QelEnergyRankerConstructCopy(QelEnergyRanker* ranker, const QelEnergyRanker* other)
{
    if (!QelEnergyRankerConstruct(ranker, other->allocator))
        return nullptr;
    ranker->maxRank = other->maxRank;
    return ranker;
}

QelEnergyRanker* QelEnergyRankerAssign(QelEnergyRanker* ranker, const QelEnergyRanker* other)
{
    if (ranker == other)
        return ranker;
    QelMutexLocker lock(&ranker->mutex);
    // Existing nodes must also be freed through the allocator they came from, so it cannot be
    // exchanged while the list has entries.
    if (ranker->head)
        return nullptr; // candidates hold references into this ranker
    ranker->allocator = other->allocator;
    ranker->nodeAllocator = other->allocator;
    ranker->maxRank = other->maxRank;
    return ranker;
}

void QelEnergyRankerDestruct(QelEnergyRanker* ranker)
{
    // The list is taken over under the ranker's lock and the candidates are
    // let go under their own locks only afterwards: taking a candidate's lock
    // while holding the ranker's would invert the order every update uses.
    // Nobody updates a candidate of a ranker that is being destroyed.
    QelEnergyRankerNode* node;
    {
        QelMutexLocker lock(&ranker->mutex);
        node = ranker->head;
        ranker->head = ranker->tail = nullptr;
    }
    while (node)
    {
        QelEnergyRankerNode* next = node->next;
        QelEnergyRankerCandidate* c = node->candidate;
        {
            // Clearing the pointers under this lock makes a later destruct or SetRanker of the
            // candidate leave the dead ranker alone.
            QelMutexLocker candidateLock(&c->mutex);
            c->ranker = nullptr;
            c->listPosition = nullptr;
            c->rank.store(-1, kRelaxed);
        }
        QelAllocatorDeallocate(ranker->nodeAllocator, node, sizeof(*node));
        node = next;
    }
    QelMutexDestruct(&ranker->mutex);
}

// Does not shorten the list: entries beyond a lowered maximum stay until a later update pushes
// them down.
void QelEnergyRankerSetMaxRank(QelEnergyRanker* ranker, uint32_t maxRank)
{
    QelMutexLocker lock(&ranker->mutex);
    ranker->maxRank = maxRank;
}

uint32_t QelEnergyRankerGetMaxRank(const QelEnergyRanker* ranker)
{
    return ranker->maxRank;
}

// Closes the gap left by the candidate: when rank 1 of three leaves, 2 becomes 1 and 3 becomes 2.
// The candidate's own rank number is not reset here; SetRanker, for example, does that after
// Leave.
void QelEnergyRankerRemoveCandidate(QelEnergyRanker* ranker, QelEnergyRankerCandidate* candidate)
{
    QEL_LOG_DEBUG(g_qelEnergyRankerLog,
                  "Removing candidate %s in ranker %p with energy %d and rank %d",
                  NameOf(candidate), static_cast<void*>(ranker), int(candidate->energy),
                  int(candidate->rank.load(kRelaxed)));
    QelMutexLocker lock(&ranker->mutex);
    QelEnergyRankerNode* own = candidate->listPosition;
    if (!own)
        return;
    // Towards the head lie the larger rank numbers, which move up by one. The flag makes the next
    // Update of those candidates report the change.
    for (QelEnergyRankerNode* n = own->previous; n; n = n->previous)
    {
        n->candidate->rank.fetch_sub(1, kRelaxed);
        n->candidate->rankChangedDueToRemove.store(true, kRelaxed);
    }
    Unlink(ranker, own);
    candidate->listPosition = nullptr;
}

// The candidate starts unranked even with a ranker given; it enters the list through an Update
// with enough energy. A null ranker is accepted, and Update then only tracks the energy.
QelEnergyRankerCandidate* QelEnergyRankerCandidateConstruct(QelEnergyRankerCandidate* candidate,
                                                            QelEnergyRanker* ranker,
                                                            QelAllocator* allocator)
{
    candidate->allocator = allocator;
    candidate->ranker = ranker;
    candidate->rank.store(-1, kRelaxed);
    candidate->rankChangedDueToRemove.store(false, kRelaxed);
    candidate->weightedEnergy.store(0, kRelaxed);
    candidate->energy = -96;
    candidate->energyUpdateTime = QelTimeGetCurrentMonotonicTime();
    candidate->listPosition = nullptr;
    if (!QelStringConstructDefault(&candidate->name, allocator))
        return nullptr;
    if (!QelMutexConstruct(&candidate->mutex))
    {
        // The string already exists here and has to be released by hand, since a null result means
        // there is no candidate to destruct.
        QelStringDestruct(&candidate->name);
        return nullptr;
    }
    return candidate;
}

// The copy shares the ranker pointer but gets no node, so its listPosition stays null.
QelEnergyRankerCandidate*
QelEnergyRankerCandidateConstructCopy(QelEnergyRankerCandidate* candidate,
                                      const QelEnergyRankerCandidate* other)
{
    if (!QelEnergyRankerCandidateConstruct(candidate, other->ranker, other->allocator))
        return nullptr;
    if (!QelStringAssign(&candidate->name, &other->name))
    {
        QelEnergyRankerCandidateDestruct(candidate);
        return nullptr;
    }
    candidate->weightedEnergy.store(other->weightedEnergy.load(kRelaxed), kRelaxed);
    candidate->energy = other->energy;
    candidate->energyUpdateTime = other->energyUpdateTime;
    candidate->rank.store(other->rank.load(kRelaxed), kRelaxed);
    return candidate;
}

QelEnergyRankerCandidate* QelEnergyRankerCandidateAssign(QelEnergyRankerCandidate* candidate,
                                                         const QelEnergyRankerCandidate* other)
{
    if (candidate == other)
        return candidate;
    QelMutexLocker lock(&candidate->mutex);
    // Must run while the ranker field still names the old ranker, or the node would be left behind
    // in that list.
    Leave(candidate);
    if (!QelStringAssign(&candidate->name, &other->name))
        return nullptr;
    candidate->allocator = other->allocator;
    candidate->ranker = other->ranker;
    candidate->weightedEnergy.store(other->weightedEnergy.load(kRelaxed), kRelaxed);
    candidate->energy = other->energy;
    candidate->energyUpdateTime = other->energyUpdateTime;
    candidate->rank.store(other->rank.load(kRelaxed), kRelaxed);
    return candidate;
}

void QelEnergyRankerCandidateDestruct(QelEnergyRankerCandidate* candidate)
{
    // Locked by hand because the mutex is destroyed in this function: a scoped locker would unlock
    // it after its destruction.
    QelMutexLock(&candidate->mutex);
    Leave(candidate);
    QelMutexUnlock(&candidate->mutex);
    QelStringDestruct(&candidate->name);
    QelMutexDestruct(&candidate->mutex);
}

bool QelEnergyRankerCandidateSetName(QelEnergyRankerCandidate* candidate, const char* text)
{
    QelMutexLocker lock(&candidate->mutex);
    return QelStringAssignCStr(&candidate->name, text) != nullptr;
}

// Leaving the old list moves up the candidates below. The new ranker gives no rank until the next
// Update, and null just detaches.
bool QelEnergyRankerCandidateSetRanker(QelEnergyRankerCandidate* candidate, QelEnergyRanker* ranker)
{
    QelMutexLocker lock(&candidate->mutex);
    Leave(candidate);
    candidate->ranker = ranker;
    candidate->rank.store(-1, kRelaxed);
    return true;
}

bool QelEnergyRankerCandidateRemoveRanker(QelEnergyRankerCandidate* candidate)
{
    QelMutexLocker lock(&candidate->mutex);
    candidate->ranker = nullptr;
    candidate->listPosition = nullptr;
    candidate->rank.store(-1, kRelaxed);
    return true;
}

// Keeps nine tenths of the old value and adds a tenth of the new power: from 1000, an energy of
// -36 gives 900 + 100000 = 100900. Takes no lock itself; Update calls it with the candidate's lock
// held.
void QelEnergyRankerCandidateSetEnergy(QelEnergyRankerCandidate* candidate, int8_t energy)
{
    candidate->energy = energy;
    const uint64_t old = candidate->weightedEnergy.load(kRelaxed);
    candidate->weightedEnergy.store(old / 10 * 9 + LinearPower(energy) / 10, kRelaxed);
    // Rerank measures the age of other entries against this time, so it has to be fresh before
    // ranking starts.
    candidate->energyUpdateTime = QelTimeGetCurrentMonotonicTime();
}

// The energy is stored even without a ranker, and *rankChanged is then false.
bool QelEnergyRankerCandidateUpdate(QelEnergyRankerCandidate* candidate, int8_t energy,
                                    bool /*speechDetected*/, bool* rankChanged)
{
    QelMutexLocker lock(&candidate->mutex);
    *rankChanged = false;
    QelEnergyRankerCandidateSetEnergy(candidate, energy);
    QelEnergyRanker* ranker = candidate->ranker;
    if (ranker)
    {
        const int32_t before = candidate->rank.load(kRelaxed);
        // Rank 1 has nobody left to pass. A candidate below the minimum does not climb, but if it
        // is already ranked it keeps its place until others push it down.
        if (candidate->weightedEnergy.load(kRelaxed) >= kMinimumRankedEnergy && before != 1)
        {
            QelMutexLocker rankerLock(&ranker->mutex);
            Rerank(ranker, candidate);
        }
        const int32_t after = candidate->rank.load(kRelaxed);
        // The removal flag is consumed only if the rank did not move in this call; otherwise it
        // stays set for a later one.
        if (after != before)
        {
            *rankChanged = true;
            QEL_LOG_INFO(g_qelEnergyRankerLog,
                         "Updating candidate %s in ranker %p from rank %d to %d with energy "
                         "%llu(liear average) %d(dBFS) ",
                         NameOf(candidate), static_cast<void*>(ranker), int(before), int(after),
                         static_cast<unsigned long long>(candidate->weightedEnergy.load(kRelaxed)),
                         int(energy));
        }
        else if (candidate->rankChangedDueToRemove.exchange(false, kRelaxed))
        {
            *rankChanged = true;
            QEL_LOG_INFO(g_qelEnergyRankerLog,
                         "Updating candidate %s in ranker %p and rank %d due to removal of a "
                         "higher ranked candidate ",
                         NameOf(candidate), static_cast<void*>(ranker), int(after));
        }
    }
    QEL_LOG_DEBUG(
        g_qelEnergyRankerLog,
        "Updating energy for candidate %s in ranker %p rank %d with energy "
        "%llu(liear average) %d(dBFS) ",
        NameOf(candidate), static_cast<void*>(ranker), int(candidate->rank.load(kRelaxed)),
        static_cast<unsigned long long>(candidate->weightedEnergy.load(kRelaxed)), int(energy));
    return true;
}

// Needs no lock; -1 means unranked.
int32_t QelEnergyRankerCandidateGetRank(const QelEnergyRankerCandidate* candidate)
{
    return candidate->rank.load(kRelaxed);
}

// Overwrites the number only, without moving the candidate in the list.
void QelEnergyRankerCandidateSetRank(QelEnergyRankerCandidate* candidate, int32_t rank)
{
    candidate->rank.store(rank, kRelaxed);
}

// The last value passed in, not the smoothed one.
int8_t QelEnergyRankerCandidateGetEnergy(const QelEnergyRankerCandidate* candidate)
{
    return candidate->energy;
}

QelTime QelEnergyRankerCandidateGetEnergyUpdateTime(const QelEnergyRankerCandidate* candidate)
{
    return candidate->energyUpdateTime;
}

// May read 0 for a candidate that was found stale by another one's update.
uint64_t QelEnergyRankerCandidateGetWeightedEnergy(const QelEnergyRankerCandidate* candidate)
{
    return candidate->weightedEnergy.load(kRelaxed);
}

// Does not rerank; the new value counts from the next comparison in Rerank.
void QelEnergyRankerCandidateSetWeightedEnergy(QelEnergyRankerCandidate* candidate,
                                               uint64_t weightedEnergy)
{
    candidate->weightedEnergy.store(weightedEnergy, kRelaxed);
}

// Setting it makes the next Update with a ranker and an unchanged rank report a change once.
void QelEnergyRankerCandidateSetRankChagnedDueToRemove(QelEnergyRankerCandidate* candidate,
                                                       bool changed)
{
    candidate->rankChangedDueToRemove.store(changed, kRelaxed);
}
