#pragma once
// The system's own RTP header-extension elements. The media connection
// negotiates them by URI, appends them to outgoing bodies and installs their
// Parse functions as callbacks of its extension-header parser; a parse
// stores the element's record in the packet's QelMediaPayload (the target):
//   TFRC              7 octets: RTT (24 bits), send timestamp (32 bits),
//                     big-endian; "#TFR" holds a QelTfrcExtensionHeader
//   energy            1 octet: bit 7 speech detected, bits 6-0 the magnitude
//                     of the level; "#ENG" holds {magnitude, speech 0/1}
//   session sequence  3 octets: a 24-bit counter over all packets of the
//                     media connection; "#SSQ" holds it as a uint32_t
#include <cstdint>

#include "QelOwnIdentity.h"
#include "QelRtpExtensionHeader.h"

#define QEL_OWN_EXTENSION_URI_BASE "http://" QEL_OWN_EXTENSION_URI_HOST "/022009/extheaders.htm"

// ---------------------------------------------------------------- TFRC
struct QelTfrcExtensionHeader
{
    uint32_t rtt; // 24 bits used
    uint32_t sendTimestamp;
};

// NULL when rtt exceeds 0xFFFFFF.
QelTfrcExtensionHeader* QelTfrcExtensionHeaderConstruct(QelTfrcExtensionHeader* tfrc, uint32_t rtt,
                                                        uint32_t sendTimestamp);
QelTfrcExtensionHeader* QelTfrcExtensionHeaderConstructDefault(QelTfrcExtensionHeader* tfrc);
QelTfrcExtensionHeader* QelTfrcExtensionHeaderConstructCopy(QelTfrcExtensionHeader* tfrc,
                                                            const QelTfrcExtensionHeader* other);
void QelTfrcExtensionHeaderDestruct(QelTfrcExtensionHeader* tfrc);
uint32_t QelTfrcExtensionHeaderGetRtt(const QelTfrcExtensionHeader* tfrc);
// False (and unchanged) above 0xFFFFFF.
bool QelTfrcExtensionHeaderSetRtt(QelTfrcExtensionHeader* tfrc, uint32_t rtt);
uint32_t QelTfrcExtensionHeaderGetSendTimestamp(const QelTfrcExtensionHeader* tfrc);
bool QelTfrcExtensionHeaderSetSendTimestamp(QelTfrcExtensionHeader* tfrc, uint32_t sendTimestamp);
QelSizeT QelTfrcExtensionHeaderGetBufLen();
const char* QelTfrcExtensionHeaderGetUri();
bool QelTfrcExtensionHeaderAppendToRtpExtensionHeader(const QelTfrcExtensionHeader* tfrc,
                                                      QelRtpExtensionHeader* body, unsigned id);
// A parser callback; target is the packet's QelMediaPayload.
bool QelTfrcExtensionHeaderParse(QelRtpExtensionHeaderParser* parser,
                                 const QelDataBuffer* elementData, void* target, void* userData);

// ---------------------------------------------------------------- energy
// The level is 0 (loudest) or below; the element carries its magnitude in 7
// bits, so levels below -127 are sent as -127.
struct QelEnergyExtensionHeader
{
    uint8_t magnitude; // 0..127
    bool speechDetected;
};

// NULL when value is above 0.
QelEnergyExtensionHeader* QelEnergyExtensionHeaderConstruct(QelEnergyExtensionHeader* energy,
                                                            int8_t value, bool speechDetected);
// Magnitude 127, no speech.
QelEnergyExtensionHeader*
QelEnergyExtensionHeaderConstructDefault(QelEnergyExtensionHeader* energy);
QelEnergyExtensionHeader*
QelEnergyExtensionHeaderConstructCopy(QelEnergyExtensionHeader* energy,
                                      const QelEnergyExtensionHeader* other);
void QelEnergyExtensionHeaderDestruct(QelEnergyExtensionHeader* energy);
// The negative of the magnitude.
int8_t QelEnergyExtensionHeaderGetEnergy(const QelEnergyExtensionHeader* energy);
// False (and unchanged) above 0.
bool QelEnergyExtensionHeaderSetEnergy(QelEnergyExtensionHeader* energy, int8_t value);
bool QelEnergyExtensionHeaderGetSpeechDetected(const QelEnergyExtensionHeader* energy);
bool QelEnergyExtensionHeaderSetSpeechDetected(QelEnergyExtensionHeader* energy,
                                               bool speechDetected);
QelSizeT QelEnergyExtensionHeaderGetBufLen();
const char* QelEnergyExtensionHeaderGetUri();
bool QelEnergyExtensionHeaderAppendToRtpExtensionHeader(const QelEnergyExtensionHeader* energy,
                                                        QelRtpExtensionHeader* body, unsigned id);
bool QelEnergyExtensionHeaderParse(QelRtpExtensionHeaderParser* parser,
                                   const QelDataBuffer* elementData, void* target, void* userData);

// ---------------------------------------------------------------- session sequence
struct QelSessionSequenceExtensionHeader
{
    uint32_t sequenceNumber; // 24 bits used
};

// NULL unless value is below 0x1000000.
QelSessionSequenceExtensionHeader*
QelSessionSequenceExtensionHeaderConstruct(QelSessionSequenceExtensionHeader* sequence,
                                           uint32_t value);
QelSessionSequenceExtensionHeader*
QelSessionSequenceExtensionHeaderConstructDefault(QelSessionSequenceExtensionHeader* sequence);
QelSessionSequenceExtensionHeader*
QelSessionSequenceExtensionHeaderConstructCopy(QelSessionSequenceExtensionHeader* sequence,
                                               const QelSessionSequenceExtensionHeader* other);
void QelSessionSequenceExtensionHeaderDestruct(QelSessionSequenceExtensionHeader* sequence);
uint32_t QelSessionSequenceExtensionHeaderGetSequenceNumber(
    const QelSessionSequenceExtensionHeader* sequence);
// False (and unchanged) above 0xFFFFFF.
bool QelSessionSequenceExtensionHeaderSetSequenceNumber(QelSessionSequenceExtensionHeader* sequence,
                                                        uint32_t value);
QelSizeT QelSessionSequenceExtensionHeaderGetBufLen();
const char* QelSessionSequenceExtensionHeaderGetUri();
bool QelSessionSequenceExtensionHeaderAppendToRtpExtensionHeader(
    const QelSessionSequenceExtensionHeader* sequence, QelRtpExtensionHeader* body, unsigned id);
bool QelSessionSequenceExtensionHeaderParse(QelRtpExtensionHeaderParser* parser,
                                            const QelDataBuffer* elementData, void* target,
                                            void* userData);
