// The page's in-events mapped onto client-API in-events (and the two
// lifecycle types that start and stop the library).
#ifndef HOST_IN_EVENT_H
#define HOST_IN_EVENT_H

#include "HostJson.h"

#include <string>

struct HostInEventEntry;
// Run after the table's members were read, before the call; false ends the
// handler without sending (the hook wrote "error" when one is due).
typedef bool (*HostInEventPrepare)(const HostInEventEntry& entry, Json::Value& request,
                                   void* record);

struct HostInEventEntry
{
    const char* type;
    int32_t code;
    const char* codeName;
    uint32_t recordSize; // 0: no payload (NULL, size 0)
    const HostField* fields;
    size_t fieldCount;
    HostInEventPrepare prepare;
    bool needsApproval; // the web site must be approved by the user first
};

const HostInEventEntry* HostInEventSpecs(size_t* count);
const HostInEventEntry* HostInEventFindEntry(const std::string& type);

void HostInEventHandle(Json::Value& request);
void HostInEventRegisterHandlers();

// The folder whose files the page may name for the speaker test. Default:
// $ZELTO_CLIENT_SOUNDS_DIR, else "Sounds" beside the host program.
void HostInEventSetSoundsFolder(const char* folder); // NULL: back to the default
std::string HostInEventSoundsFolder();

// Speaker-test sound buffers stay the host's until the library reports the
// sound's end (private out-event 201100 with the pointer): then they are
// freed. False when the pointer is not an outstanding buffer.
bool HostSpeakerBufferRelease(const void* data);
size_t HostSpeakerBufferCount();

#endif
