#pragma once
// The media connection binds a negotiated connection to an RTP session. What
// the media payload reads of it: the parser of the received header
// extensions, which knows the element IDs negotiated for the connection.
#include "QelRtpExtensionHeader.h"

struct QelMediaConnection
{
    QelRtpExtensionHeaderParser extensionHeaderParser;
};
