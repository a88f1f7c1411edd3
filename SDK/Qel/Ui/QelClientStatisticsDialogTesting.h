#pragma once
// What the statistics window shows, as read from the participant in one
// refresh; tests script it in place of a participant.
#include "QelClientStatisticsDialog.h"
#include "SDK/Qel/Client/QelClientReceiver.h"
#include "SDK/Qel/Client/QelClientSender.h"

#include <string>
#include <vector>

struct QelDialogWindow;

struct QelClientStatisticsMediaInfo
{
    bool known;
    std::string encoding;
    uint32_t clockRate;
    uint32_t channels;
};

struct QelClientStatisticsLocalEntry
{
    int32_t type;
    std::string name; // empty: none
    bool hasStats;
    QelClientSendStats stats;
    QelClientStatisticsMediaInfo media;
};

struct QelClientStatisticsRemoteEntry
{
    int32_t type;
    std::string name;
    QelClientReceiveStats stats;
    QelClientStatisticsMediaInfo media;
};

struct QelClientStatisticsParticipantEntry
{
    std::string name; // empty: none
    std::vector<QelClientStatisticsRemoteEntry> sources;
};

struct QelClientStatisticsSnapshot
{
    uint32_t availableSend; // all ones: no estimate
    bool autoReceive;
    uint32_t availableReceive;
    uint32_t sendBitRate[5]; // by media kind
    uint32_t receiveBitRate[5];
    std::vector<QelClientStatisticsLocalEntry> local;
    std::vector<QelClientStatisticsParticipantEntry> remote; // as the participant lists them
};

// Replaces the participant as what a refresh reads (NULL: the participant
// again).
typedef void (*QelClientStatisticsCollectFn)(QelClientStatisticsDialog* dialog,
                                             QelClientStatisticsSnapshot* out);
void QelClientStatisticsDialogSetCollectorForTesting(QelClientStatisticsCollectFn collect);
// One refresh now, as the timer does it.
void QelClientStatisticsDialogRefreshForTesting(QelClientStatisticsDialog* dialog);
QelDialogWindow* QelClientStatisticsDialogGetWindowForTesting(QelClientStatisticsDialog* dialog);
