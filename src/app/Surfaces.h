// What the core needs of a front end: the log memo, redrawing the model,
// the event pump, message boxes and file dialogs.  The widget window
// implements it with widgets, the tests with a recorder that answers the
// dialogs.
#pragma once
#include "FormModel.h"

#include <QString>

namespace zt {

enum class MsgType { Error, Warning, Information, Confirmation };
enum class MsgButtons { Ok, YesNo };
enum class MsgResult { Ok, Yes, No };

class Surfaces {
public:
    virtual ~Surfaces() = default;

    // The log memo: raw text with CR LF line breaks, appended at the end.
    virtual void memoAppend(const QString& text) = 0;
    virtual void memoClear() = 0;

    // A part of the form model changed; show it (may be called often).
    virtual void formChanged(FormPart part) = 0;
    // Paint the window now: the work that follows blocks the thread.
    virtual void repaint() = 0;
    // Handle every pending window event (clicks, received data, paints).
    virtual void processMessages() = 0;

    virtual MsgResult messageBox(MsgType type, const QString& text, MsgButtons buttons) = 0;
    // The chosen path, "" when the user cancelled.
    virtual QString openFileDialog(const TFileDialog& dialog) = 0;
    virtual QString saveFileDialog(const TFileDialog& dialog) = 0;

    // Show or hide the main window.
    virtual void showWindow(bool visible) = 0;
    // The application is asked to end: leave the main event loop.
    virtual void terminate() = 0;
};

} // namespace zt
