#pragma once
// The two-way mapping between the signalling model (session capabilities,
// connections, components, SRTP keys, media, feedback messages, header
// extensions, sources, properties) and the capability description peers
// exchange. Each function builds its result in place with the allocator it
// is given; nothing is shared between input and output.
//
// Model to description leaves out any item that cannot be built and goes on;
// it fails only when the top-level record cannot be made. Description to
// model is all-or-nothing for connections and sources: an unknown connection,
// source or component type, an SRTP key that is not base64, or a record that
// cannot be made fails the whole translation. Addresses are the exception: an
// address that does not translate is dropped on its own.
//
// Construct functions return their first argument, or NULL on failure (with
// nothing left to destruct).
#include <cstdint>

#include "QelVuzu.h"
#include "SDK/Qel/Os/QelAllocator.h"
#include "SDK/Qel/Signaling/QelConnection.h"
#include "SDK/Qel/Signaling/QelMedia.h"
#include "SDK/Qel/Signaling/QelSessionCapabilities.h"
#include "SDK/Qel/Signaling/QelSource.h"
#include "SDK/Qel/Transport/QelTransportAddress.h"
#include "SDK/Qel/Transport/QelTransportManager.h"

// Whole descriptions. Receive sources, supports and unparsed content are not
// part of the translation; received capabilities select their sources
// themselves and state no maximum of sources.
QelVuzuCapabilities* QelVuzuCapabilitiesConstructFromGeneric(QelVuzuCapabilities* vuzu,
                                                             const QelSessionCapabilities* caps,
                                                             QelAllocator* allocator);
QelSessionCapabilities* QelSessionCapabilitiesConstructFromVuzu(QelSessionCapabilities* caps,
                                                                const QelVuzuCapabilities* vuzu,
                                                                QelTransportManager* transports,
                                                                QelAllocator* allocator);

// Connections. A received media whose payload type is 128 or more is left
// out of its connection (and logged); the connection itself survives.
QelVuzuConnection* QelVuzuConnectionConstructFromGeneric(QelVuzuConnection* vuzu,
                                                         const QelConnection* connection,
                                                         QelAllocator* allocator);
QelConnection* QelConnectionConstructFromVuzu(QelConnection* connection,
                                              const QelVuzuConnection* vuzu,
                                              QelTransportManager* transports,
                                              QelAllocator* allocator);

// Components: "RTP" is type 0, "RTCP/AVPF" type 1; any other text fails.
QelVuzuComponent* QelVuzuComponentConstructFromGeneric(QelVuzuComponent* vuzu,
                                                       const QelComponent* component,
                                                       QelAllocator* allocator);
QelComponent* QelComponentConstructFromVuzu(QelComponent* component, const QelVuzuComponent* vuzu,
                                            QelTransportManager* transports,
                                            QelAllocator* allocator);

// One candidate address each way; false (nothing constructed) when the
// address does not translate: its text is longer than 255 characters, its
// transport is missing or unknown, its value, related address, candidate
// type or connection mode cannot be read.
bool QelVuzuTranslateTransportAddress(QelVuzuAddress* vuzu, const QelTransportAddress* address,
                                      QelAllocator* allocator);
bool QelVuzuTranslateToTransportAddress(QelTransportAddress* address, const QelVuzuAddress* vuzu,
                                        QelTransportManager* transports, QelAllocator* allocator);

// SRTP cipher and authentication descriptions.
QelVuzuEncryption* QelVuzuEncryptionConstructFromGeneric(QelVuzuEncryption* vuzu,
                                                         const QelEncryptDescription* description,
                                                         QelAllocator* allocator);
QelEncryptDescription* QelEncryptDescriptionConstructFromVuzu(QelEncryptDescription* description,
                                                              const QelVuzuEncryption* vuzu,
                                                              QelAllocator* allocator);
QelVuzuAuthentication* QelVuzuAuthenticationConstructFromGeneric(
    QelVuzuAuthentication* vuzu, const QelAuthDescription* description, QelAllocator* allocator);
QelAuthDescription* QelAuthDescriptionConstructFromVuzu(QelAuthDescription* description,
                                                        const QelVuzuAuthentication* vuzu,
                                                        QelAllocator* allocator);

// SRTP master keys; salt and key travel as base64.
QelVuzuSrtp* QelVuzuSrtpConstructFromGeneric(QelVuzuSrtp* vuzu, const QelSrtp* srtp,
                                             QelAllocator* allocator);
QelSrtp* QelSrtpConstructFromVuzu(QelSrtp* srtp, const QelVuzuSrtp* vuzu, QelAllocator* allocator);
QelVuzuMasterKey* QelVuzuMasterKeyConstructFromGeneric(QelVuzuMasterKey* vuzu,
                                                       const QelMasterKey* key,
                                                       QelAllocator* allocator);
QelMasterKey* QelMasterKeyConstructFromVuzu(QelMasterKey* key, const QelVuzuMasterKey* vuzu,
                                            QelAllocator* allocator);

// Payload formats. The model's payload type must be below 128; a received one
// of 128 or more is refused (NULL).
QelVuzuMedia* QelVuzuMediaConstructFromGeneric(QelVuzuMedia* vuzu, const QelMedia* media,
                                               QelAllocator* allocator);
QelMedia* QelMediaConstructFromVuzu(QelMedia* media, const QelVuzuMedia* vuzu,
                                    QelAllocator* allocator);

QelVuzuFeedbackMessage* QelVuzuFeedbackMessageConstructFromGeneric(
    QelVuzuFeedbackMessage* vuzu, const QelFeedbackMessage* message, QelAllocator* allocator);
QelFeedbackMessage* QelFeedbackMessageConstructFromVuzu(QelFeedbackMessage* message,
                                                        const QelVuzuFeedbackMessage* vuzu,
                                                        QelAllocator* allocator);

// The model property takes the allocator of the description's name string.
QelVuzuProperty* QelVuzuPropertyConstructFromGeneric(QelVuzuProperty* vuzu,
                                                     const QelProperty* property,
                                                     QelAllocator* allocator);
QelProperty* QelPropertyConstructFromVuzu(QelProperty* property, const QelVuzuProperty* vuzu);

// Header extensions; a direction above 3 becomes 0 (sendrecv) either way.
QelVuzuRtpExtensionHeader* QelVuzuRtpExtensionHeaderConstructFromGeneric(
    QelVuzuRtpExtensionHeader* vuzu, const QelExtensionHeader* header, QelAllocator* allocator);
QelExtensionHeader* QelExtensionHeaderConstructFromVuzu(QelExtensionHeader* header,
                                                        const QelVuzuRtpExtensionHeader* vuzu,
                                                        QelAllocator* allocator);

QelVuzuSource* QelVuzuSourceConstructFromGeneric(QelVuzuSource* vuzu, const QelSource* source,
                                                 QelAllocator* allocator);
QelSource* QelSourceConstructFromVuzu(QelSource* source, const QelVuzuSource* vuzu,
                                      QelAllocator* allocator);

// Profiles: model 2 (AVPF) is "AVPF", every other value "AVP"; received,
// "AVPF" is 2 and everything else 1 (AVP).
QelVuzuProfile QelProfileToVuzu(int32_t profile);
int32_t QelProfileFromVuzu(QelVuzuProfile profile);
