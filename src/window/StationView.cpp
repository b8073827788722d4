#include "StationView.h"

#include "BoxDrive.h"
#include "BoxIdentity.h"
#include "StationFile.h"
#include "locale/Catalogue.h"
#include "session/StoredSettings.h"

#include <QCheckBox>
#include <QDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace zt {

// One slot's row: what its box's session reports, its counters, and the
// drive of its box while it runs.
class StationSlot : public cli::BoxDisplay {
public:
    StationSlot(StationView& view, int row) : view_(view), row_(row) {}

    StationView& view_;
    int row_;
    std::unique_ptr<cli::BoxDrive> drive;
    bool stopping = false;
    int boxes = 0, passed = 0, failed = 0;
    QString model, mac, step, rate, result;
    int position = 0, maximum = 0;
    int reached = 0; // percent the current step got to
    QString log;

    void nextBox()
    {
        model.clear();
        mac.clear();
        step.clear();
        rate.clear();
        position = maximum = 0;
        reached = 0;
    }
    void count(const cli::BoxResult& r)
    {
        if (r.outcome.isEmpty())
            return;
        ++boxes;
        const bool ok = r.outcome == QLatin1String("succeeded");
        (ok ? passed : failed) += 1;
        // The session's bar starts over at the job's end; the row keeps
        // how far the last step got (all of it when the box succeeded).
        if (ok)
            reached = 100;
        result = r.outcome;
        if (!r.box.mac.isEmpty())
            mac = r.box.mac;
        if (!r.box.model.isEmpty())
            model = r.box.model;
    }

    // ---- BoxDisplay ----
    void setHttpModel(bool) override {}
    bool unansweredQuestion() const override { return unanswered_; }
    void complain(const QString& text) override { logAppend(text + QStringLiteral("\r\n")); }

    // ---- SessionFrontEnd ----
    void logAppend(const QString& text) override { log += QString(text).remove(u'\r'); }
    void logCleared() override {}
    void statusChanged(const QString&) override {}
    void progressChanged(int, int, int) override {}
    void figuresChanged(const QString&) override {}
    void boxTypeChanged(const QString&) override {}
    void progress(int pos, int max, const QString& text, const QString& figures) override
    {
        position = pos;
        maximum = max;
        // A step's bar; a new step starts its own.
        const int percent = max > 0 ? int(qint64(pos) * 100 / max) : 0;
        if (!text.isEmpty() && text != step) {
            step = text;
            reached = percent;
        } else if (max > 0) {
            reached = std::max(reached, percent);
        }
        rate = figures;
        view_.slotChanged(row_);
    }
    void repaint() override {}
    void commandsChanged(bool) override {}
    void flashCommandChanged(bool) override {}
    void message(MsgType, const QString& text) override { logAppend(text + QStringLiteral("\n")); }
    // The station's answers, as the command line's run on several boxes
    // gives them: the final erase from final-erase, the others from yes.
    MsgResult ask(MsgType, const QString& text) override
    {
        const QString finalErase = Translate(59, QStringLiteral("Really erase entire flash without Bmon?"));
        const cli::CliOptions& o = view_.options_;
        const bool yes = text == finalErase && o.finalErase ? *o.finalErase : o.yes;
        if (!yes && !(text == finalErase && o.finalErase))
            unanswered_ = true;
        logAppend(text + (yes ? QStringLiteral(" yes\n") : QStringLiteral(" no\n")));
        return yes ? MsgResult::Yes : MsgResult::No;
    }
    QString openFile(const TFileDialog&) override { return view_.image_.path; }
    QString saveFile(const TFileDialog&) override { return QString(); }
    void processMessages() override {}
    void boxReady(const QString& m, bool) override
    {
        model = m;
        view_.slotChanged(row_);
    }
    void jobStarted(const QString&) override {}
    void imageChecked(const QString&, qint64, const QString&, quint32) override {}
    void flashLeftChanged(const QString&) override {}
    void ended() override {}

private:
    bool unanswered_ = false;
};

