#pragma once
// The key tables of the typed configuration, one X-macro list per value kind.
// Each row names the record slot, the key text as stored, the flags (D: the
// default is registered and written when the key is absent; M: the key's
// unversioned value is migrated into the versioned dictionary), the default
// where the kind has one, the shape of the row's operations and their names
// ("_" where the shape has none). AppConfiguration.h declares and
// AppConfiguration.cpp builds the constexpr tables and every accessor from
// these lists, so a key is written down once.
//
// Shapes:
//   lists     OPS (count, entry, clear, add; written through), NONE (loaded only)
//   strings   RW (get, set written through), REC (get, set of the record only),
//             NONE (loaded only)
//   unsigned  RW, REC, GET (getter only), SET (setter only; the getters are
//             written by hand)
//   booleans  EDS (getter, enable, disable, set), ED (no set), GS (getter and
//             set), G (getter only), SETS (enable, disable, set; the getter is
//             written by hand), and the record-only EDS_REC and GS_REC

// X(shape, slot, key, flags, count, entryAt, clear, add)
#define APP_CONFIGURATION_LIST_TABLE(X)                                                            \
    X(OPS, MICROPHONES, "MicrophonesV01", M, GetNumOfMicrophones, GetMicrophoneAt,                 \
      ClearMicrophones, AddMicrophone)                                                             \
    X(OPS, SPEAKERS, "SpeakersV01", M, GetNumOfSpeakers, GetSpeakerAt, ClearSpeakers, AddSpeaker)  \
    X(OPS, CAMERAS, "CamerasV01", M, GetNumOfCameras, GetCameraAt, ClearCameras, AddCamera)        \
    X(OPS, ZELTO_PROXIES, "Zelto Proxies", NONE, GetNumOfZeltoProxies, GetZeltoProxyAt,            \
      ClearZeltoProxies, AddZeltoProxy)                                                            \
    X(OPS, PORTAL_HISTORY, "Portal History", NONE, GetNumOfPortalHistory, GetPortalHistoryAt,      \
      ClearPortalHistory, AddPortalHistory)                                                        \
    X(OPS, AUDIO_DEVICE_SELECTION_DB, "Audio Device Selection DB V01", M,                          \
      GetNumOfAudioDeviceSelectionDb, GetAudioDeviceSelectionDbAt, ClearAudioDeviceSelectionDb,    \
      AddToAudioDeviceSelectionDb)                                                                 \
    X(OPS, VIDEO_DEVICE_SELECTION_DB, "Video Device Selection DB V01", M,                          \
      GetNumOfVideoDeviceSelectionDb, GetVideoDeviceSelectionDbAt, ClearVideoDeviceSelectionDb,    \
      AddToVideoDeviceSelectionDb)                                                                 \
    X(OPS, SHARABLE_WINDOW_WHITE_LIST, "Sharable Window White List", M,                            \
      GetNumOfSharableWindowWhiteList, GetSharableWindowWhiteListAt, ClearSharableWindowWhiteList, \
      AddSharableWindowWhiteList)                                                                  \
    X(OPS, REVERSE_PROXIES, "Reverse Proxies", NONE, GetNumOfReverseProxies, GetReverseProxyAt,    \
      ClearReverseProxies, AddReverseProxy)                                                        \
    X(NONE, APPROVED_DOMAIN_NAMES_LIST, "Approved Domain Names List", NONE, _, _, _, _)

