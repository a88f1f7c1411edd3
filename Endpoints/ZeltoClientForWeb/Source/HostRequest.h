// The page's Request* types mapped onto client-API requests: each type's
// record, the members read into it and the members written from it.
#ifndef HOST_REQUEST_H
#define HOST_REQUEST_H

#include "HostJson.h"

#include <string>

struct HostRequestEntry;
// Run before the call (after the table's members were read); false ends the
// handler without a call (the hook wrote whatever the reply needs).
typedef bool (*HostRequestPrepare)(const HostRequestEntry& entry, Json::Value& request,
                                   void* record);
// Run after a successful call, for the members the table cannot express.
typedef void (*HostRequestFinish)(const HostRequestEntry& entry, Json::Value& request,
                                  const void* record);

struct HostRequestEntry
{
    const char* type;
    int32_t code; // client-API code, or the private sub-code
    const char* codeName;
    bool isPrivate;      // sent as 199999 with the record as its data buffer
    uint32_t recordSize; // also the stated data size of a private request
    const HostField* fields;
    size_t fieldCount;
    HostRequestPrepare prepare;
    HostRequestFinish finish;
    bool writeOk; // "result": "ok" on success
};

// Every request type this file maps.
const HostRequestEntry* HostRequestSpecs(size_t* count);
const HostRequestEntry* HostRequestFindEntry(const std::string& type);

// The dispatcher's handler for every type of HostRequestSpecs.
void HostRequestHandle(Json::Value& request);
void HostRequestRegisterHandlers();

// The desktop table: native desktop ids stored by RequestGetWindowsAndDesktops
// and read by InEventShare.
#define HOST_DESKTOP_TABLE_SIZE 16
std::string HostDesktopTableGet(size_t index);
void HostDesktopTableClear();

#endif
