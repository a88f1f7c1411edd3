/*
 * Checks the header-extension parser by walking the same bytes twice: once with the real element
 * parsers under three IDs, and once with a recorder under each usable ID. ExpectedRecord works out
 * from the recorded elements what the real parsers must have left in the payload, and StoredRecord
 * reads what is there. The recorded elements are then written into a new header and walked a third
 * time, which must give the same list again.
 */
#include "QelRtpExtensionHeaderFuzzTargets.h"

#include <cstring>
#include <string>
#include <vector>

#include "SDK/Qel/MediaPayload/QelMediaPayload.h"
#include "SDK/Qel/MediaPayload/QelOwnExtensionHeaders.h"
#include "SDK/Qel/Os/QelAssert.h"

namespace
{

struct Element
{
    unsigned id;
    std::vector<uint8_t> data;
    bool operator==(const Element&) const = default;
};

struct Recording
{
    const QelDataBuffer* body;
    std::vector<Element> elements;
};

bool Record(QelRtpExtensionHeaderParser*, const QelDataBuffer* element, void*, void* userData)
{
    Recording* r = static_cast<Recording*>(userData);
    const uint8_t* begin = QelDataBufferGetDataConst(element);
    const size_t length = QelDataBufferGetLength(element);
    const uint8_t* bodyBegin = QelDataBufferGetDataConst(r->body);
    // The comparison with the start is strict because the element's header byte, read below as
    // begin[-1], must lie in the body too.
    QEL_ASSERT(begin > bodyBegin && begin + length <= bodyBegin + QelDataBufferGetLength(r->body));
    QEL_ASSERT(length >= 1 && length <= 16);
    // The ID comes from the header byte before the data: the high four bits are the ID, the low
    // four the length minus one. A byte of 0x62 is thus ID 6 with 3 data bytes.
    r->elements.push_back({static_cast<unsigned>(begin[-1] >> 4), {begin, begin + length}});
    QEL_ASSERT(r->elements.back().id == (begin[-1] >> 4) && (begin[-1] & 0x0F) + 1u == length);
    return true;
}

void RecordEverywhere(QelRtpExtensionHeaderParser* parser, Recording* r)
{
    QelRtpExtensionHeaderParserConstruct(parser);
    // In the one-byte format ID 0 is padding and ID 15 is reserved, so neither gets a callback.
    for (unsigned id = 1; id <= 14; ++id)
        QelRtpExtensionHeaderParserSetCallbackForId(parser, id, Record, r);
}

// The record the own parser of that ID stores for the first element of the
// right length, as bytes; empty when there is none.
std::vector<uint8_t> ExpectedRecord(const std::vector<Element>& elements, unsigned id)
{
    for (const Element& e : elements)
    {
        // An element of the wrong length matches none of the cases below, and the search goes on.
        // With ID 7 elements of 2 and then 3 bytes, the second one is used.
        if (e.id != id)
            continue;
        const uint8_t* d = e.data.data();
        if (id == 6 && e.data.size() == 7)
        {
            // Two big-endian numbers of 24 and 32 bits. d[3] is widened before its shift because
            // shifting it by 24 as an int could reach the sign bit.
            const QelTfrcExtensionHeader tfrc = {
                static_cast<uint32_t>(d[0] << 16 | d[1] << 8 | d[2]),
                static_cast<uint32_t>(d[3]) << 24 |
                    static_cast<uint32_t>(d[4] << 16 | d[5] << 8 | d[6])};
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&tfrc);
            return {p, p + sizeof tfrc};
        }
        if (id == 7 && e.data.size() == 3)
        {
            const uint32_t sequence = static_cast<uint32_t>(d[0] << 16 | d[1] << 8 | d[2]);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&sequence);
            return {p, p + sizeof sequence};
        }
        // The low seven bits and the top bit become separate bytes, so 0x85 gives 5 and 1.
        if (id == 8 && e.data.size() == 1)
            return {static_cast<uint8_t>(d[0] & 0x7F), static_cast<uint8_t>(d[0] >> 7)};
    }
    return {};
}

