#pragma once
// The RTP module: its init pair, its four log categories and the table of
// static RTP payload types.

// Initialises the utilities, the OS layer, the transport library, STUN, ICE
// and registers the RTP categories; counted, like every module's pair.
bool QelRtpInitialize();
void QelRtpUninitialize();

// Registers "QelRtp", "QelRtcp", "QelRtcpFeedback" and "QelRtpNack" in this
// order; false at the first that cannot be registered.
bool QelRtpLogInit();

// The payload type of the first static row whose encoding name equals
// encodingName ignoring case, with that clock rate and channel count (0
// channels counts as 1); -1 when no row matches.
int QelRtpGetStaticPayloadType(const char* encodingName, unsigned clockRate, unsigned channels);