StationView::StationView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("StationView"));
    setWindowTitle(Translate(177, QStringLiteral("Station")));
    auto* layout = new QVBoxLayout(this);
    setUp_ = new QLabel(this);
    layout->addWidget(setUp_);
    table_ = new QTableWidget(0, ColumnCount, this);
    table_->setObjectName(QStringLiteral("StationTable"));
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    QString slotTitle = Translate(158, QStringLiteral("slot"));
    if (!slotTitle.isEmpty())
        slotTitle[0] = slotTitle[0].toUpper();
    table_->setHorizontalHeaderLabels({slotTitle, Translate(36, QStringLiteral("Port:")).remove(u':'),
                                       Translate(178, QStringLiteral("Model")), QStringLiteral("MAC"),
                                       Translate(179, QStringLiteral("Step")), Translate(41, QStringLiteral("Progress")),
                                       Translate(180, QStringLiteral("Rate")), Translate(181, QStringLiteral("Result")),
                                       Translate(182, QStringLiteral("Passed")), Translate(183, QStringLiteral("Failed")),
                                       QString()});
    table_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table_->horizontalHeader()->setSectionResizeMode(ColStep, QHeaderView::Stretch);
    table_->horizontalHeader()->setMinimumSectionSize(60);
    layout->addWidget(table_);
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { openLog(row); });

    auto* buttons = new QHBoxLayout;
    startAll_ = new QPushButton(Translate(184, QStringLiteral("Start all")), this);
    startAll_->setObjectName(QStringLiteral("StartAll"));
    continuous_ = new QCheckBox(Translate(187, QStringLiteral("Continuous")), this);
    continuous_->setObjectName(QStringLiteral("Continuous"));
    unlock_ = new QPushButton(Translate(188, QStringLiteral("Unlock settings")), this);
    unlock_->setObjectName(QStringLiteral("Unlock"));
    buttons->addWidget(startAll_);
    buttons->addWidget(continuous_);
    buttons->addStretch();
    buttons->addWidget(unlock_);
    layout->addLayout(buttons);
    connect(startAll_, &QPushButton::clicked, this, &StationView::startAll);
    connect(unlock_, &QPushButton::clicked, this, &StationView::askToUnlock);
    resize(1280, 280);
    updateLock();
}

StationView::~StationView()
{
    for (auto& slot : slots_)
        if (slot->drive && !slot->drive->finished())
            slot->drive->abort(QStringLiteral("exit"));
    slots_.clear();
}

bool StationView::load(const QString& path, QString* error)
{
    // The file is read as zentaro-cli reads it: the same parser.
    cli::CliOptions o;
    if (!cli::ParseCommandLine({QStringLiteral("--station"), path}, &o, error))
        return false;
    const StoredSettings stored = ReadStoredSettings();
    net_ = cli::StationNet(o, stored);
    std::vector<cli::PlannedBox> plan;
    if (cli::PlanBoxes(o, stored.port, net_.firstBoxIp, &plan, error) != cli::ExitOk)
        return false;
    cli::SlotImage image;
    if (o.command == cli::Command::Flash || o.command == cli::Command::Verify) {
        image.path = QFileInfo(o.argument).absoluteFilePath();
        quint32 crc = 0;
        qint64 size = 0;
        if (!cli::FileCrc32(image.path, &crc, &size, error))
            return false;
        if (o.imageCrc && *o.imageCrc != crc) {
            *error = QStringLiteral("the image %1 has CRC-32 %2, the station file %3 expects %4: it is not the station's image")
                         .arg(o.argument, cli::Crc32Hex(crc), path, cli::Crc32Hex(*o.imageCrc));
            return false;
        }
        image.size = size;
        image.crc = crc;
    }
    options_ = o;
    plan_ = std::move(plan);
    image_ = image;
    continuous_->setChecked(options_.continuous);
    setUp_->setText(QStringLiteral("%1: %2 %3").arg(QFileInfo(path).fileName(), options_.commandName,
                                                    QFileInfo(image_.path).fileName()));
    slots_.clear();
    table_->setRowCount(int(plan_.size()));
    for (int row = 0; row < int(plan_.size()); ++row) {
        slots_.push_back(std::make_unique<StationSlot>(*this, row));
        for (int c = 0; c < ColumnCount; ++c)
            if (c != ColProgress && c != ColButton)
                table_->setItem(row, c, new QTableWidgetItem);
        table_->item(row, ColSlot)->setText(plan_[size_t(row)].slot);
        table_->item(row, ColPort)->setText(plan_[size_t(row)].port);
        auto* bar = new QProgressBar(table_);
        bar->setFormat(QStringLiteral("%p%"));
        table_->setCellWidget(row, ColProgress, bar);
        auto* button = new QPushButton(table_);
        button->setObjectName(QStringLiteral("Slot") + QString::number(row));
        connect(button, &QPushButton::clicked, this, [this, row] {
            slots_[size_t(row)]->drive ? stopSlot(row) : startSlot(row);
        });
        table_->setCellWidget(row, ColButton, button);
        slotChanged(row);
    }
    return true;
}

bool StationView::running() const
{
    for (const auto& slot : slots_)
        if (slot->drive)
            return true;
    return false;
}

