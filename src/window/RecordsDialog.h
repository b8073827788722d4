// File > Records...: the records of the jobs as a table, with filters
// (since a date, a box's MAC, a slot, an outcome), Export CSV, and the
// setting of where the records go.
#pragma once
#include "records/Record.h"

#include <QDialog>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace zt {

class WindowRecords;

class RecordsDialog : public QDialog {
    Q_OBJECT
public:
    RecordsDialog(WindowRecords& records, QWidget* parent = nullptr);

    // The records the table shows.
    const std::vector<records::Record>& shown() const { return shown_; }

private:
    void refresh();
    void exportCsv();
    void applySetting();
    void showSetting();

    WindowRecords& records_;
    std::vector<records::Record> shown_;
    QLineEdit* since_ = nullptr;
    QLineEdit* mac_ = nullptr;
    QLineEdit* slot_ = nullptr;
    QComboBox* outcome_ = nullptr;
    QTableWidget* table_ = nullptr;
    QLabel* status_ = nullptr;
    QComboBox* target_ = nullptr;
    QLineEdit* server_ = nullptr;
    QLabel* where_ = nullptr;
};

} // namespace zt
