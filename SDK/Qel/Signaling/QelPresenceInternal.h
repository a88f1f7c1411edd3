#pragma once
// What the module's presence files share.
#include <cstdint>

#include "QelPresence.h"

// Appends a note with that text and language; false when it cannot be
// copied or appended.
bool QelPresenceNoteListAppend_(QelVector_QelPresenceNote* notes, const char* text,
                                int32_t language, QelAllocator* allocator);
