#pragma once
// What the renderer's own files share: names for log lines and walks over
// the sources of remote participants.
#include "SDK/Qel/Client/QelLocalParticipant.h"
#include "SDK/Qel/Client/QelRemoteParticipant.h"

struct QelAppRenderer;

// The renderer a participant's event reaches, held while the event runs:
// detaching the renderer waits for it, so that the renderer may go at once.
class QelAppRendererUse
{
  public:
    explicit QelAppRendererUse(QelLocalParticipant* lp)
        : m_use(lp, QelLocalParticipantUseAppRenderer_)
    {
    }
    QelAppRenderer* Get() const { return static_cast<QelAppRenderer*>(m_use.Get()); }

  private:
    QelLocalParticipantAppUse m_use;
};

inline const char* QelAppParticipantName_(const QelRemoteParticipant* p)
{
    const char* name = p && p->impl ? QelRemoteParticipantGetName(p) : nullptr;
    return name ? name : "";
}

inline const char* QelAppSourceName_(const QelRemoteSource* source)
{
    const QelSource* properties = QelRemoteSourceGetProperties(source);
    const char* name = properties ? QelStringGetCStr(&properties->name) : nullptr;
    return name ? name : "";
}

// The name of the source's participant.
inline const char* QelAppSourceOwnerName_(const QelRemoteSource* source)
{
    const QelRemoteParticipant p = QelRemoteSourceGetParticipant(source);
    return QelAppParticipantName_(&p);
}

// f(source) for the participant's sources in order, until it returns false.
template <typename F> void QelAppForEachSourceOf_(const QelRemoteParticipant* p, F f)
{
    QelVector_QelRemoteSource sources;
    QelVector_QelRemoteSourceConstructDefault(&sources, QelMallocAllocatorGet());
    QelRemoteParticipantGetSources(p, &sources);
    for (QelRemoteSource* s = sources.begin; s != sources.end; ++s)
        if (!f(s))
            break;
    QelVector_QelRemoteSourceDestruct(&sources);
}

// f(participant, source) for every source of the type of every remote
// participant of the local participant (nothing without one).
template <typename F> void QelAppForEachRemoteSource_(QelLocalParticipant* lp, uint32_t type, F f)
{
    if (!lp)
        return;
    QelVector_QelRemoteParticipant participants;
    QelVector_QelRemoteParticipantConstructDefault(&participants, QelMallocAllocatorGet());
    QelLocalParticipantGetRemoteParticipants(lp, &participants);
    for (QelRemoteParticipant* p = participants.begin; p != participants.end; ++p)
        QelAppForEachSourceOf_(p,
                               [&](QelRemoteSource* s)
                               {
                                   if (uint32_t(QelRemoteSourceGetType(s)) == type)
                                       f(p, s);
                                   return true;
                               });
    QelVector_QelRemoteParticipantDestruct(&participants);
}
