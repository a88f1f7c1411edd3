#pragma once
// The encode bit-rate distribution: a media type's target divided among its
// enabled senders, weighted by their maximum rates and by how well each used
// its last share, kept within each encoder's range by lending between
// sources, pausing a source whose minimum cannot be met and resuming it once
// it can. Audio and sources that have not started sending are never paused.
#include <cstdint>

#include "SDK/Qel/Client/QelClientMediaSession.h"

void QelClientMediaSessionSetTargetEncodeBitRate(QelClientMediaSession* session, uint32_t mediaType,
                                                 uint32_t bitRate);
uint32_t QelClientMediaSessionGetTargetEncodeBitRate(QelClientMediaSession* session,
                                                     uint32_t mediaType);
