// What the window's controller needs of the widgets that show it: the log
// memo, redrawing the model, the event pump, message boxes and file
// dialogs, and the events a front end follows instead of watching the
// controls.  The widget window implements it with widgets, the tests with
// a recorder that answers the dialogs.
#pragma once
#include "FormModel.h"
#include "session/SessionFrontEnd.h"

#include <QString>

namespace zt {

class Surfaces {
public:
    virtual ~Surfaces() = default;

    // The log memo: raw text with CR LF line breaks, appended at the end.
    virtual void memoAppend(const QString& text) = 0;
    virtual void memoClear() = 0;
    // The window keeps a bounded tail of the log: its oldest `lines` whole
    // lines are gone.  A front end that keeps everything (a log file)
    // ignores it.
    virtual void memoDropLines(int lines) {}

    // A part of the form model changed; show it (may be called often).
    virtual void formChanged(FormPart part) = 0;
    // Paint the window now: the work that follows blocks the thread.
    virtual void repaint() = 0;
    // Handle every pending window event (clicks, received data, paints).
    virtual void processMessages() = 0;
    // One pass over the pending window events, saying whether it handled
    // any.  A pass after one that handled nothing finds nothing either, so
    // a loop told to let events run several times may stop there.  The
    // default cannot tell and says it did.
    virtual bool processPendingMessages()
    {
        processMessages();
        return true;
    }

    virtual MsgResult messageBox(MsgType type, const QString& text, MsgButtons buttons) = 0;
    // The chosen path, "" when the user cancelled.
    virtual QString openFileDialog(const TFileDialog& dialog) = 0;
    virtual QString saveFileDialog(const TFileDialog& dialog) = 0;

    // Show or hide the main window.
    virtual void showWindow(bool visible) = 0;
    // The application is asked to end: leave the main event loop.
    virtual void terminate() = 0;

    // ---- events (a front end may ignore them) ----
    // The box is ready for jobs: its model, and whether it is reached over
    // the network.
    virtual void boxReady(const QString& model, bool networked) {}
    // The attach stopped before it could talk to the box (its UDP port
    // cannot be bound): no box will become ready on this connection.
    virtual void attachFailed(const QString& reason) {}
    // A job began; name is what it does ("flash", "backup", ...).
    virtual void jobStarted(const QString& name) {}
    // The progress bar moved or its range changed; text is the status
    // label's, figures those of status bar panel 2 (rate, time left).
    virtual void progress(int position, int maximum, const QString& text, const QString& figures) {}
    // A job that did not succeed ended after the box's flash was changed.
    virtual void flashLeftChanged(const QString& name) {}
    // A job ended; detail is the reason of a failure (the error box's text).
    virtual void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) {}
};

} // namespace zt
