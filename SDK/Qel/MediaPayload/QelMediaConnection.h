#pragma once
// The media connection binds a negotiated connection to an RTP session.
// What is settled here: the parser of the received header extensions, which
// knows the element IDs this side offered; the element IDs used when
// sending, taken from the peer's offer; and the local payload formats,
// renumbered against the peer's.
#include <cstdint>

#include "QelRtpExtensionHeader.h"
#include "SDK/Qel/Signaling/QelConnection.h"

// Kinds of the own header-extension elements (index into txExtensionIds).
enum
{
    QEL_OWN_EXTENSION_TFRC = 0,
    QEL_OWN_EXTENSION_SESSION_SEQUENCE = 1,
    QEL_OWN_EXTENSION_ENERGY = 2,
    QEL_OWN_EXTENSION_KINDS = 3,
};

// Element ID meaning "not sent".
#define QEL_OWN_EXTENSION_ID_NONE 15

struct QelMediaConnection
{
    QelRtpExtensionHeaderParser extensionHeaderParser;
    QelConnection localConnection;
    QelConnection* remoteConnection;                 // NULL before the first connect
    uint8_t txExtensionIds[QEL_OWN_EXTENSION_KINDS]; // 1..14, or 15: not sent
};

// The transmit ID of a kind; 15 for any other kind.
uint8_t QelMediaConnectionGetTxRtpExtension(const QelMediaConnection* mc, uint32_t kind);
// For kinds 0..2 and IDs 1..14; false (and nothing changes) otherwise.
bool QelMediaConnectionSetTxRtpExtension(QelMediaConnection* mc, uint32_t kind, uint32_t id);
bool QelMediaConnectionIsTxRtpExtensionSet(const QelMediaConnection* mc, uint32_t kind);
// Replaces the local formats and renumbers them; false when they cannot be
// stored.
bool QelMediaConnectionSetLocalReceiveMedia(QelMediaConnection* mc,
                                            const QelVector_QelMedia* media);
// Renumbers the local formats against the remote ones: the remote's numbers
// for the formats both sides know, a static or free dynamic number for the
// others, with bindings and retransmission associations following.
void QelMediaConnectionUpdateReceiveMedia_(QelMediaConnection* mc);

// Construction: installs the receive parser of every own element the local
// connection offers under the offered ID, all other slots empty. False when
// an own element carries an ID outside 1..14.
bool QelMediaConnectionBindOwnExtensionParsers_(QelMediaConnection* mc);
// Connect: the IDs the peer (an AVPF connection with header extensions)
// declared for the own elements become the transmit IDs. IDs outside 1..14
// are ignored, and a later connect never clears an ID.
void QelMediaConnectionChooseTxRtpExtensions_(QelMediaConnection* mc);
