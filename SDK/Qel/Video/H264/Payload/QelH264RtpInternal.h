#pragma once
// Shared by the payload readers of this folder.
#include <cstdint>

#include "QelH264Rtp.h"

// The packet class of a NAL unit type (0 for types 0 and 31 and above).
QelH264RtpPacketType QelH264RtpNalTypeClass(uint8_t type);
