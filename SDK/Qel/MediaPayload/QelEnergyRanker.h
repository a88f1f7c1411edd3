#pragma once
// Ranks audio sources by their recent energy: rank 1 is the loudest, up to
// a maximum rank (3 by default). Ranking is sticky: a candidate overtakes
// another only with at least one and a half times its smoothed energy, the
// loudest is never re-ranked by its own updates, and a candidate silent for
// more than two seconds loses its smoothed energy when it is overtaken.
//
// Threads: each candidate and the ranker have a recursive mutex; the lock
// order is the candidate, then the ranker. While holding only the ranker's
// lock the ranker writes other candidates' rank, smoothed energy and removal
// flag, so those fields are atomics (relaxed: they are hints, read without
// any ordering with other data).
#include <atomic>
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Os/QelMutex.h"
#include "SDK/Qel/Os/QelTime.h"
#include "SDK/Qel/Utils/QelString.h"

struct QelEnergyRanker;
struct QelEnergyRankerNode;

struct QelEnergyRankerCandidate
{
    QelAllocator* allocator;
    QelEnergyRanker* ranker;
    std::atomic<int32_t> rank; // 1 loudest; -1 not ranked
    std::atomic<bool> rankChangedDueToRemove;
    std::atomic<uint64_t> weightedEnergy;
    int8_t energy; // dBFS
    QelTime energyUpdateTime;
    QelEnergyRankerNode* listPosition; // set exactly while ranked
    QelString name;
    QelMutex mutex;
};

struct QelEnergyRanker
{
    QelMutex mutex;
    QelAllocator* allocator;
    // From the highest rank number towards rank 1: head is the least loud.
    QelEnergyRankerNode* head;
    QelEnergyRankerNode* tail;
    QelAllocator* nodeAllocator;
    uint32_t maxRank;
};

QelEnergyRanker* QelEnergyRankerConstruct(QelEnergyRanker* ranker, QelAllocator* allocator);
QelEnergyRanker* QelEnergyRankerConstructCopy(QelEnergyRanker* ranker,
                                              const QelEnergyRanker* other);
QelEnergyRanker* QelEnergyRankerAssign(QelEnergyRanker* ranker, const QelEnergyRanker* other);
void QelEnergyRankerDestruct(QelEnergyRanker* ranker);
void QelEnergyRankerSetMaxRank(QelEnergyRanker* ranker, uint32_t maxRank);
uint32_t QelEnergyRankerGetMaxRank(const QelEnergyRanker* ranker);
// Candidates ranked below a listed candidate move up one rank (and report it
// at their next update); the candidate leaves the list, its rank field is
// left to the caller.
void QelEnergyRankerRemoveCandidate(QelEnergyRanker* ranker, QelEnergyRankerCandidate* candidate);

QelEnergyRankerCandidate* QelEnergyRankerCandidateConstruct(QelEnergyRankerCandidate* candidate,
                                                            QelEnergyRanker* ranker,
                                                            QelAllocator* allocator);
QelEnergyRankerCandidate*
QelEnergyRankerCandidateConstructCopy(QelEnergyRankerCandidate* candidate,
                                      const QelEnergyRankerCandidate* other);
QelEnergyRankerCandidate* QelEnergyRankerCandidateAssign(QelEnergyRankerCandidate* candidate,
                                                         const QelEnergyRankerCandidate* other);
void QelEnergyRankerCandidateDestruct(QelEnergyRankerCandidate* candidate);
bool QelEnergyRankerCandidateSetName(QelEnergyRankerCandidate* candidate, const char* text);
bool QelEnergyRankerCandidateSetRanker(QelEnergyRankerCandidate* candidate,
                                       QelEnergyRanker* ranker);
// Forgets the ranker without touching it (the ranker is going away).
bool QelEnergyRankerCandidateRemoveRanker(QelEnergyRankerCandidate* candidate);
// Feeds one energy value (dBFS); rankChanged tells whether the rank moved.
// speechDetected does not take part in the ranking.
bool QelEnergyRankerCandidateUpdate(QelEnergyRankerCandidate* candidate, int8_t energy,
                                    bool speechDetected, bool* rankChanged);
// The smoothing step alone: no lock, no ranking.
void QelEnergyRankerCandidateSetEnergy(QelEnergyRankerCandidate* candidate, int8_t energy);

int32_t QelEnergyRankerCandidateGetRank(const QelEnergyRankerCandidate* candidate);
void QelEnergyRankerCandidateSetRank(QelEnergyRankerCandidate* candidate, int32_t rank);
int8_t QelEnergyRankerCandidateGetEnergy(const QelEnergyRankerCandidate* candidate);
QelTime QelEnergyRankerCandidateGetEnergyUpdateTime(const QelEnergyRankerCandidate* candidate);
uint64_t QelEnergyRankerCandidateGetWeightedEnergy(const QelEnergyRankerCandidate* candidate);
void QelEnergyRankerCandidateSetWeightedEnergy(QelEnergyRankerCandidate* candidate,
                                               uint64_t weightedEnergy);
void QelEnergyRankerCandidateSetRankChagnedDueToRemove(QelEnergyRankerCandidate* candidate,
                                                       bool changed);
