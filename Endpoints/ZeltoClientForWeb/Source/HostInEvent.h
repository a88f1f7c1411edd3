// The page's in-events mapped onto client-API in-events (and the two
// lifecycle types that start and stop the library).
#ifndef HOST_IN_EVENT_H
#define HOST_IN_EVENT_H

#include "HostJson.h"

#include <span>
#include <string>

// Every in-event row, in the order of the page's type table.
std::span<const HostJsonType> HostInEventRows();

// Handles one in-event of the row's type: reads the page's members from
// `request`, sends the in-event and writes the reply's members into `answer`.
void HostInEventHandle(const HostJsonType& row, const Json::Value& request, Json::Value& answer);

// The folder whose files the page may name for the speaker test. Default:
// $ZELTO_CLIENT_SOUNDS_DIR, else "Sounds" beside the host program.
void HostInEventSetSoundsFolder(const char* folder); // NULL: back to the default
std::string HostInEventSoundsFolder();

// Speaker-test sound buffers stay the host's until the library reports the
// sound's end (private out-event 201100 with the pointer): then they are
// freed. False when the pointer is not a buffer the host still holds.
bool HostSpeakerBufferRelease(const void* data);
size_t HostSpeakerBufferCount();

#endif
