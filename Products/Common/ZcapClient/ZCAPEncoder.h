/*
 * Turns plain values into complete ZCAP20 messages, and amends messages that are already built.
 * Requests leave their builder with RequestID 0, so ZCAPEncoderSetRequestId has to follow before
 * the ID means anything; ZCAPEncoderSetIndicationId does the same for an indication. A response
 * takes its ID when it is built, and ZCAPEncoderSetBindUserChallengeResponse can then add the
 * bind-user body to it. These three setters return false when the message is not of the kind they
 * change.
 */
#pragma once
// Builders of the Zcap messages the client sends. Each fills caller-provided
// message storage and returns it, or NULL after logging at ERROR; nothing
// of a failed build stays allocated.
#include <cstdint>

#include "ZCAP20.h"

ZCAP20Message* ZCAPEncoderResponseConstruct(ZCAP20Message* message, uint32_t requestId,
                                            int32_t code, const char* reasonText,
                                            QelAllocator* allocator);
bool ZCAPEncoderSetBindUserChallengeResponse(ZCAP20Message* message, const char* challengeResponse,
                                             QelAllocator* allocator);
ZCAP20Message* ZCAPEncoderPublishCapabilitiesRequestConstruct(ZCAP20Message* message,
                                                              const char* cameraIdentifier,
                                                              QelAllocator* allocator);
ZCAP20Message* ZCAPEncoderEventSubscribeRequestConstruct(ZCAP20Message* message, int32_t notifyType,
                                                         bool subscribe, QelAllocator* allocator);
ZCAP20Message* ZCAPEncoderRemoteControlIndicationConstruct(
    ZCAP20Message* message, const char* sourceUri, const char* destinationUri,
    int32_t cameraControl, const char* commandId, const char* commandData, QelAllocator* allocator);
ZCAP20Message* ZCAPEncoderExtensionMessageConstruct(ZCAP20Message* message, const char* text,
                                                    QelAllocator* allocator);
bool ZCAPEncoderSetRequestId(ZCAP20Message* message, uint32_t id);
bool ZCAPEncoderSetIndicationId(ZCAP20Message* message, uint32_t id);
