#pragma once
// Directory entities of portal answers (users, rooms, legacy endpoints)
// copied into flat records that request records can carry.
#include <cstdint>

#include "Zcsoap.h"

#define APP_ZCSOAP_MAX_ENTITIES 32

enum
{
    APP_ZCSOAP_ENTITY_MEMBER = 1,
    APP_ZCSOAP_ENTITY_ROOM = 2,
    APP_ZCSOAP_ENTITY_LEGACY = 3
};

struct AppZcsoapAccountData_
{
    char entityID[129];
    char participantID[129];
    int32_t entityType;
    char ownerID[129];
    char displayName[128];
    char extension[64];
    char emailAddress[128];
    char tenant[128];
    char language[6];
    int32_t memberStatus;
    int32_t memberMode;
    uint8_t canCallDirect;
    uint8_t canJoinMeeting;
    int32_t roomStatus;
    char roomURL[257];
    uint8_t isLocked;
    uint8_t hasPin;
    char roomPIN[17];
    uint8_t hasModeratorPIN;
    char moderatorPIN[17];
    uint8_t canControl;
    uint8_t isInMyContacts;
    uint8_t audio;
    uint8_t video;
    uint8_t appshare;
};

// Copies one entity over the record (absent optional members leave their
// fields as they were); nothing for a NULL entity.
void readSingleZcsoapEntityParam(ZcsoapEntityParam* entity, AppZcsoapAccountData_* accountData);
// Copies the entities in order into the array of APP_ZCSOAP_MAX_ENTITIES
// records, at most that many; returns how many were copied.
int readMultipleZcsoapEntityParam(QelVector_ZcsoapEntityParam* entities,
                                  AppZcsoapAccountData_* accountDataArray);

int32_t getEntityType(const char* text);
int32_t getMemberStatus(const char* text);
int32_t getMemberMode(const char* text);
int32_t getRoomStatus(const char* text);
