#pragma once
// The one-byte RTP header-extension parser (RFC 5285): one entry per
// element ID 1..14, each a callback with its user data. Only the parser's
// table and its parse operation are declared here; the element builders and
// the system's own elements join them with the module.
#include "SDK/Qel/Os/QelDataBuffer.h"

struct QelRtpExtensionHeaderParser;

// Called with the element's data octets and the parse's target; true when
// the element was taken.
typedef bool (*QelRtpExtensionHeaderParserCallback)(QelRtpExtensionHeaderParser* parser,
                                                    const QelDataBuffer* elementData, void* target,
                                                    void* userData);

struct QelRtpExtensionHeaderParserEntry
{
    QelRtpExtensionHeaderParserCallback callback; // NULL: the ID is not in use
    void* userData;
};

struct QelRtpExtensionHeaderParser
{
    QelRtpExtensionHeaderParserEntry entries[14]; // IDs 1..14
};

// Walks the elements of a one-byte-form body and hands each to the callback
// of its ID; true when at least one callback took its element.
bool QelRtpExtensionHeaderParserParseExtension(QelRtpExtensionHeaderParser* parser,
                                               const QelDataBuffer* body, void* target);
