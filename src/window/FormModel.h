// State of the main window's controls, kept by the core.  A front end (the
// widget window, the test recorder, a terminal front end) shows it and feeds
// the user's changes back before calling the matching handler.
#pragma once
#include "session/FileDialog.h"

#include <QString>
#include <QStringList>
#include <array>

namespace zt {

struct TControl {
    QString caption;
    bool visible = true;
    bool enabled = true;
};

struct TButton : TControl {
    int tag = 0;
};

struct TCheckBox : TControl {
    bool checked = false;
};

struct TEdit : TControl {
    QString text;
};

// A drop-down list: its text is the selected item's, "" without selection.
struct TComboBox : TControl {
    QStringList items;
    int itemIndex = -1;
    QString text() const { return itemIndex >= 0 && itemIndex < items.size() ? items[itemIndex] : QString(); }
    int indexOf(const QString& s) const { return items.indexOf(s); }
};

struct TMenuItem : TControl {
    bool checked = false;
};

struct TProgressBar {
    int min = 0;
    int max = 100;
    int position = 0;
};

struct TStatusBar {
    static constexpr std::array<int, 3> widths{120, 0, 100};
    std::array<QString, 3> panels;
};

// Which part of the model changed.
enum class FormPart {
    Controls,   // buttons, check box, edits, lists, menus, captions
    Status,     // Lb_Status
    Progress,   // PB_Progress
    StatusBar,  // StatusBar1 panels
    Caption,    // window caption
};

} // namespace zt

namespace zt {

// The filter of a file dialog in the platform's form: "Description (*.a *.b)"
// entries, one per filter of "Description|*.a; *.b|...||"; the tool's own
// descriptions in the current language.
QStringList DialogFilterList(const QString& filter);

} // namespace zt