QPushButton* StationView::slotButton(int row) const
{
    return qobject_cast<QPushButton*>(table_->cellWidget(row, ColButton));
}

QString StationView::slotLog(int row) const { return slots_.at(size_t(row))->log; }

void StationView::startAll()
{
    for (int row = 0; row < slotCount(); ++row)
        if (!slots_[size_t(row)]->drive)
            startSlot(row);
}

void StationView::startSlot(int row)
{
    StationSlot& slot = *slots_.at(size_t(row));
    if (slot.drive)
        return;
    const cli::PlannedBox& box = plan_[size_t(row)];
    const int timeoutS = options_.timeoutS ? *options_.timeoutS : 0;
    const int jobTimeoutS = options_.jobTimeoutS ? *options_.jobTimeoutS : 0;
    cli::BoxOrder order = cli::SlotOrder(options_, plan_, box, net_, image_, timeoutS, jobTimeoutS);
    slot.stopping = false;
    slot.nextBox();
    slot.result.clear();
    slot.drive = std::make_unique<cli::BoxDrive>(options_, std::move(order), slot, QStringLiteral("slot ") + box.slot);
    cli::BoxDrive* drive = slot.drive.get();
    drive->wantNext = [this, &slot](const cli::BoxResult&) {
        return continuous_->isChecked() && !slot.stopping && (options_.count == 0 || slot.boxes + 1 < options_.count);
    };
    drive->boxDone = [this, &slot, row](const cli::BoxResult& r) {
        slot.count(r);
        slot.nextBox();
        slotChanged(row);
        emit boxFinished(row, r.outcome);
    };
    drive->start([this, &slot, row, drive](const cli::BoxResult& r) {
        slot.count(r);
        if (r.outcome.isEmpty())
            slot.result.clear();
        // The drive goes once its own call has returned.
        QMetaObject::invokeMethod(
            this,
            [this, &slot, row, drive] {
                if (slot.drive.get() == drive)
                    slot.drive.reset();
                slotChanged(row);
            },
            Qt::QueuedConnection);
        slotChanged(row);
        if (!r.outcome.isEmpty())
            emit boxFinished(row, r.outcome);
    });
    slotChanged(row);
}

void StationView::stopSlot(int row)
{
    StationSlot& slot = *slots_.at(size_t(row));
    if (!slot.drive)
        return;
    slot.stopping = true;
    slot.drive->abort(Translate(186, QStringLiteral("Stop")));
}

void StationView::askToUnlock()
{
    if (!locked_)
        return;
    const auto answer = QMessageBox::question(this, windowTitle(),
                                              Translate(189, QStringLiteral("The station is running. Unlock its settings anyway?")));
    if (answer == QMessageBox::Yes) {
        unlocked_ = true;
        updateLock();
    }
}

void StationView::openLog(int row)
{
    if (row < 0 || row >= slotCount())
        return;
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("SlotLog"));
    dialog->setWindowTitle(Translate(190, QStringLiteral("Log of slot %1")).arg(plan_[size_t(row)].slot));
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QPlainTextEdit(dialog);
    text->setReadOnly(true);
    text->setPlainText(slots_[size_t(row)]->log);
    layout->addWidget(text);
    dialog->resize(640, 400);
    dialog->show();
}

void StationView::slotChanged(int row)
{
    if (row < 0 || row >= slotCount() || !table_->item(row, ColModel))
        return;
    const StationSlot& slot = *slots_[size_t(row)];
    table_->item(row, ColModel)->setText(slot.model);
    table_->item(row, ColMac)->setText(slot.mac);
    table_->item(row, ColStep)->setText(slot.step);
    table_->item(row, ColRate)->setText(slot.rate);
    table_->item(row, ColResult)->setText(slot.result);
    table_->item(row, ColPassed)->setText(QString::number(slot.passed));
    table_->item(row, ColFailed)->setText(QString::number(slot.failed));
    if (auto* bar = qobject_cast<QProgressBar*>(table_->cellWidget(row, ColProgress))) {
        bar->setRange(0, 100);
        bar->setValue(std::clamp(slot.reached, 0, 100));
    }
    if (QPushButton* button = slotButton(row))
        button->setText(slot.drive ? Translate(186, QStringLiteral("Stop")) : Translate(185, QStringLiteral("Start")));
    updateLock();
}

void StationView::updateLock()
{
    const bool runs = running();
    if (!runs)
        unlocked_ = false;
    locked_ = runs && !unlocked_;
    continuous_->setEnabled(!locked_);
    unlock_->setEnabled(locked_);
}

} // namespace zt
