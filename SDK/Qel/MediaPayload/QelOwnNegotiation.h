#pragma once
// What this side offers and answers of its own header extensions and RTCP
// feedback messages, and which bandwidth feedback the peer asked for.
#include <cstdint>

#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Signaling/QelConnection.h"

// Appends the own header extensions for the source type (TFRC 6, session
// sequence 7, and energy 8 for audio), sendrecv. False when one cannot be
// built; those appended stay.
bool QelConnectionLevelZeltoExtensionHeadersGet(QelSourceType sourceType,
                                                QelVector_QelExtensionHeader* headers);
// A connection marked to use extension headers gets the own list in place of
// its own; others are left alone. False on an allocation failure (the
// connection is then unchanged).
bool QelConnectionAddZeltoExtensionHeaders(QelConnection* connection, QelAllocator* allocator);
// AVPF: appends "abafb" and "albr", each with the "app" parameter; other
// profiles nothing. A message that cannot be built is left out.
bool QelConnectionLevelZeltoFeedbackMessagesGet(int32_t profile,
                                                QelVector_QelFeedbackMessage* messages);
// The H.264 names: appends "nack" and "ccm fir".
bool QelMediaLevelZeltoFeedbackMessagesGet(const char* encodingName,
                                           QelVector_QelFeedbackMessage* messages);
// AVPF only: the connection-level own messages, and "nack" and "ccm fir" on
// each H.264 format of a video connection.
bool QelConnectionAddZeltoFeedbackMessages(QelConnection* connection, QelAllocator* allocator);

// Answer side: keep of the remote's header extensions the own ones (with the
// remote's IDs, one-way directions mirrored).
bool QelConnectionBuildZeltoExtensionHeadersFromRemote_(QelConnection* local,
                                                        const QelConnection* remote);
// Answer side: per format both sides have, the remote's messages this side
// offers; at connection level the remote's own messages.
bool QelConnectionBuildZeltoFeedbackMessagesFromRemote_(QelConnection* local,
                                                        const QelConnection* remote);
// The first entry of the list equal to media (name, clock rate, channels).
QelMedia* FindCorrespondingMediaInList_(QelVector_QelMedia* list, const QelMedia* media);

// 1 ("abafb") or 2 ("albr"), whichever the connection lists first; 1 when
// neither or no list.
int32_t QelConnectionGetAbaFeedbackType(const QelConnection* connection);
