// Recording stand-in for the header-extension parser: keeps every body it is
// given and answers what the test scripted.
#include "QelRtpExtensionHeaderTesting.h"
#include "SDK/Qel/MediaPayload/QelRtpExtensionHeader.h"

namespace
{
// Grows by one entry per parse; tests read it through a reference to this very vector, so a reset
// also empties what they hold.
std::vector<std::vector<uint8_t>> g_parses;
bool g_result = false;
} // namespace

bool QelRtpExtensionHeaderParserParseExtension(QelRtpExtensionHeaderParser* parser,
                                               const QelDataBuffer* body, void* target)
{
    // The bytes are copied, so the record stays valid after the caller releases the body.
    const uint8_t* bytes = QelDataBufferGetDataConst(body);
    g_parses.emplace_back(bytes, bytes + QelDataBufferGetLength(body));
    for (const QelRtpExtensionHeaderParserEntry& e : parser->entries)
        if (e.callback != nullptr)
            e.callback(parser, body, target, e.userData);
    // Read after the callbacks have run, so a callback that sets the result decides the parse it
    // is called from.
    return g_result;
}

const std::vector<std::vector<uint8_t>>& QelRtpExtensionHeaderParsesForTesting()
{
    return g_parses;
}

void QelRtpExtensionHeaderSetParseResultForTesting(bool result)
{
    g_result = result;
}

void QelRtpExtensionHeaderResetForTesting()
{
    g_parses.clear();
    g_result = false;
}