// X(shape, slot, key, flags, get, set); every default is the empty text.
#define APP_CONFIGURATION_STRING_TABLE(X)                                                          \
    X(RW, USER_ID, "User ID", D, GetUserID, SetUserID)                                             \
    X(NONE, PASSWORD, "Password", D, _, _)                                                         \
    X(NONE, AUTHENTICATION_TOKEN, "Authentication Token", D, _, _)                                 \
    X(RW, SERVER_ADDRESS, "Server Address", D, GetServerAddress, SetServerAddress)                 \
    X(RW, SERVER_PORT, "Server Port", D, GetServerPort, SetServerPort)                             \
    X(RW, WEB_PROXY_ADDRESS, "Web Proxy Address", DM, GetWebProxyAddress, SetWebProxyAddress)      \
    X(RW, WEB_PROXY_PORT, "Web Proxy Port", DM, GetWebProxyPort, SetWebProxyPort)                  \
    X(RW, WEB_PROXY_USERNAME, "Web Proxy Username", DM, GetWebProxyUsername, SetWebProxyUsername)  \
    X(NONE, WEB_PROXY_PASSWORD, "Web Proxy Password", DM, _, _)                                    \
    X(RW, WEB_PROXY_PAC_SCRIPT, "Web Proxy PAC Script", DM, GetWebProxyScriptUrl,                  \
      SetWebProxyScriptUrl)                                                                        \
    X(RW, ACCOUNT_WITHOUT_CERTIFICATE, "Account Without Certificate", D, GetVerifyCertPortalAcct,  \
      SetverifyCertPortalAcct)                                                                     \
    X(RW, PORTAL_ADDRESS, "Portal Address", D, GetPortalAddress, SetPortalAddress)                 \
    X(RW, PORTAL_VERSION, "Portal Version", D, GetPortalVersion, SetPortalVersion)                 \
    X(RW, RINGTONE_DEVICE, "Ringtone Device", DM, GetRingtoneDeviceName, SetRingtoneDeviceName)    \
    X(RW, VM_IDENTITY, "VM Identity", D, GetZeltoManagerId, SetZeltoManagerId)                     \
    X(RW, END_POINT_LOCATION_TAG, "End Point Location Tag", D, GetEndPointLocationTag,             \
      SetEndPointLocationTag)                                                                      \
    X(RW, CLIENT_EXTERNAL_IP_ADDRESS, "Client External IP Address", D, GetClientExternalIPAddress, \
      SetClientExternalIPAddress)                                                                  \
    X(NONE, PASSPHRASE2, "Passphrase2", D, _, _)                                                   \
    X(NONE, EXTERNAL_ACCESS_TOKEN, "External Access Token", D, _, _)                               \
    X(RW, KIOSK_MODE_CAMERA, "Kiosk Mode Camera", D, GetSelectedCameraKioskMode,                   \
      SetSelectedCameraKioskMode)                                                                  \
    X(RW, KIOSK_MODE_MICROPHONE, "Kiosk Mode Microphone", D, GetSelectedMicKioskMode,              \
      SetSelectedMicKioskMode)                                                                     \
    X(RW, KIOSK_MODE_SPEAKER, "Kiosk Mode Speaker", D, GetSelectedSpkKioskMode,                    \
      SetSelectedSpkKioskMode)                                                                     \
    X(RW, OS_DEFAULT_MODE_MICROPHONE, "OS Default Mode Microphone", D,                             \
      GetSelectedMicOsDefaultMode, SetSelectedMicOsDefaultMode)                                    \
    X(RW, OS_DEFAULT_MODE_SPEAKER, "OS Default Mode Speaker", D, GetSelectedSpkOsDefaultMode,      \
      SetSelectedSpkOsDefaultMode)                                                                 \
    X(RW, SELECTED_CAMERA, "Selected Camera", D, GetSelectedCamera, SetSelectedCamera)             \
    X(RW, SELECTED_MICROPHONE, "Selected Microphone", D, GetSelectedMicrophone,                    \
      SetSelectedMicrophone)                                                                       \
    X(RW, SELECTED_SPEAKER, "Selected Speaker", D, GetSelectedSpeaker, SetSelectedSpeaker)         \
    X(REC, LOG_LEVELS_AND_CATEGORIES, "LogLevelsAndCategories", M, GetLogLevelsAndCategories,      \
      SetLogLevelsAndCategories)                                                                   \
    X(REC, CERT1, "CERT1Value", NONE, GetCert1, SetCert1)                                          \
    X(REC, CERT2, "CERT2Value", NONE, GetCert2, SetCert2)                                          \
    X(REC, CERTPW, "CERTPWValue", NONE, GetCertpw, SetCertpw)                                      \
    X(REC, CAFILE, "CAFILEValue", NONE, GetCafile, SetCafile)                                      \
    X(REC, CADIR, "CADIRValue", NONE, GetCadir, SetCadir)                                          \
    X(REC, ZELTO_CLIENT_PLUGINS, "ZeltoClientPlugins", NONE, GetZeltoClientPlugins,                \
      SetZeltoClientPlugins)

