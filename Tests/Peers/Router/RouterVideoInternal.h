#pragma once
// The router's video sink: one video connection offered at a loopback port
// pair, and a thread that takes the AVC base layer out of every RTP packet
// arriving there (the scalable units and PACSI are dropped) and appends it,
// with start codes, to an Annex B file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "SDK/Qel/Signaling/QelSessionCapabilities.h"

struct RouterVideo;

// NULL when the ports cannot be bound or the file cannot be written.
RouterVideo* RouterVideoCreate(uint32_t payloadType, const char* codec, uint16_t mediaPort,
                               const char* annexBPath);
void RouterVideoDestroy(RouterVideo* video);
// Adds the video connection (id 1) with the one format to an answer, its
// candidates named on `udp`.
void RouterVideoOffer(RouterVideo* video, QelTransport* udp, QelSessionCapabilities* caps);
// RTP packets received so far.
uint32_t RouterVideoPackets(RouterVideo* video);

// Adds one media connection (id 1) with the one format at 127.0.0.1:port
// (RTP) and port + 1 (RTCP), named on `udp`, to an answer.
void RouterOfferConnection(QelSessionCapabilities* caps, QelTransport* udp, QelSourceType type,
                           uint16_t port, uint32_t payloadType, const char* codec,
                           uint32_t clockRate, uint32_t channels);

// Where the payload of an RTP packet (version 2) lies, past its CSRCs and
// header extension and before its padding; false when it has none.
bool RouterRtpPayload(const uint8_t* packet, size_t length, size_t* at, size_t* end);
// An RTP payload, its timestamp and when it arrived (monotonic clock, ms).
struct RouterRecordedPacket
{
    std::vector<uint8_t> payload;
    uint32_t timestamp;
    int64_t arrivedMs;
};
// The AVC base layer of H.264 RTP payloads, in the order given, into a new
// Annex B file, and into <file>.times for each picture (each run of one
// timestamp) the time its first packet arrived, one a line; false when the
// files cannot be written.
bool RouterWriteBaseLayer(const std::vector<RouterRecordedPacket>& packets, const char* annexBPath);
