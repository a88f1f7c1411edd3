#pragma once
// The H.264 payload module: RTP payloads of H.264 and scalable H.264
// (QelH264Rtp.h, QelH264SvcRtp.h) and the SVC packet tracker
// (QelH264SvcPacketTracker.h). Its init table brings up the runtime and
// registers the log categories "QelH264Payload" and
// "QelH264SvcPacketTracker".

// Runs the init table (Utils, Os, the payload log category, the tracker)
// with a reference count; on a failing entry the earlier ones are undone.
bool QelH264PayloadInitialize();
void QelH264PayloadUninitialize();

// Registers "QelH264Payload"; an entry of the init table.
bool QelH264PayloadLogInit();