// X(shape, slot, key, default, flags, get, set)
#define APP_CONFIGURATION_UNSIGNED_TABLE(X)                                                        \
    X(RW, MEDIA_LOW_PORT, "Media Low Port", 50000, DM, GetMediaLowPort, SetMediaLowPort)           \
    X(RW, MEDIA_HIGH_PORT, "Media High Port", 65535, DM, GetMediaHighPort, SetMediaHighPort)       \
    X(GET, CURRENT_LANGUAGE, "Current Language", 0, DM, GetCurrentLanguage, _)                     \
    X(RW, SPEAKER_VOLUME, "Speaker Volume V01", 32767, DM, GetSpeakerVolume, SetSpeakerVolume)     \
    X(RW, MICROPHONE_STREAM_VOLUME_GAIN, "Microphone Stream Volume Gain", 65535, DM,               \
      GetMicrophoneStreamVolumeGain, SetMicrophoneStreamVolumeGain)                                \
    X(RW, MICROPHONE_MASTER_VOLUME, "Microphone Master Volume", 19661, DM,                         \
      GetMicrophoneMasterVolume, SetMicrophoneMasterVolume)                                        \
    X(GET, JOIN_RETRY_TIMER, "JoinRetryTimer", 6, DM, GetJoinRetryTimer, _)                        \
    X(SET, PROXY_SETTINGS, "Proxy Settings", 24, DM, _, SetProxySettings)                          \
    X(RW, VIDEO_PREFERENCES, "Video Preferences", 0, DM, GetVideoPreferences, SetVideoPreferences) \
    X(RW, SPEAKER_VOLUME_BOOST, "Speaker Volume Boost", 0, DM, GetSpeakerVolumeBoost,              \
      SetSpeakerVolumeBoost)                                                                       \
    X(RW, FECC_CONTROLLER, "Fecc Controller", 1, D, GetFeccController, SetFeccController)          \
    X(RW, FECC_ENDPOINT, "Fecc Endpoint", 0, D, GetFeccEndpoint, SetFeccEndpoint)                  \
    X(RW, RAVO_SECURED, "Ravo Secured", 0, DM, GetRavoSecured, SetRavoSecured)                     \
    X(RW, SELF_VIEW_PIP_STATUS, "Self View PIP Status", 1, DM, GetSelfViewPIPStatus,               \
      SetSelfViewPIPStatus)                                                                        \
    X(RW, SELF_VIEW_LOOPBACK_POLICY, "Self View Loopback Policy", 2, DM,                           \
      GetSelfViewLoopbackPolicy, SetSelfViewLoopbackPolicy)                                        \
    X(RW, SUPPRESS_UPDATE_CHECK, "Suppress Update Check", 0, DM, GetSuppressUpdateCheck,           \
      SetSuppressUpdateCheck)                                                                      \
    X(RW, AUDIO_IP_PRECEDENCE, "Audio IP Precedence", 0, DM, GetAudioIpPrecedence,                 \
      SetAudioIpPrecedence)                                                                        \
    X(RW, VIDEO_IP_PRECEDENCE, "Video IP Precedence", 0, DM, GetVideoIpPrecedence,                 \
      SetVideoIpPrecedence)                                                                        \
    X(RW, APPLICATION_IP_PRECEDENCE, "Application IP Precedence", 0, DM,                           \
      GetApplicationIpPrecedence, SetApplicationIpPrecedence)                                      \
    X(RW, MESSAGE_IP_PRECEDENCE, "Message IP Precedence", 0, DM, GetMessageIpPrecedence,           \
      SetMessageIpPrecedence)                                                                      \
    X(RW, TEXT_IP_PRECEDENCE, "Text IP Precedence", 0, DM, GetTextIpPrecedence,                    \
      SetTextIpPrecedence)                                                                         \
    X(RW, OAM_IP_PRECEDENCE, "OAM IP Precedence", 0, DM, GetOamIpPrecedence, SetOamIpPrecedence)   \
    X(RW, SIGNALING_IP_PRECEDENCE, "Signaling IP Precedence", 0, DM, GetSignalingIpPrecedence,     \
      SetSignalingIpPrecedence)                                                                    \
    X(GET, CAMERA_START_STOP_TIMER, "CameraStartStopTimer", 500, DM, GetCameraStartStopTimer, _)   \
    X(RW, DEVICE_SELECTION_METHOD, "Device Selection Method V02", 0, DM, GetDeviceSelectionMethod, \
      SetDeviceSelectionMethod)                                                                    \
    X(GET, LOST_DEVICE_REPORT_TIMER, "LostDeviceReportTimer", 500, DM, GetLostDeviceReportTimer,   \
      _)                                                                                           \
    X(RW, AEC_AGC_METHOD, "AEC and AGC Method V02", 3, DM, GetAecAgcMethod, SetAecAgcMethod)       \
    X(RW, BASE_BASE_LAYER_ENCODE_BW_LIMIT, "Base Base Layer Encode BW Limit", 93000, DM,           \
      GetBaseBaseLayerEncodeBwLimit, SetBaseBaseLayerEncodeBwLimit)                                \
    X(RW, MINIMUM_SHOW_BW, "Minimum Show BW", 50000, DM, GetMinimumShowBw, SetMinimumShowBw)       \
    X(RW, DESKTOP_SHARE_FPS, "Desktop Share FPS", 2, DM, GetDesktopShareFps, SetDesktopShareFps)   \
    X(RW, WINDOW_SHARE_FPS, "Window Share FPS", 3, DM, GetWindowShareFps, SetWindowShareFps)       \
    X(RW, BIND_USER_WAIT_TIMEOUT, "BindUser Wait Timeout", 90, DM, GetBindUserWaitTimeout,         \
      SetBindUserWaitTimeout)                                                                      \
    X(RW, DUAL_CORE_HIGH_CPU_THRESHOLD, "Dual Core High CPU Threshold", 85, DM,                    \
      GetDualCoreHighCpuThreshold, SetDualCoreHighCpuThreshold)                                    \
    X(RW, QUAD_CORE_HIGH_CPU_THRESHOLD, "Quad Core High CPU Threshold", 90, DM,                    \
      GetQuadCoreHighCpuThreshold, SetQuadCoreHighCpuThreshold)                                    \
    X(RW, MIN_QUAD_CORE_CPU_SCORE, "Min Quad Core CPU Score", 10000, DM, GetMinQuadCoreCpuScore,   \
      SetMinQuadCoreCpuScore)                                                                      \
    X(RW, RESOURCE_MON_WINDOW_SIZE, "Resource Monitoring Window Size", 5, DM,                      \
      GetResourceMonWindowSize, SetResourceMonWindowSize)                                          \
    X(RW, RESOURCE_MON_PROVING_WINDOW_SIZE, "Resource Monitoring Proving Window Size", 2, DM,      \
      GetResourceMonProvingWindowSize, SetResourceMonProvingWindowSize)                            \
    X(RW, NUMBER_OF_TILES, "Number of Tiles V02", 9, DM, GetNumberOfTiles, SetNumberOfTiles)       \
    X(REC, HOLB_TRIGGER_THRESHOLD, "HolbTriggerThreshold", 120000000, DM, GetHolbTriggerThreshold, \
      SetHolbTriggerThreshold)                                                                     \
    X(REC, HOLB_RECOVERY_THRESHOLD, "HolbRecoveryThreshold", 5000000, DM,                          \
      GetHolbRecoveryThreshold, SetHolbRecoveryThreshold)                                          \
    X(REC, MAX_CAPTURE_WIDTH, "MaxCaptureWidth", 0, M, GetMaxCaptureWidth, SetMaxCaptureWidth)     \
    X(REC, MAX_CAPTURE_HEIGHT, "MaxCaptureHeight", 0, M, GetMaxCaptureHeight, SetMaxCaptureHeight) \
    X(REC, MINI_DUMP_TYPE, "MiniDumpType", 0, M, GetMiniDumpType, SetMiniDumpType)