std::vector<uint8_t> StoredRecord(QelMediaPayload* payload, const char* key)
{
    QelMediaDescription* d =
        QelMediaPayloadFindMediaDescriptionByFormat(payload, QelMediaFormatKeyFromCStr(key));
    // No description gives an empty vector, which equals ExpectedRecord's answer when no element
    // fits.
    if (d == NULL)
        return {};
    const uint8_t* p = QelMediaDescriptionGetDataPtrConst(d);
    return {p, p + QelMediaDescriptionGetDataLen(d)};
}

} // namespace

int QelRtpExtensionHeaderFuzzInput(const uint8_t* data, size_t size)
{
    QelAllocator* allocator = QelMallocAllocatorGet();
    QelDataBuffer body;
    // The extra byte keeps the requested capacity above zero for an empty input.
    QEL_ASSERT(QelDataBufferConstruct(&body, size + 1, allocator) != NULL);
    if (size != 0)
        QelDataBufferWriteBytes(&body, data, size);

    // The own parsers under 6, 7 and 8, the recorder elsewhere.
    Recording others = {&body, {}};
    QelRtpExtensionHeaderParser own;
    RecordEverywhere(&own, &others);
    // These calls must follow RecordEverywhere, which constructs the parser and registers the
    // recorder under these three IDs as well.
    QelRtpExtensionHeaderParserSetCallbackForId(&own, 6, QelTfrcExtensionHeaderParse, NULL);
    QelRtpExtensionHeaderParserSetCallbackForId(&own, 7, QelSessionSequenceExtensionHeaderParse,
                                                NULL);
    QelRtpExtensionHeaderParserSetCallbackForId(&own, 8, QelEnergyExtensionHeaderParse, NULL);
    QelMediaPayload payload;
    QEL_ASSERT(QelMediaPayloadConstructDefault(&payload, allocator) != NULL);
    const bool ownTook = QelRtpExtensionHeaderParserParseExtension(&own, &body, &payload);

    Recording all = {&body, {}};
    QelRtpExtensionHeaderParser everywhere;
    RecordEverywhere(&everywhere, &all);
    // Record accepts each element it is given, so the walk must report success exactly when
    // something was recorded.
    QEL_ASSERT(QelRtpExtensionHeaderParserParseExtension(&everywhere, &body, NULL) ==
               !all.elements.empty());

    std::vector<Element> notOwn;
    for (const Element& e : all.elements)
        if (e.id < 6 || e.id > 8)
            notOwn.push_back(e);
    QEL_ASSERT(notOwn == others.elements);
    const std::vector<uint8_t> tfrc = ExpectedRecord(all.elements, 6);
    const std::vector<uint8_t> sequence = ExpectedRecord(all.elements, 7);
    const std::vector<uint8_t> energy = ExpectedRecord(all.elements, 8);
    QEL_ASSERT(StoredRecord(&payload, "#TFR") == tfrc);
    QEL_ASSERT(StoredRecord(&payload, "#SSQ") == sequence);
    QEL_ASSERT(StoredRecord(&payload, "#ENG") == energy);
    // An element that its own parser refuses does not count as taken: a body holding only a 2-byte
    // element under ID 7 must return false.
    QEL_ASSERT(ownTook ==
               (!notOwn.empty() || !tfrc.empty() || !sequence.empty() || !energy.empty()));

    // Rebuilt from its elements, the body walks to the same elements.
    QelRtpExtensionHeader rebuilt;
    QEL_ASSERT(QelRtpExtensionHeaderConstruct(&rebuilt, 0, allocator) != NULL);
    for (const Element& e : all.elements)
        QEL_ASSERT(QelRtpExtensionHeaderAddHeader(&rebuilt, e.id, e.data.data(), e.data.size()));
    const QelDataBuffer* padded = QelRtpExtensionHeaderGetBuffer(&rebuilt);
    // RTP counts the extension length in 32-bit words, so the built body has to be padded to a
    // multiple of four.
    QEL_ASSERT(QelDataBufferGetLength(padded) % 4 == 0);
    Recording again = {padded, {}};
    QelRtpExtensionHeaderParser second;
    RecordEverywhere(&second, &again);
    // The result is not checked because a body without elements is valid here; the comparison of
    // the lists decides.
    QelRtpExtensionHeaderParserParseExtension(&second, padded, NULL);
    QEL_ASSERT(again.elements == all.elements);

    QelRtpExtensionHeaderDestruct(&rebuilt);
    QelMediaPayloadDestruct(&payload);
    QelDataBufferDestruct(&body);
    return 0;
}
