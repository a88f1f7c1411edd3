// Stand-in for the second half of the sender's packet path until it lands:
// raises the session's send-packet notification and puts the packet on the
// media type's connection directly (no shaping, no caching, no statistics).
#include "QelClientMediaSession.h"
#include "QelClientSenderFeedback.h"

uint32_t QelClientSenderSend(QelClientSender* sender, const QelRtpHeader* header,
                             const QelDataBuffer* extension, const QelDataBuffer* payload,
                             QelList_QelSharedPtr_QelUlpFecPacket* fecPackets, QelTime elapsedTime,
                             bool cache, bool isIntra, bool intraStart, uint32_t,
                             uint32_t dropCategory, uint16_t, bool)
{
    QelClientMediaSession* session = sender->session;
    if (session == NULL)
        return 0;
    const uint32_t type = static_cast<uint32_t>(sender->source.type);
    if (session->sendPacket != NULL && QelCallerGuardEnterCallback(&session->callerGuard))
    {
        session->sendPacket(session, type, header, extension, payload, elapsedTime, cache, isIntra,
                            intraStart, dropCategory);
        QelCallerGuardLeaveCallback(&session->callerGuard);
    }
    QelMediaConnection* mc = QelClientMediaSessionFindMediaConnection(session, type);
    return mc != NULL ? QelMediaConnectionSendRtp(mc, header, extension, payload, QEL_TIME_INFINITE,
                                                  -1, NULL, fecPackets)
                      : 0;
}
