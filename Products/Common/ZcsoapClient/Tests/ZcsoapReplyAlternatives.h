#pragma once
// The alternatives of the reply choice: X(selector, name as in its getter,
// record type).
#define ZCSOAP_REPLY_ALTERNATIVES(X)                                                               \
    X(1, ClientVersionResponse, ZcsoapClientVersionResponseParam)                                  \
    X(3, BrowserAccessKeyResponse, ZcsoapBrowserAccessKeyResponseParam)                            \
    X(4, JoinConferenceResponse, ZcsoapJoinConferenceResponseParam)                                \
    X(5, JoinIPCConferenceResponse, ZcsoapJoinIPCConferenceResponseParam)                          \
    X(6, StartMyConferenceResponse, ZcsoapStartMyConferenceResponseParam)                          \
    X(7, LogInResponse, ZcsoapLogInResponseParam)                                                  \
    X(8, LinkEndpointResponse, ZcsoapLinkEndpointResponseParam)                                    \
    X(9, LogInAsGuestResponse, ZcsoapLogInGuestResponseParam)                                      \
    X(10, LinkEndpointToGuestResponse, ZcsoapLinkEndpointGuesResponseParam)                        \
    X(11, GuestJoinConferenceResponse, ZcsoapJoinConferenceGuestResponseParam)                     \
    X(12, Fault, ZcsoapFaultResponseParam)                                                         \
    X(13, SearchResponse, ZcsoapSearchResponseParam)                                               \
    X(14, DirectCallResponse, ZcsoapDirectCallResponseParam)                                       \
    X(15, SearchMyContactsResponse, ZcsoapSearchMyContactsResponseParam)                           \
    X(16, MyAccountResponse, ZcsoapMyAccountResponseParam)                                         \
    X(17, AddToMyContactsResponse, ZcsoapAddToMyContactsResponseParam)                             \
    X(18, RemoveFromMyContactsResponse, ZcsoapRemoveFromMyContactsResponseParam)                   \
    X(19, SearchByEntityIDResponse, ZcsoapSearchByEntityIDResponseParam)                           \
    X(20, GetEntityByEntityIDResponse, ZcsoapGetEntityByEntityIDResponseParam)                     \
    X(21, InviteToConferenceResponse, ZcsoapInviteToConferenceResponseParam)                       \
    X(22, GetParticipantsResponse, ZcsoapGetParticipantsResponseParam)                             \
    X(23, CreateRoomResponse, ZcsoapCreateRoomResponseParam)                                       \
    X(24, DeleteRoomResponse, ZcsoapDeleteRoomResponseParam)                                       \
    X(25, CreateRoomPINResponse, ZcsoapCreateRoomPINResponseParam)                                 \
    X(26, RemoveRoomPINResponse, ZcsoapRemoveRoomPINResponseParam)                                 \
    X(27, LockRoomResponse, ZcsoapLockRoomResponseParam)                                           \
    X(28, UnlockRoomResponse, ZcsoapUnlockRoomResponseParam)                                       \
    X(29, LogOutResponse, ZcsoapLogOutResponseParam)                                               \
    X(30, LeaveConferenceResponse, ZcsoapLeaveConferenceResponseParam)                             \
    X(31, GetPortalVersionResponse, ZcsoapGetPortalVersionResponseParam)                           \
    X(32, MuteAudioResponse, ZcsoapMuteAudioResponseParam)                                         \
    X(33, UnmuteAudioResponse, ZcsoapUnmuteAudioResponseParam)                                     \
    X(34, StartVideoResponse, ZcsoapStartVideoResponseParam)                                       \
    X(35, StopVideoResponse, ZcsoapStopVideoResponseParam)                                         \
    X(36, GetUserNameResponse, ZcsoapGetUserNameResponseParam)                                     \
    X(37, GetEntityByRoomKeyResponse, ZcsoapGetEntityByRoomKeyResponseParam)                       \
    X(38, CreateRoomURLResponse, ZcsoapCreateRoomURLResponseParam)                                 \
    X(39, RemoveRoomURLResponse, ZcsoapRemoveRoomURLResponseParam)                                 \
    X(40, UpdatePasswordResponse, ZcsoapUpdatePasswordResponseParam)                               \
    X(41, CreateWebcastURLResponse, ZcsoapCreateWebcastURLResponseParam)                           \
    X(42, RemoveWebcastURLResponse, ZcsoapRemoveWebcastURLResponseParam)                           \
    X(43, GetWebcastURLResponse, ZcsoapGetWebcastURLResponseParam)                                 \
    X(44, CreateWebcastPINResponse, ZcsoapCreateWebcastPINResponseParam)                           \
    X(45, RemoveWebcastPINResponse, ZcsoapRemoveWebcastPINResponseParam)                           \
    X(46, CreateModeratorPINResponse, ZcsoapCreateModeratorPINResponseParam)                       \
    X(47, RemoveModeratorPINResponse, ZcsoapRemoveModeratorPINResponseParam)                       \
    X(48, CreateScheduledRoomResponse, ZcsoapCreateScheduledRoomResponseParam)                     \
    X(49, GetInviteContentResponse, ZcsoapGetInviteContentResponseParam)                           \
    X(50, GetConferenceIDResponse, ZcsoapGetConferenceIDResponseParam)                             \
    X(51, GenerateAuthTokenResponse, ZcsoapGenerateAuthTokenResponseParam)                         \
    X(52, GetPortalFeaturesResponse, ZcsoapGetPortalFeaturesResponseParam)                         \
    X(53, GetLoginAndWelcomeBannerResponse, ZcsoapGetLoginAndWelcomeBannerResponseParam)           \
    X(54, GetModeratorURLWithTokenResponse, ZcsoapGetModeratorURLWithTokenResponseParam)           \
    X(55, StartRecordingResponse, ZcsoapStartRecordingResponseParam)                               \
    X(56, StopRecordingResponse, ZcsoapStopRecordingResponseParam)                                 \
    X(57, PauseRecordingResponse, ZcsoapPauseRecordingResponseParam)                               \
    X(58, ResumeRecordingResponse, ZcsoapResumeRecordingResponseParam)                             \
    X(59, RoomAccessOptionsResponse, ZcsoapRoomAccessOptionsResponseParam)                         \
    X(60, GetRecordingProfilesResponse, ZcsoapGetRecordingProfilesResponseParam)                   \
    X(61, PortalPrefixResponse, ZcsoapPortalPrefixResponseParam)                                   \
    X(62, RaiseHandResponse, ZcsoapRaiseHandResponseParam)                                         \
    X(63, UnraiseHandResponse, ZcsoapUnraiseHandResponseParam)                                     \
    X(64, SetEndpointDetailsResponse, ZcsoapSetEndpointDetailsResponseParam)                       \
    X(65, LogoutAllOtherSessionsResponse, ZcsoapLogoutAllOtherSessionsResponseParam)               \
    X(66, GetChangePasswordHtmlUrlWithTokenResponse,                                               \
      ZcsoapGetChangePasswordHtmlUrlWithTokenResponseParam)                                        \
    X(67, DisconnectConferenceAllResponse, ZcsoapdisconnectConferenceAllResponseParam)             \
    X(68, MuteAudioServerAllResponse, ZcsoapmuteAudioServerAllResponseParam)                       \
    X(69, MuteAudioClientAllResponse, ZcsoapmuteAudioClientAllResponseParam)                       \
    X(70, MuteVideoServerAllResponse, ZcsoapmuteVideoServerAllResponseParam)                       \
    X(71, MuteVideoClientAllResponse, ZcsoapmuteVideoClientAllResponseParam)                       \
    X(72, LogInTypeResponse, ZcsoapLogInTypeResponseParam)
