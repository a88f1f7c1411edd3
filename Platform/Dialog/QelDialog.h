// Modal alerts with two buttons and an optional "do not ask again" check
// box, shown on the main thread.
//
// Back ends:
// - scripted: answers come from a list (tests, or the environment variable
//   QEL_DIALOG_ANSWERS naming them, for example "No,Join,Yes+ticked"); each
//   shown alert is recorded;
// - Xlib: a small window with the texts, the check box and two buttons;
// - none: no display could be opened; the alert is not shown, the answer is
//   QEL_DIALOG_NOT_SHOWN and a log line says why.
// The default is chosen at the first alert: scripted when QEL_DIALOG_ANSWERS
// is set, else Xlib when a display opens, else none.
#ifndef QEL_DIALOG_H
#define QEL_DIALOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Answers: the first button 1000, the second 1001 (as the platform alerts
// number them); any other value is "no button" (window closed, time-out).
enum {
  QEL_DIALOG_FIRST_BUTTON = 1000,
  QEL_DIALOG_SECOND_BUTTON = 1001,
  QEL_DIALOG_CLOSED = 0,
  QEL_DIALOG_NOT_SHOWN = -1
};

typedef enum QelDialogBackEnd_ {
  QEL_DIALOG_BACK_END_DEFAULT = 0,  // choose at the first alert (see above)
  QEL_DIALOG_BACK_END_SCRIPTED = 1,
  QEL_DIALOG_BACK_END_XLIB = 2,
  QEL_DIALOG_BACK_END_NONE = 3
} QelDialogBackEnd_;

typedef struct QelDialogAlert {
  const char* messageText;      // the bold first line
  const char* informativeText;  // may hold line feeds
  const char* firstButton;      // answers QEL_DIALOG_FIRST_BUTTON
  const char* secondButton;     // answers QEL_DIALOG_SECOND_BUTTON
  const char* suppressionText;  // check box title; NULL: no check box
} QelDialogAlert;

// Runs the alert modally on the calling thread (the main thread) and returns
// the answer; *suppressed (may be NULL) receives the check box state.
int32_t QelDialogRunAlert(const QelDialogAlert* alert, bool* suppressed);

void QelDialogSetBackEnd(QelDialogBackEnd_ backEnd);
QelDialogBackEnd_ QelDialogGetBackEnd();

// ---- scripted back end ------------------------------------------------------
// Comma-separated answers, each a button title, optionally followed by
// "+ticked" (the check box is ticked when the alert has one). A title that
// names no button of the alert answers QEL_DIALOG_CLOSED. With no answer
// left, the alert answers QEL_DIALOG_NOT_SHOWN. Selects the scripted back end.
void QelDialogScriptAnswers(const char* answers);
// Alerts shown by the scripted back end since the last QelDialogScriptAnswers.
size_t QelDialogScriptShownCount();
// Copies of the texts of a shown alert ("" for a missing text); false when
// the index is out of range.
bool QelDialogScriptShown(size_t index, char* messageText, size_t messageSize,
                          bool* hadCheckBox);

// ---- Xlib back end ----------------------------------------------------------
// The display to open (NULL: $DISPLAY) and a time limit in milliseconds
// after which an unanswered alert closes with QEL_DIALOG_CLOSED (0: none).
void QelDialogXlibConfigure(const char* displayName, uint32_t timeoutMs);

// Window title and fixed geometry of the Xlib alert, so that tools can find
// the window and its controls (points inside the window).
#define QEL_DIALOG_XLIB_TITLE "Zelto"
#define QEL_DIALOG_XLIB_WIDTH 520
#define QEL_DIALOG_XLIB_HEIGHT 220
typedef struct QelDialogXlibPoint {
  int32_t x;
  int32_t y;
} QelDialogXlibPoint;
QelDialogXlibPoint QelDialogXlibFirstButtonCenter();
QelDialogXlibPoint QelDialogXlibSecondButtonCenter();
QelDialogXlibPoint QelDialogXlibCheckBoxCenter();

#ifdef __cplusplus
}
#endif

#endif
