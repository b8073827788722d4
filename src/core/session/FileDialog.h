// What a file dialog asks for: its title and its filter in the form
// "Description (*.a; *.b)|*.a; *.b|Other|*.c||".
#pragma once
#include <QString>
#include <QStringList>

namespace zt {

// What a dialog chooses: a front end that is handed a copy of the
// session's dialog (from another thread) still knows which one it is.
enum class DialogRole { Other, Image, Backup };

struct TFileDialog {
    QString title;
    QString filter;
    bool mustExist = false;        // open: path and file must exist
    bool overwritePrompt = false;  // save: ask before replacing a file
    QString directory;             // where it opens; "": where the toolkit likes
    QStringList recent;            // open: files chosen lately, newest first
    QString selected;              // open: the file it starts with ("": none)
    DialogRole role = DialogRole::Other;
};

} // namespace zt
