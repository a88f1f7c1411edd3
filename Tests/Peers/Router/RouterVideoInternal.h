#pragma once
// The router's video sink: one video connection offered at a loopback port
// pair, and a thread that takes the AVC base layer out of every RTP packet
// arriving there (the scalable units and PACSI are dropped) and appends it,
// with start codes, to an Annex B file.
#include <cstdint>

#include "SDK/Qel/Signaling/QelSessionCapabilities.h"

struct RouterVideo;

// NULL when the ports cannot be bound or the file cannot be written.
RouterVideo* RouterVideoCreate(uint32_t payloadType, const char* codec, uint16_t mediaPort,
                               const char* annexBPath);
void RouterVideoDestroy(RouterVideo* video);
// Adds the video connection (id 1) with the one format to an answer.
void RouterVideoOffer(RouterVideo* video, QelSessionCapabilities* caps);
// RTP packets received so far.
uint32_t RouterVideoPackets(RouterVideo* video);

// Adds one media connection (id 1) with the one format at 127.0.0.1:port
// (RTP) and port + 1 (RTCP) to an answer.
void RouterOfferConnection(QelSessionCapabilities* caps, QelSourceType type, uint16_t port,
                           uint32_t payloadType, const char* codec, uint32_t clockRate,
                           uint32_t channels);
