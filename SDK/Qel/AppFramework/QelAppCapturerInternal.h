#pragma once
// What the capturer's own files share: the audio half of attach, detach
// and teardown, and the lock guard.
#include "QelAppCapturer.h"
#include "QelAppFrameworkInternal.h"

// Holds a QelMutex for a scope.
class QelAppCapturerLock
{
  public:
    explicit QelAppCapturerLock(QelMutex* mutex) : m_mutex(mutex) { QelMutexLock(m_mutex); }
    ~QelAppCapturerLock() { QelMutexUnlock(m_mutex); }
    QelAppCapturerLock(const QelAppCapturerLock&) = delete;
    QelAppCapturerLock& operator=(const QelAppCapturerLock&) = delete;

  private:
    QelMutex* m_mutex;
};

// Builds the microphone's audio local source for the attached participant.
void QelAppCapturerAttachAudio_(QelAppCapturer* capturer);
// Releases it (sending must have ended).
void QelAppCapturerDetachAudio_(QelAppCapturer* capturer);
// Stops audio and removes the microphone with its processing objects.
void QelAppCapturerDestructAudio_(QelAppCapturer* capturer);
// Feeds the attenuator one frame (k sub-frames of n / k samples with their
// voice flags) and applies its gain to the n samples in place. Frames
// without sub-frames are left alone.
void QelAppCapturerAttenuate_(QelAudioNoiseAttenuator* attenuator, const int32_t* flags, uint32_t k,
                              int16_t* samples, uint32_t n);
// The construction log line of the CPU encode budget.
void QelAppCapturerLogCpuBudget_(const QelAppCapturer* capturer);

// The camera's source record, else the external video record.
QelVideoCapturerInfo* QelAppCapturerCurrentVideoSource_(QelAppCapturer* capturer);
// 2 x (up x ((x / 2) / down)), in that order of integer steps; x when up or
// down is 0.
uint32_t QelAppCapturerScale_(uint32_t x, uint32_t up, uint32_t down);
// Stops video and preview and removes the camera.
void QelAppCapturerDestructVideo_(QelAppCapturer* capturer);

// A video source record with its local source (when attached) of this name;
// NULL when it cannot be built.
QelVideoCapturerInfo* QelAppCapturerNewVideoInfo_(QelAppCapturer* capturer, const char* name);
void QelAppCapturerFreeVideoInfo_(QelAppCapturer* capturer, QelVideoCapturerInfo* info);
// max(1, d x ceil(capture rate / (d x preview rate))).
uint32_t QelAppCapturerPreviewDivider_(uint32_t captureRate, uint32_t frameDivider,
                                       uint32_t previewRate);
// Sets the source's send bit-rate cap for its crop size.
void QelAppCapturerApplySendCap_(QelAppCapturer* capturer, QelVideoCapturerInfo* info);
// One delivered frame of a video source: the capture rate, every
// divider-th frame cropped, scaled, rotated by the orientation code, sent
// and previewed, then the rate shaping. A pushed frame is read by its
// source's format and deinterlaced when the capturer asks for it.
void QelAppCapturerProcessVideoFrame_(QelVideoCapturerInfo* info, QelVideoFrame* frame,
                                      uint32_t orientation, bool pushed);
