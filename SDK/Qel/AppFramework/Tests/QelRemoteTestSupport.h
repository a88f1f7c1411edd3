/*
 * Construction passes a one-record source list to the participant, then copies the remote source
 * made from it into a handle, so tests can reach both objects directly. Destruction has to follow
 * a fixed order, because participant and source refer to each other.
 */
#pragma once
// A remote participant with one remote source of a type, built as the
// media session builds them (no call behind them).
#include <string>

#include "SDK/Qel/Client/QelRemoteParticipant.h"

namespace qeltest
{

struct Remote
{
    Remote(const char* name, QelSourceType type)
    {
        QelAllocator* a = QelMallocAllocatorGet();
        QelUri uri;
        QelUriConstructCStr(&uri, (std::string("ravu:") + name + "@example.com").c_str(), a);
        QelVector_QelSource sources;
        QelVector_QelSourceConstructDefault(&sources, a);
        QelSource record;
        QelSourceConstruct(&record, type, 1, a);
        QelVector_QelSourcePushBack(&sources, &record);
        // The vector holds its own copy of the record, so the local one can go before the
        // participant is built.
        QelSourceDestruct(&record);
        QelRemoteParticipantConstruct(&participant, name, &uri, &sources, nullptr, nullptr, a);
        QelVector_QelSourceDestruct(&sources);
        QelUriDestruct(&uri);
        QelVector_QelRemoteSource all;
        QelVector_QelRemoteSourceConstructDefault(&all, a);
        QelRemoteParticipantGetSources(&participant, &all);
        // This handle has its own reference and stays valid after `all` is destructed.
        QelRemoteSourceConstructCopy(&source, all.begin);
        QelVector_QelRemoteSourceDestruct(&all);
    }
    ~Remote()
    {
        QelRemoteSourceDestruct(&source);
        QelVector_QelRemoteSource sources;
        QelVector_QelRemoteSourceConstructDefault(&sources, QelMallocAllocatorGet());
        // Breaks the participant's cycle with its sources.
        QelRemoteParticipantClearSources_(&participant, &sources);
        QelVector_QelRemoteSourceDestruct(&sources);
        QelRemoteParticipantDestruct(&participant);
    }
    // A copied struct would release the same references twice.
    Remote(const Remote&) = delete;
    Remote& operator=(const Remote&) = delete;

    QelRemoteParticipant participant;
    QelRemoteSource source;
};

} // namespace qeltest
