#pragma once
// What one side of a session offers or answers: the media sources it
// announces, its media connections, the application-data ids it accepts, the
// bandwidth it is prepared to receive and a few flags. Each of the three
// lists is either present (possibly empty) or absent.
#include <cstdint>

#include "QelConnection.h"
#include "QelSource.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Utils/QelStringVector.h"

struct QelSessionCapabilities
{
    QelVector_QelSource sources;
    bool sourcesPresent;
    QelVector_QelConnection connections;
    bool connectionsPresent;
    QelVector_QelString extensions; // generic data ids this side accepts
    bool extensionsPresent;
    int32_t bandwidth;    // what this side is prepared to receive
    int64_t maxSources;   // -1 when not stated
    bool focus;           // this side is the conference focus
    bool sourceSelection; // this side selects remote sources itself
};

// Everything absent and empty, bandwidth 0, max sources -1, both flags false.
QelSessionCapabilities* QelSessionCapabilitiesConstructDefault(QelSessionCapabilities* caps,
                                                               QelAllocator* allocator);
// Each given vector is copied and present (even when empty), each NULL one
// absent; extensions absent, max sources 0, source selection false.
QelSessionCapabilities* QelSessionCapabilitiesConstruct(QelSessionCapabilities* caps,
                                                        const QelVector_QelSource* sources,
                                                        const QelVector_QelConnection* connections,
                                                        int32_t bandwidth, bool focus,
                                                        QelAllocator* allocator);
QelSessionCapabilities* QelSessionCapabilitiesConstructCopy(QelSessionCapabilities* caps,
                                                            const QelSessionCapabilities* other);
QelSessionCapabilities* QelSessionCapabilitiesAssign(QelSessionCapabilities* caps,
                                                     const QelSessionCapabilities* other);
void QelSessionCapabilitiesDestruct(QelSessionCapabilities* caps);
// Everything but focus; sources compare by id only.
bool QelSessionCapabilitiesEqual(const QelSessionCapabilities* a, const QelSessionCapabilities* b);

// NULL while absent.
const QelVector_QelSource* QelSessionCapabilitiesGetSources(const QelSessionCapabilities* caps);
const QelVector_QelConnection*
QelSessionCapabilitiesGetConnections(const QelSessionCapabilities* caps);
const QelVector_QelString* QelSessionCapabilitiesGetExtensions(const QelSessionCapabilities* caps);
// NULL empties the sources and makes them absent; otherwise they are assigned
// and present only when not empty.
bool QelSessionCapabilitiesSetSources(QelSessionCapabilities* caps,
                                      const QelVector_QelSource* sources);
// Assigned and present, also when empty.
bool QelSessionCapabilitiesSetExtensions(QelSessionCapabilities* caps,
                                         const QelVector_QelString* extensions);

int32_t QelSessionCapabilitiesGetBandwidth(const QelSessionCapabilities* caps);
void QelSessionCapabilitiesSetBandwidth(QelSessionCapabilities* caps, int32_t bandwidth);
bool QelSessionCapabilitiesGetFocus(const QelSessionCapabilities* caps);
void QelSessionCapabilitiesSetFocus(QelSessionCapabilities* caps, bool focus);
int64_t QelSessionCapabilitiesGetMaxSources(const QelSessionCapabilities* caps);
void QelSessionCapabilitiesSetMaxSources(QelSessionCapabilities* caps, int64_t maxSources);
bool QelSessionCapabilitiesGetSourceSelection(const QelSessionCapabilities* caps);
void QelSessionCapabilitiesSetSourceSelection(QelSessionCapabilities* caps, bool sourceSelection);
