#pragma once
// Forward error correction (RFC 5109) of RTP packets: module initialisation.
bool QelUlpFecRtpInitialize();
