// Modal alerts with two buttons and an optional "do not ask again" check
// box, and the views of modeless diagnostic windows (QelDialogWindow.h),
// shown on the main thread.
//
// Back ends (a QelDialogOps table each, chosen at the layer's
// initialisation):
// - Linux (kQelDialogXlibOps, the default): a small Xlib window with the
//   texts, the check box and two buttons; when no display can be opened the
//   alert is not shown and the answer is QEL_DIALOG_NOT_SHOWN;
// - virtual (QelDialogTesting.h): answers come from a scripted list and each
//   shown alert is recorded.
#ifndef QEL_DIALOG_H
#define QEL_DIALOG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    // Answers: the first button 1000, the second 1001 (as the platform alerts
    // number them); any other value is "no button" (window closed, time-out).
    enum
    {
        QEL_DIALOG_FIRST_BUTTON = 1000,
        QEL_DIALOG_SECOND_BUTTON = 1001,
        QEL_DIALOG_CLOSED = 0,
        QEL_DIALOG_NOT_SHOWN = -1
    };

    typedef struct QelDialogAlert
    {
        const char* messageText;     // the bold first line
        const char* informativeText; // may hold line feeds
        const char* firstButton;     // answers QEL_DIALOG_FIRST_BUTTON
        const char* secondButton;    // answers QEL_DIALOG_SECOND_BUTTON
        const char* suppressionText; // check box title; NULL: no check box
    } QelDialogAlert;

    struct QelDialogWindow;

    typedef struct QelDialogOps
    {
        const char* name;
        // Shows the alert modally on the calling thread; *suppressed is never NULL.
        int32_t (*runAlert)(const QelDialogAlert* alert, bool* suppressed);
        // Shows a modeless window model (QelDialogWindow.h) on the main thread;
        // the view, or NULL when it cannot be shown.
        void* (*openWindow)(struct QelDialogWindow* window);
        // Takes the view down; the model notifies its owner.
        void (*closeWindow)(void* view);
        // Draws the model again.
        void (*redrawWindow)(void* view);
    } QelDialogOps;

    // The Linux back end.
    extern const QelDialogOps kQelDialogXlibOps;

    // Chooses the back end of the layer (NULL: the Linux back end, also the
    // choice when this is never called).
    void QelDialogInitialize(const QelDialogOps* ops);
    const QelDialogOps* QelDialogGetOps();

    // Runs the alert modally on the calling thread (the main thread) and returns
    // the answer; *suppressed (may be NULL) receives the check box state.
    int32_t QelDialogRunAlert(const QelDialogAlert* alert, bool* suppressed);

    // ---- Linux back end ---------------------------------------------------------
    // The display to open (NULL: $DISPLAY) and a time limit in milliseconds
    // after which an unanswered alert closes with QEL_DIALOG_CLOSED (0: none).
    void QelDialogXlibConfigure(const char* displayName, uint32_t timeoutMs);

// Window title and fixed geometry of the Xlib alert, so that tools can find
// the window and its controls (points inside the window).
#define QEL_DIALOG_XLIB_TITLE "Zelto"
#define QEL_DIALOG_XLIB_WIDTH 520
#define QEL_DIALOG_XLIB_HEIGHT 220
    typedef struct QelDialogXlibPoint
    {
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
