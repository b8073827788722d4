// The window as a station: a row per slot of a station file (the same file
// zentaro-cli --station reads), each slot's box driven on its own session
// thread as the command line's run drives it (BoxDrive).  Start all, Start
// and Stop per slot, Continuous (box after box on each slot); the
// settings are locked while a slot runs, and unlocking asks first.  A
// double click on a row shows that slot's log.
#pragma once
#include "BoxPlan.h"
#include "CliOptions.h"
#include "SlotOrder.h"

#include <QWidget>
#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;

namespace zt {

class StationSlot;

class StationView : public QWidget {
    Q_OBJECT
public:
    enum Column { ColSlot, ColPort, ColModel, ColMac, ColStep, ColProgress, ColRate, ColResult, ColPassed, ColFailed,
                  ColButton, ColumnCount };

    explicit StationView(QWidget* parent = nullptr);
    ~StationView() override;

    // Reads the station file; false with *error saying why.
    bool load(const QString& path, QString* error);

    int slotCount() const { return int(slots_.size()); }
    bool running() const;
    bool settingsLocked() const { return locked_; }
    QTableWidget* table() const { return table_; }
    QPushButton* startAllButton() const { return startAll_; }
    QPushButton* slotButton(int row) const;
    QCheckBox* continuousBox() const { return continuous_; }
    QPushButton* unlockButton() const { return unlock_; }
    // The slot's whole log so far.
    QString slotLog(int row) const;

    void startSlot(int row);
    void stopSlot(int row);
    void startAll();
    // Unlocks the settings after asking (while a slot runs).
    void askToUnlock();
    void openLog(int row);

signals:
    // A slot's box has its result (also each box of a continuous slot).
    void boxFinished(int row, const QString& outcome);

private:
    friend class StationSlot;
    void slotChanged(int row);
    void updateLock();

    cli::CliOptions options_;
    std::vector<cli::PlannedBox> plan_;
    cli::SlotNet net_;
    cli::SlotImage image_;
    std::vector<std::unique_ptr<StationSlot>> slots_;
    QLabel* setUp_ = nullptr;
    QTableWidget* table_ = nullptr;
    QPushButton* startAll_ = nullptr;
    QCheckBox* continuous_ = nullptr;
    QPushButton* unlock_ = nullptr;
    bool locked_ = false;
    bool unlocked_ = false; // the user unlocked while the station runs
};

} // namespace zt
