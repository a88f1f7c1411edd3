#pragma once
// The device tests before a call: the camera test (the self-view preview),
// the microphone test (the capture chain runs, nothing is sent) and the
// speaker test (AppSounds.h). Each start is refused outside IDLE and
// returns false when refused or failed; each stop returns false without a
// media object.
struct AppLogic;

bool LogicStartCameraTest(AppLogic* logic);
// A camera configured for the current 'Video Preferences', chosen afresh
// when the preference changed since.
bool LogicSelectCameraForTest(AppLogic* logic);
// Stops the preview and blanks the shared video frame.
bool LogicStopCameraTest(AppLogic* logic);
bool LogicStartMicrophoneTest(AppLogic* logic);
bool LogicSelectMicrophoneForTest(AppLogic* logic);
bool LogicStartMicrophoneForTest(AppLogic* logic);
// Stops the microphone and puts its master volume back.
bool LogicStopMicrophoneTest(AppLogic* logic);
