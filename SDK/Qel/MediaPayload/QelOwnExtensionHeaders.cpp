/*
 * Translates three small records between their structs and the big-endian octets of RTP
 * header-extension elements. On the sending side a struct is built or set with range checks, then
 * an Append function packs it and adds it to the extension body under the caller's id. On the
 * receiving side a Parse function checks the element's exact length, unpacks it and passes the
 * record to Store, which files it in the packet's payload under a four-character key. Stored
 * records are in host byte order, not in wire form.
 */
#include "QelOwnExtensionHeaders.h"

#include "QelMediaPayload.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

// The largest value three octets can hold; the limit for the RTT and the session sequence number.
constexpr uint32_t kMax24 = 0xFFFFFF;

// Big-endian: 0x012345 becomes 01 23 45. Bits above the 24th are dropped silently, so callers
// either check the range first or write the top octet themselves.
void Put24(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

uint32_t Get24(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

// The element's data octets when there are exactly `length` of them.
const uint8_t* ElementData(const QelDataBuffer* elementData, QelSizeT length)
{
    // Longer elements are refused as well as shorter ones, so the Parse functions can index the
    // octets without further checks.
    if (QelDataBufferGetLength(elementData) != length)
        return NULL;
    return QelDataBufferGetDataConst(elementData);
}

// Stores a copy of the record in the payload under the key.
bool Store(void* target, const char* key, const void* record, QelSizeT size)
{
    QelMediaPayload* payload = static_cast<QelMediaPayload*>(target);
    if (payload == NULL)
        return false;
    const QelMediaFormatKey format = QelMediaFormatKeyFromCStr(key);
    QelMediaDescription description;
    if (QelMediaDescriptionConstructFromBuffer(&description, format, record, size,
                                               QelMediaPayloadGetAllocator(payload)) == NULL)
        return false;
    // An entry already present wins: if a packet carries the same element twice, the first record
    // stays and the second parse returns false.
    const bool inserted =
        QelMediaPayloadInsertMediaDescriptionByFormat(payload, format, &description);
    // Needed whether or not the insert succeeded. The payload's copy shares the storage through
    // its own reference, so the record outlives this local description.
    QelMediaDescriptionDestruct(&description);
    return inserted;
}

// A level of 0 or below as the 7-bit magnitude the element carries. The
// magnitude of -128 does not fit: it goes out as 127, the quietest level,
// where taking it modulo 128 would send 0, the loudest.
uint8_t Magnitude(int8_t value)
{
    const int magnitude = -static_cast<int>(value);
    return static_cast<uint8_t>(magnitude > 127 ? 127 : magnitude);
}

} // namespace

// ---------------------------------------------------------------- TFRC

QelTfrcExtensionHeader* QelTfrcExtensionHeaderConstruct(QelTfrcExtensionHeader* tfrc, uint32_t rtt,
                                                        uint32_t sendTimestamp)
{
    // Checked before any write, so a refused call leaves the struct as it was.
    if (rtt > kMax24)
        return NULL;
    tfrc->rtt = rtt;
    tfrc->sendTimestamp = sendTimestamp;
    return tfrc;
}

QelTfrcExtensionHeader* QelTfrcExtensionHeaderConstructDefault(QelTfrcExtensionHeader* tfrc)
{
    return QelTfrcExtensionHeaderConstruct(tfrc, 0, 0);
}

QelTfrcExtensionHeader* QelTfrcExtensionHeaderConstructCopy(QelTfrcExtensionHeader* tfrc,
                                                            const QelTfrcExtensionHeader* other)
{
    *tfrc = *other;
    return tfrc;
}

void QelTfrcExtensionHeaderDestruct(QelTfrcExtensionHeader*) {}

uint32_t QelTfrcExtensionHeaderGetRtt(const QelTfrcExtensionHeader* tfrc)
{
    return tfrc->rtt;
}

bool QelTfrcExtensionHeaderSetRtt(QelTfrcExtensionHeader* tfrc, uint32_t rtt)
{
    if (rtt > kMax24)
        return false;
    tfrc->rtt = rtt;
    return true;
}

uint32_t QelTfrcExtensionHeaderGetSendTimestamp(const QelTfrcExtensionHeader* tfrc)
{
    return tfrc->sendTimestamp;
}

// Cannot fail, unlike the RTT setter, because the element carries the full 32 bits.
bool QelTfrcExtensionHeaderSetSendTimestamp(QelTfrcExtensionHeader* tfrc, uint32_t sendTimestamp)
{
    tfrc->sendTimestamp = sendTimestamp;
    return true;
}

QelSizeT QelTfrcExtensionHeaderGetBufLen()
{
    // Three octets of RTT and four of timestamp. The parser demands exactly this length, so it
    // must agree with the array the Append function sends.
    return 7;
}

const char* QelTfrcExtensionHeaderGetUri()
{
    return QEL_OWN_EXTENSION_URI_BASE "#tfrc";
}

bool QelTfrcExtensionHeaderAppendToRtpExtensionHeader(const QelTfrcExtensionHeader* tfrc,
                                                      QelRtpExtensionHeader* body, unsigned id)
{
    // The fields can be written without the setter, and Put24 would cut a larger RTT without
    // notice.
    QEL_ASSERT(tfrc->rtt <= kMax24);
    uint8_t data[7];
    Put24(data, tfrc->rtt);
    data[3] = static_cast<uint8_t>(tfrc->sendTimestamp >> 24);
    // Put24 drops the top octet, which the line before has already written. An RTT of 100 with
    // timestamp 0x12345678 goes out as 00 00 64 12 34 56 78.
    Put24(data + 4, tfrc->sendTimestamp);
    return QelRtpExtensionHeaderAddHeader(body, id, data, sizeof data);
}

bool QelTfrcExtensionHeaderParse(QelRtpExtensionHeaderParser*, const QelDataBuffer* elementData,
                                 void* target, void*)
{
    const uint8_t* p = ElementData(elementData, QelTfrcExtensionHeaderGetBufLen());
    if (p == NULL)
        return false;
    QelTfrcExtensionHeader record;
    record.rtt = Get24(p);
    // The cast comes before the shift because a plain octet would promote to signed int, and 0x80
    // or more shifted by 24 would reach the sign bit.
    record.sendTimestamp = static_cast<uint32_t>(p[3]) << 24 | Get24(p + 4);
    // The seven wire octets become the struct's raw bytes, so whoever reads "#TFR" must use the
    // same struct layout.
    return Store(target, "#TFR", &record, sizeof record);
}

// ---------------------------------------------------------------- energy

QelEnergyExtensionHeader* QelEnergyExtensionHeaderConstruct(QelEnergyExtensionHeader* energy,
                                                            int8_t value, bool speechDetected)
{
    // Zero is accepted as the loudest level; only positive values are refused.
    if (value > 0)
        return NULL;
    energy->magnitude = Magnitude(value);
    energy->speechDetected = speechDetected;
    return energy;
}

QelEnergyExtensionHeader* QelEnergyExtensionHeaderConstructDefault(QelEnergyExtensionHeader* energy)
{
    return QelEnergyExtensionHeaderConstruct(energy, -127, false);
}

QelEnergyExtensionHeader*
QelEnergyExtensionHeaderConstructCopy(QelEnergyExtensionHeader* energy,
                                      const QelEnergyExtensionHeader* other)
{
    *energy = *other;
    return energy;
}

void QelEnergyExtensionHeaderDestruct(QelEnergyExtensionHeader*) {}

int8_t QelEnergyExtensionHeaderGetEnergy(const QelEnergyExtensionHeader* energy)
{
    // A magnitude of up to 127 negates within int8_t. A level set as -128 reads back as -127,
    // since Magnitude has clamped it.
    return static_cast<int8_t>(-static_cast<int>(energy->magnitude));
}

bool QelEnergyExtensionHeaderSetEnergy(QelEnergyExtensionHeader* energy, int8_t value)
{
    if (value > 0)
        return false;
    energy->magnitude = Magnitude(value);
    return true;
}

bool QelEnergyExtensionHeaderGetSpeechDetected(const QelEnergyExtensionHeader* energy)
{
    return energy->speechDetected;
}

bool QelEnergyExtensionHeaderSetSpeechDetected(QelEnergyExtensionHeader* energy,
                                               bool speechDetected)
{
    energy->speechDetected = speechDetected;
    return true;
}

QelSizeT QelEnergyExtensionHeaderGetBufLen()
{
    return 1;
}

const char* QelEnergyExtensionHeaderGetUri()
{
    return QEL_OWN_EXTENSION_URI_BASE "#energy";
}

bool QelEnergyExtensionHeaderAppendToRtpExtensionHeader(const QelEnergyExtensionHeader* energy,
                                                        QelRtpExtensionHeader* body, unsigned id)
{
    // The mask keeps the magnitude out of the speech bit. Level -30 with speech gives 0x80 | 0x1E
    // = 0x9E; without speech it gives 0x1E.
    const uint8_t octet =
        static_cast<uint8_t>((energy->speechDetected ? 0x80 : 0) | (energy->magnitude & 0x7F));
    return QelRtpExtensionHeaderAddHeader(body, id, &octet, 1);
}

bool QelEnergyExtensionHeaderParse(QelRtpExtensionHeaderParser*, const QelDataBuffer* elementData,
                                   void* target, void*)
{
    const uint8_t* p = ElementData(elementData, QelEnergyExtensionHeaderGetBufLen());
    if (p == NULL)
        return false;
    // Octet 0x9E becomes {30, 1}. The level is stored as a positive magnitude, so a reader has to
    // negate it. Two explicit bytes keep the record independent of how a bool is laid out.
    const uint8_t record[2] = {static_cast<uint8_t>(p[0] & 0x7F), static_cast<uint8_t>(p[0] >> 7)};
    return Store(target, "#ENG", record, sizeof record);
}

// ---------------------------------------------------------------- session sequence

QelSessionSequenceExtensionHeader*
QelSessionSequenceExtensionHeaderConstruct(QelSessionSequenceExtensionHeader* sequence,
                                           uint32_t value)
{
    // 0x1000000 is refused rather than wrapped to 0, so a caller counting past 0xFFFFFF must wrap
    // the counter itself.
    if (value > kMax24)
        return NULL;
    sequence->sequenceNumber = value;
    return sequence;
}

QelSessionSequenceExtensionHeader*
QelSessionSequenceExtensionHeaderConstructDefault(QelSessionSequenceExtensionHeader* sequence)
{
    return QelSessionSequenceExtensionHeaderConstruct(sequence, 0);
}

QelSessionSequenceExtensionHeader*
QelSessionSequenceExtensionHeaderConstructCopy(QelSessionSequenceExtensionHeader* sequence,
                                               const QelSessionSequenceExtensionHeader* other)
{
    *sequence = *other;
    return sequence;
}

void QelSessionSequenceExtensionHeaderDestruct(QelSessionSequenceExtensionHeader*) {}

uint32_t QelSessionSequenceExtensionHeaderGetSequenceNumber(
    const QelSessionSequenceExtensionHeader* sequence)
{
    return sequence->sequenceNumber;
}

bool QelSessionSequenceExtensionHeaderSetSequenceNumber(QelSessionSequenceExtensionHeader* sequence,
                                                        uint32_t value)
{
    if (value > kMax24)
        return false;
    sequence->sequenceNumber = value;
    return true;
}

QelSizeT QelSessionSequenceExtensionHeaderGetBufLen()
{
    // The parser accepts this length only; the array in the Append function has to match it.
    return 3;
}

const char* QelSessionSequenceExtensionHeaderGetUri()
{
    return QEL_OWN_EXTENSION_URI_BASE "#session-seq";
}

bool QelSessionSequenceExtensionHeaderAppendToRtpExtensionHeader(
    const QelSessionSequenceExtensionHeader* sequence, QelRtpExtensionHeader* body, unsigned id)
{
    // Guards against a field written directly: Put24 would send only the low 24 bits, and the
    // receiver would see a different number.
    QEL_ASSERT(sequence->sequenceNumber <= kMax24);
    uint8_t data[3];
    Put24(data, sequence->sequenceNumber);
    return QelRtpExtensionHeaderAddHeader(body, id, data, sizeof data);
}

bool QelSessionSequenceExtensionHeaderParse(QelRtpExtensionHeaderParser*,
                                            const QelDataBuffer* elementData, void* target, void*)
{
    const uint8_t* p = ElementData(elementData, QelSessionSequenceExtensionHeaderGetBufLen());
    if (p == NULL)
        return false;
    // Three wire octets widen to a four-byte integer in host order: 01 02 03 is stored as
    // 0x010203, or 66051.
    const uint32_t record = Get24(p);
    return Store(target, "#SSQ", &record, sizeof record);
}