// X(shape, slot, key, default, flags, get, enable, disable, set)
#define APP_CONFIGURATION_BOOL_TABLE(X)                                                            \
    X(EDS, LOGGING, "Enable Logging", false, DM, LoggingEnabled, EnableLogging, DisableLogging,    \
      SetLogging)                                                                                  \
    X(EDS, AUTO_ANSWER, "Enable Auto Answer", false, DM, AutoAnswerEnabled, EnableAutoAnswer,      \
      DisableAutoAnswer, SetAutoAnswer)                                                            \
    X(EDS, ENTRY_TONE, "Enable Entry Tone", true, DM, EntryToneEnabled, EnableEntryTone,           \
      DisableEntryTone, SetEntryTone)                                                              \
    X(EDS, SHOW_DIALPAD, "Enable Show Dialpad", false, D, ShowDialpadEnabled, EnableShowDialpad,   \
      DisableShowDialpad, SetShowDialpad)                                                          \
    X(EDS, SHOW_STARTMEETING, "Enable Show Startmeeting", false, D, ShowStartmeetingEnabled,       \
      EnableShowStartmeeting, DisableShowStartmeeting, SetShowStartmeeting)                        \
    X(SETS, ECHO_DETECTION, "Enable Echo Detection", false, D, _, EnableEchoDetection,             \
      DisableEchoDetection, SetEchoDetection)                                                      \
    X(EDS, ECHO_CANCELLATION, "Enable Acoustic Echo Cancellation V03", true, D,                    \
      EchoCancellationEnabled, EnableEchoCancellation, DisableEchoCancellation,                    \
      SetEchoCancellation)                                                                         \
    X(EDS, FULL_SCREEN_VIDEO, "Enable Full Screen Video", false, D, GetFullScreenVideo,            \
      EnableFullScreenVideo, DisableFullScreenVideo, SetFullScreenVideo)                           \
    X(EDS, SHOW_TOOLBAR_IN_FULL_SCREEN_VIDEO, "Show Toolbar in Full Screen Video", false, D,       \
      GetShowToolbarInFullScreenVideo, EnableShowToolbarInFullScreenVideo,                         \
      DisableShowToolbarInFullScreenVideo, SetShowToolbarInFullScreenVideo)                        \
    X(EDS, AUDIO_AGC, "Enable Audio Auto Gain Control V03", true, DM, AudioAGCEnabled,             \
      EnableAudioAGC, DisableAudioAGC, SetAudioAGC)                                                \
    X(EDS, AUTO_START, "Enable Auto Start", true, DM, AutoStartEnabled, EnableAutoStart,           \
      DisableAutoStart, SetAutoStart)                                                              \
    X(EDS, AUTO_LOGIN, "Enable Auto LogIn", true, DM, AutoLogInEnabled, EnableAutoLogIn,           \
      DisableAutoLogIn, SetAutoLogIn)                                                              \
    X(EDS, SHOW_PARTICIPANT_NAME, "Enable Show Participant Name", true, DM,                        \
      GetShowConfParticipantName, EnableShowConfParticipantName, DisableShowConfParticipantName,   \
      SetShowConfParticipantName)                                                                  \
    X(EDS, MUTE_MICROPHONE_ON_JOIN, "Enable Mute Microphone On Join", false, DM,                   \
      MuteMicrophoneOnJoinEnabled, EnableMuteMicrophoneOnJoin, DisableMuteMicrophoneOnJoin,        \
      SetMuteMicrophoneOnJoin)                                                                     \
    X(EDS, HIDE_CAMERA_ON_JOIN, "Enable Hide Camera On Join", false, DM, HideCameraOnJoinEnabled,  \
      EnableHideCameraOnJoin, DisableHideCameraOnJoin, SetHideCameraOnJoin)                        \
    X(EDS, MUTE_SPEAKER_ON_JOIN, "Enable Mute Speaker On Join", false, DM,                         \
      MuteSpeakerOnJoinEnabled, EnableMuteSpeakerOnJoin, DisableMuteSpeakerOnJoin,                 \
      SetMuteSpeakerOnJoin)                                                                        \
    X(EDS, EULA_AGREED, "Enable Eula Agreed", false, DM, EulaAgreedEnabled, EnableEulaAgreed,      \
      DisableEulaAgreed, SetEulaAgreed)                                                            \
    X(EDS, RENDERING, "Enable Rendering", true, DM, RenderingEnabled, EnableRendering,             \
      DisableRendering, SetRendering)                                                              \
    X(ED, HIGH_RECEIVE_FRAME_RATE, "Enable High Receive Frame Rate", false, DM,                    \
      HighReceiveFrameRateEnabled, EnableHighReceiveFrameRate, DisableHighReceiveFrameRate, _)     \
    X(EDS, BACKGROUNDING, "Enable Backgrounding", true, DM, BackgroundingEnabled,                  \
      EnableBackgrounding, DisableBackgrounding, SetBackgrounding)                                 \
    X(EDS, PERSONAL_ROOM_FOR_SCHEDULING_MEETING, "Enable Personal Room For Scheduling Meeting",    \
      false, DM, PersonalRoomForSchedulingMeetingEnabled, EnablePersonalRoomForSchedulingMeeting,  \
      DisablePersonalRoomForSchedulingMeeting, SetPersonalRoomForSchedulingMeeting)                \
    X(ED, FULL_DISPLAY_SHARING, "Enable Full Display Sharing", true, DM,                           \
      FullDisplaySharingEnabled, EnableFullDisplaySharing, DisableFullDisplaySharing, _)           \
    X(GS, UPGRADE_TO_XML_COMPLETED, "UpgradeToXmlCompleted", false, DM, GetUpgradeToXmlCompleted,  \
      _, _, SetUpgradeToXmlCompleted)                                                              \
    X(ED, PREFERRED_LAYOUT, "Enable Preferred Layout", true, DM, PreferredLayoutEnabled,           \
      EnablePreferredLayout, DisablePreferredLayout, _)                                            \
    X(G, DO_NOT_CHANGE_MIC_MASTER_VOLUME, "DoNotChangeMicMasterVolumeV01", false, DM,              \
      DoNotChangeMicMasterVolumeEnabled, _, _, _)                                                  \
    X(ED, ZELTO_PROXY_TLS, "Enable Zelto proxy TLS", false, DM, ZeltoProxyTlsEnabled,              \
      EnableZeltoProxyTls, DisableZeltoProxyTls, _)                                                \
    X(ED, LOW_BACKGROUND_TIMEOUT, "Enable Low Background Timeout", false, DM,                      \
      LowBackgroundTimeoutEnabled, EnableLowBackgroundTimeout, DisableLowBackgroundTimeout, _)     \
    X(ED, LETTER_BOX_SCALING, "Allow Letter Box Scaling", true, DM, LetterBoxScalingAllowed,       \
      AllowLetterBoxScaling, DisallowLetterBoxScaling, _)                                          \
    X(GS_REC, LOCAL_APP_SHARE, "EnableLocalAppShare", false, DM, GetLocalAppShare, _, _,           \
      SetLocalAppShare)                                                                            \
    X(EDS_REC, LOG_WINDOW, "EnableLogWindow", false, M, LogWindowEnabled, EnableLogWindow,         \
      DisableLogWindow, SetLogWindow)                                                              \
    X(G, AUDIO_CAPTURE_ENERGY, "ForceAudioCaptureEnergy", false, M, GetAudioCaptureEnergy, _, _,   \
      _)                                                                                           \
    X(G, REMOTE_CONTROL, "EnableRemoteControlInterface", false, M, RemoteControlEnabled, _, _, _)  \
    X(EDS_REC, AUDIO_ONLY, "EnableAudioOnly", false, NONE, AudioOnlyEnabled, EnableAudioOnly,      \
      DisableAudioOnly, SetAudioOnly)                                                              \
    X(GS, PORTAL_IS_CAC2, "PortalIsCac2", false, M, PortalIsCac2, _, _, SetPortalIsCac2)
