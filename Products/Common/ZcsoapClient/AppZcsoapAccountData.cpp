// Directory entities into flat records. Every text comes from the portal
// and is cut to its field; the vector bounds the list, never a count the
// answer states.
#include <cstring>

#include "AppZcsoapAccountData.h"
#include "AppZcsoapClientInternal.h"

namespace
{

constexpr AppZcsoapTextCode kEntityTypes[] = {{"Member", APP_ZCSOAP_ENTITY_MEMBER},
                                              {"Room", APP_ZCSOAP_ENTITY_ROOM}};
constexpr AppZcsoapTextCode kMemberStatus[] = {
    {"Online", 1},   {"Offline", 2},        {"Busy", 3},         {"BusyInOwnRoom", 4},
    {"Ringing", 5},  {"RingAccepted", 6},   {"RingRejected", 7}, {"RingNoAnswer", 8},
    {"Alerting", 9}, {"AlertCancelled", 10}};
constexpr AppZcsoapTextCode kMemberModes[] = {{"Available", 1}, {"Away", 2}, {"DoNotDisturb", 3}};
constexpr AppZcsoapTextCode kRoomStatus[] = {{"Empty", 1}, {"Full", 2}, {"Occupied", 3}};

// Permissions count as granted unless the portal says false.
uint8_t Permission(const QelBool* value)
{
    // Absent and true both give 1; only a value that is present and false gives 0.
    return value != nullptr && !*value ? 0 : 1;
}

uint8_t TrueIfPresent(const QelBool* value)
{
    // The opposite default to Permission: an absent value gives 0, so a room is not shown as
    // locked or PIN-protected unless the portal says so.
    return value != nullptr && *value ? 1 : 0;
}

} // namespace

int32_t getEntityType(const char* text)
{
    // A type that is neither Member nor Room counts as a legacy endpoint.
    return AppZcsoapCodeOf(kEntityTypes, text, APP_ZCSOAP_ENTITY_LEGACY);
}

int32_t getMemberStatus(const char* text)
{
    // The fallback 2 is the code of Offline, so a status missing from the table shows the member
    // as offline.
    return AppZcsoapCodeOf(kMemberStatus, text, 2);
}

int32_t getMemberMode(const char* text)
{
    // An unlisted mode falls back to 1, the code of Available.
    return AppZcsoapCodeOf(kMemberModes, text, 1);
}

int32_t getRoomStatus(const char* text)
{
    // An unlisted room status falls back to 1, the code of Empty.
    return AppZcsoapCodeOf(kRoomStatus, text, 1);
}

// Texts and coded states are written only when the entity has them, so a reused record keeps its
// old values there. The permission flags and isInMyContacts are written on every call. The record
// should therefore be cleared first if old values must not show through.
void readSingleZcsoapEntityParam(ZcsoapEntityParam* entity, AppZcsoapAccountData_* data)
{
    if (entity == nullptr)
        return;
    APP_ZCSOAP_COPY_IF(data->entityID, ZcsoapEntityParamGetEntityID(entity));
    APP_ZCSOAP_COPY_IF(data->participantID, ZcsoapEntityParamGetParticipantID(entity));
    if (const char* type = ZcsoapEntityParamGetEntityType(entity))
        data->entityType = getEntityType(type);
    APP_ZCSOAP_COPY_IF(data->ownerID, ZcsoapEntityParamGetOwnerID(entity));
    APP_ZCSOAP_COPY_IF(data->displayName, ZcsoapEntityParamGetDisplayName(entity));
    APP_ZCSOAP_COPY_IF(data->extension, ZcsoapEntityParamGetExtension(entity));
    APP_ZCSOAP_COPY_IF(data->emailAddress, ZcsoapEntityParamGetEmailAddress(entity));
    APP_ZCSOAP_COPY_IF(data->tenant, ZcsoapEntityParamGetTenant(entity));
    APP_ZCSOAP_COPY_IF(data->language, ZcsoapEntityParamGetLanguage(entity));
    if (const char* status = ZcsoapEntityParamGetMemberStatus(entity))
        data->memberStatus = getMemberStatus(status);
    if (const char* mode = ZcsoapEntityParamGetMemberMode(entity))
        data->memberMode = getMemberMode(mode);
    data->canCallDirect = Permission(ZcsoapEntityParamGetCanCallDirect(entity));
    data->canJoinMeeting = Permission(ZcsoapEntityParamGetCanJoinMeeting(entity));
    if (const char* status = ZcsoapEntityParamGetRoomStatus(entity))
        data->roomStatus = getRoomStatus(status);
    // Without a room mode the URL, the lock and both PIN groups keep what the record held before.
    if (ZcsoapRoomModeParam* mode = ZcsoapEntityParamGetRoomMode(entity))
    {
        APP_ZCSOAP_COPY_IF(data->roomURL, ZcsoapRoomModeParamGetRoomURL(mode));
        data->isLocked = TrueIfPresent(ZcsoapRoomModeParamGetIsLocked(mode));
        const QelBool* hasPIN = ZcsoapRoomModeParamGetHasPIN(mode);
        // The answer may spell this member in two ways. HasPIN wins whenever it is present, even
        // when it is false; HasPin is read only in its absence.
        data->hasPin =
            TrueIfPresent(hasPIN != nullptr ? hasPIN : ZcsoapRoomModeParamGetHasPin(mode));
        APP_ZCSOAP_COPY_IF(data->roomPIN, ZcsoapRoomModeParamGetRoomPIN(mode));
        data->hasModeratorPIN = TrueIfPresent(ZcsoapRoomModeParamGetHasModeratorPIN(mode));
        APP_ZCSOAP_COPY_IF(data->moderatorPIN, ZcsoapRoomModeParamGetModeratorPIN(mode));
    }
    data->canControl = Permission(ZcsoapEntityParamGetCanControl(entity));
    // Not taken from the entity: each read resets it to 0, so a caller that knows better must set
    // it afterwards.
    data->isInMyContacts = 0;
    data->audio = Permission(ZcsoapEntityParamGetAudio(entity));
    data->video = Permission(ZcsoapEntityParamGetVideo(entity));
    data->appshare = Permission(ZcsoapEntityParamGetAppshare(entity));
}

int readMultipleZcsoapEntityParam(QelVector_ZcsoapEntityParam* entities,
                                  AppZcsoapAccountData_* accountDataArray)
{
    if (entities == nullptr)
        return 0;
    const QelSizeT size = QelVector_ZcsoapEntityParamSize(entities);
    int copied = 0;
    // Stops at the end of the vector or of the array, whichever comes first: 40 entities fill 32
    // records and return 32, and 3 return 3. Records behind the returned count are not touched.
    for (QelSizeT i = 0; i < size && copied < APP_ZCSOAP_MAX_ENTITIES; ++i, ++copied)
        readSingleZcsoapEntityParam(QelVector_ZcsoapEntityParamAt(entities, i),
                                    &accountDataArray[copied]);
    return copied;
}
