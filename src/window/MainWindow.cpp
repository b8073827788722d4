#include "MainWindow.h"
#include "common/EventPass.h"
#include "locale/Catalogue.h"
#include "qxtest/qxtest.h"
#include "session/StoredSettings.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSettings>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QTextOption>
#include <QTranslator>
#include <algorithm>

namespace zt {

namespace {

void ApplyControl(QWidget* w, const TControl& c)
{
    if (w->isVisibleTo(w->parentWidget()) != c.visible)
        w->setVisible(c.visible);
    if (w->isEnabled() != c.enabled)
        w->setEnabled(c.enabled);
}

template <typename W>
void ApplyText(W* w, const QString& text)
{
    if (w->text() != text)
        w->setText(text);
}

void ApplyTitle(QGroupBox* w, const QString& text)
{
    if (w->title() != text)
        w->setTitle(text);
}

void ApplyCombo(QComboBox* w, const TComboBox& c)
{
    const QSignalBlocker block(w);
    QStringList current;
    for (int i = 0; i < w->count(); ++i)
        current.append(w->itemText(i));
    if (current != c.items) {
        w->clear();
        w->addItems(c.items);
    }
    if (w->currentIndex() != c.itemIndex)
        w->setCurrentIndex(c.itemIndex);
    // The chosen name in full, also when the box cuts it.
    if (w->toolTip() != c.text())
        w->setToolTip(c.text());
    ApplyControl(w, c);
}


void ApplyAction(QAction* a, const TMenuItem& m)
{
    if (a->text() != m.caption)
        a->setText(m.caption);
    a->setVisible(m.visible);
    a->setEnabled(m.enabled);
    if (a->isCheckable() && a->isChecked() != m.checked) {
        const QSignalBlocker block(a);
        a->setChecked(m.checked);
    }
}

void ApplyMenu(QMenu* menu, const TMenuItem& m)
{
    if (menu->title() != m.caption)
        menu->setTitle(m.caption);
    menu->menuAction()->setVisible(m.visible);
    menu->menuAction()->setEnabled(m.enabled);
}

} // namespace

MainWindow::MainWindow(TForm1Options options)
    : form_(std::make_unique<TForm1>(*this, std::move(options)))
{
    setObjectName(QStringLiteral("TForm1"));
    buildWidgets();
    buildMenus();
    connectInput();
    // Files are dropped onto the window as a whole: the fields that take
    // text would otherwise take a file's name.
    setAcceptDrops(true);
    for (QWidget* field : std::initializer_list<QWidget*>{PcIP, BoxIP, Memo, Memo->viewport()})
        field->setAcceptDrops(false);
    syncControls();
    // The design's size is the smallest (the client area's minimum with the
    // menu and status bars); the user may make it larger.
    resize(minimumSizeHint());
    restoreWindowSize();
}

MainWindow::~MainWindow()
{
    // A start-up that failed saves no settings.
    if (form_->Tag != -99)
        saveWindowSize();
    if (qtTranslator_)
        QCoreApplication::removeTranslator(qtTranslator_.get());
}

void MainWindow::restoreWindowSize()
{
    const QSettings store(QString::fromLatin1(SettingsOrganisation), QString::fromLatin1(SettingsApplication));
    const QSize stored = store.value(QString::fromLatin1(WindowSizeKey)).toSize();
    if (stored.isValid())
        resize(stored.expandedTo(minimumSizeHint()));
}

void MainWindow::saveWindowSize()
{
    QSettings store(QString::fromLatin1(SettingsOrganisation), QString::fromLatin1(SettingsApplication));
    // A maximized window keeps the size it had before.
    store.setValue(QString::fromLatin1(WindowSizeKey), isMaximized() ? normalGeometry().size() : size());
    store.sync();
}

QString MainWindow::QtTranslationFile(int languageRow)
{
    // Qt's translations by the files Debian ships (qt6-translations-l10n):
    // Norwegian Bokmål has none of its own; Portuguese takes the
    // Brazilian file when there is no European one.
    QStringList names;
    switch (languageRow) {
    case LangGER:
        names = {QStringLiteral("qtbase_de")};
        break;
    case LangNOR:
        names = {QStringLiteral("qtbase_nb"), QStringLiteral("qtbase_no")};
        break;
    case LangTUR:
        names = {QStringLiteral("qtbase_tr")};
        break;
    case LangSPA:
        names = {QStringLiteral("qtbase_es")};
        break;
    case LangPOR:
        names = {QStringLiteral("qtbase_pt_PT"), QStringLiteral("qtbase_pt"), QStringLiteral("qtbase_pt_BR")};
        break;
    default:
        break;
    }
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const QString& name : names) {
        const QFileInfo file(folder + QLatin1Char('/') + name + QStringLiteral(".qm"));
        if (file.isFile())
            return file.filePath();
    }
    return QString();
}

bool MainWindow::loadQtTranslation(int languageRow)
{
    qtLanguage_ = languageRow;
    if (qtTranslator_) {
        QCoreApplication::removeTranslator(qtTranslator_.get());
        qtTranslator_.reset();
    }
    const QString file = QtTranslationFile(languageRow);
    if (file.isEmpty())
        return false;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(file))
        return false;
    QCoreApplication::installTranslator(translator.get());
    qtTranslator_ = std::move(translator);
    return true;
}

void MainWindow::syncControls()
{
    const TForm1& f = *form_;
    if (windowTitle() != f.Caption)
        setWindowTitle(f.Caption);
    // Qt's own texts (file dialogs, Yes and No) in the window's language.
    if (qtLanguage_ != LanguageIndex)
        loadQtTranslation(LanguageIndex);

    ApplyTitle(GB_Serial, f.GB_Serial.caption);
    ApplyControl(GB_Serial, f.GB_Serial);
    ApplyText(Label3, f.Label3.caption);
    ApplyCombo(ComComboBox1, f.ComComboBox1);
    ApplyText(CB_UseNet, f.CB_UseNet.caption);
    CB_UseNet->adjustSize();
    if (CB_UseNet->isChecked() != f.CB_UseNet.checked) {
        const QSignalBlocker block(CB_UseNet);
        CB_UseNet->setChecked(f.CB_UseNet.checked);
    }
    ApplyControl(CB_UseNet, f.CB_UseNet);
    ApplyControl(GB_Network, f.GB_Network);
    ApplyText(Label1, f.Label1.caption);
    ApplyText(Label2, f.Label2.caption);
    ApplyText(Label6, f.Label6.caption);
    ApplyText(PcIP, f.PcIP.text);
    ApplyControl(PcIP, f.PcIP);
    ApplyText(BoxIP, f.BoxIP.text);
    ApplyControl(BoxIP, f.BoxIP);
    ApplyCombo(CBox_IPs, f.CBox_IPs);

    ApplyTitle(GroupBox2, f.GroupBox2.caption);
    const std::pair<QPushButton*, const TButton*> buttons[] = {
        {Bt_StartStop, &f.Bt_StartStop}, {Bt_Ping, &f.Bt_Ping},         {Bt_FlashErase, &f.Bt_FlashErase},
        {Bt_Flash, &f.Bt_Flash},         {Bt_Flash2ndStage, &f.Bt_Flash2ndStage},
        {Bt_Backup, &f.Bt_Backup},       {Bt_FlashBMon, &f.Bt_FlashBMon}, {Bt_Exit, &f.Bt_Exit},
        {Bt_Cancel, &f.Bt_Cancel},
    };
    for (const auto& [widget, model] : buttons) {
        ApplyText(widget, model->caption);
        ApplyControl(widget, *model);
    }

    ApplyTitle(GroupBox3, f.GroupBox3.caption);
    ApplyText(Label4, f.Label4.caption);
    ApplyText(Label5, f.Label5.caption);
    ApplyText(Lb_Status, f.Lb_Status.caption);
    ApplyTitle(GroupBox4, f.GroupBox4.caption);

    ApplyMenu(Datei1, f.Datei1);
    ApplyAction(SaveLog1, f.SaveLog1);
    ApplyAction(Records1, f.Records1);
    Station1->setText(Translate(191, QStringLiteral("Station...")));
    ApplyAction(Exit1, f.Exit1);
    ApplyMenu(Language1, f.Language1);
    ApplyAction(English1, f.English1);
    ApplyAction(German1, f.German1);
    ApplyAction(Norwegian1, f.Norwegian1);
    ApplyAction(Turkish1, f.Turkish1);
    ApplyAction(Spanish1, f.Spanish1);
    ApplyAction(Portugese1, f.Portugese1);
    ApplyMenu(Extras1, f.Extras1);
    ApplyMenu(QX230, f.QX230);
    ApplyAction(QXRecoverbadsectors, f.QXRecoverbadsectors);
    ApplyAction(Verify1, f.Verify1);
    ApplyAction(BackupFirst1, f.BackupFirst1);
    ApplyAction(ChangedOnly1, f.ChangedOnly1);

    syncStatusBar();
    syncProgress();
}

void MainWindow::syncStatusBar()
{
    for (int i = 0; i < 3; ++i)
        ApplyText(StatusPanels[i], form_->StatusBar1.panels[static_cast<std::size_t>(i)]);
    ApplyText(Lb_Figures, form_->StatusBar1.panels[2]);
}

bool MainWindow::transferRuns() const
{
    return form_->jobRunning() || (form_->connected() && !form_->linkReady());
}

void MainWindow::syncProgress()
{
    const TProgressBar& p = form_->PB_Progress;
    if (PB_Progress->minimum() != p.min || PB_Progress->maximum() != p.max)
        PB_Progress->setRange(p.min, std::max(p.min, p.max));
    // Between transfers the bar is empty and says nothing, whatever the
    // last one left in it.
    const bool runs = transferRuns();
    const int position = runs ? p.position : PB_Progress->minimum();
    if (PB_Progress->value() != position)
        PB_Progress->setValue(position);
    if (PB_Progress->isTextVisible() != runs)
        PB_Progress->setTextVisible(runs);
}

// ---------------------------------------------------------------------------
// Surfaces

void MainWindow::memoAppend(const QString& text)
{
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    plain.remove(u'\r');
    QScrollBar* bar = Memo->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(Memo->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(plain);
    if (atEnd)
        bar->setValue(bar->maximum());
}

void MainWindow::memoClear()
{
    Memo->clear();
}

void MainWindow::memoDropLines(int lines)
{
    QScrollBar* bar = Memo->verticalScrollBar();
    const bool atEnd = bar->value() == bar->maximum();
    QTextCursor cursor(Memo->document());
    cursor.movePosition(QTextCursor::Start);
    cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, lines);
    cursor.removeSelectedText();
    if (atEnd)
        bar->setValue(bar->maximum());
}

void MainWindow::formChanged(FormPart part)
{
    switch (part) {
    case FormPart::Status:
        ApplyText(Lb_Status, form_->Lb_Status.caption);
        break;
    case FormPart::Progress:
        syncProgress();
        break;
    case FormPart::StatusBar:
        syncStatusBar();
        break;
    case FormPart::Caption:
    case FormPart::Controls:
        syncControls();
        break;
    }
}

void MainWindow::repaint()
{
    QWidget::repaint();
}

void MainWindow::processMessages()
{
    QApplication::processEvents();
}

bool MainWindow::processPendingMessages()
{
    return RunPendingEventsOnce();
}

MsgResult MainWindow::messageBox(MsgType type, const QString& text, MsgButtons buttons)
{
    QMessageBox::Icon icon = QMessageBox::Information;
    switch (type) {
    case MsgType::Error:
        icon = QMessageBox::Critical;
        break;
    case MsgType::Warning:
        icon = QMessageBox::Warning;
        break;
    case MsgType::Confirmation:
        icon = QMessageBox::Question;
        break;
    case MsgType::Information:
        icon = QMessageBox::Information;
        break;
    }
    QString plain = text;
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (!jobName_.isEmpty())
        noticeAway(QStringLiteral("Zentaro: ") + jobName_, plain, type == MsgType::Error);
    QMessageBox box(icon, form_->Caption, plain,
                    buttons == MsgButtons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok,
                    isVisible() ? this : nullptr);
    // Enter on a question is the safe answer.
    if (buttons == MsgButtons::YesNo)
        box.setDefaultButton(QMessageBox::No);
    const int answer = box.exec();
    if (!jobName_.isEmpty()) {
        // Whoever answered it has seen what there was to see.
        answeredInJob_ = true;
        noticeSent_ = false;
    }
    if (buttons == MsgButtons::Ok)
        return MsgResult::Ok;
    return answer == QMessageBox::Yes ? MsgResult::Yes : MsgResult::No;
}

QString MainWindow::openFileDialog(const TFileDialog& dialog)
{
    // Qt's own dialog: the list of the latest images goes below its fields.
    QFileDialog box(this, dialog.title, dialog.directory, DialogFilterList(dialog.filter).join(QStringLiteral(";;")));
    box.setObjectName(QStringLiteral("OpenDialog"));
    box.setOption(QFileDialog::DontUseNativeDialog);
    box.setAcceptMode(QFileDialog::AcceptOpen);
    box.setFileMode(QFileDialog::ExistingFile);
    if (!dialog.selected.isEmpty())
        box.selectFile(dialog.selected);
    if (!dialog.recent.isEmpty()) {
        QStringList folders;
        for (const QString& path : dialog.recent) {
            const QString folder = QFileInfo(path).absolutePath();
            if (!folders.contains(folder))
                folders.append(folder);
        }
        box.setHistory(folders);
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
            auto* label = new QLabel(Translate(126, QStringLiteral("Recent images:")), &box);
            auto* recent = new QComboBox(&box);
            recent->setObjectName(QStringLiteral("RecentImages"));
            recent->addItems(dialog.recent);
            recent->setCurrentIndex(-1);
            recent->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
            label->setBuddy(recent);
            connect(recent, QOverload<int>::of(&QComboBox::activated), &box,
                    [&box, recent](int index) { box.selectFile(recent->itemText(index)); });
            const int row = grid->rowCount();
            grid->addWidget(label, row, 0);
            grid->addWidget(recent, row, 1);
        }
    }
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty())
        return QString();
    return box.selectedFiles().constFirst();
}

QString MainWindow::saveFileDialog(const TFileDialog& dialog)
{
    const QFileDialog::Options options = dialog.overwritePrompt ? QFileDialog::Options() : QFileDialog::DontConfirmOverwrite;
    return QFileDialog::getSaveFileName(this, dialog.title, dialog.directory, DialogFilterList(dialog.filter).join(QStringLiteral(";;")),
                                        nullptr, options);
}

void MainWindow::showWindow(bool visible)
{
    if (!visible) {
        hide();
        return;
    }
    syncControls();
    showNormal();
    Bt_StartStop->setFocus(Qt::OtherFocusReason);
}

void MainWindow::terminate()
{
    QApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    bool mayClose = true;
    form_->Invoke([&] { mayClose = form_->FormCloseQuery(); });
    if (!mayClose) {
        event->ignore();
        return;
    }
    form_->Terminated = true;
    QApplication::quit();
    event->accept();
}

// ---------------------------------------------------------------------------
// A dropped image and the desktop notifications

void MainWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // Whatever holds files is taken; the drop says why it cannot be flashed.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        paths.append(url.isLocalFile() ? url.toLocalFile() : url.toString());
    event->acceptProposedAction();
    // The drag's source waits for the drop to end: the flash runs after it.
    QTimer::singleShot(0, this, [this, paths] { form_->Invoke([&] { form_->FormDropFiles(paths); }); });
}

void MainWindow::jobStarted(const QString& name)
{
    jobName_ = name;
    noticeSent_ = false;
    answeredInJob_ = false;
}

void MainWindow::jobFinished(const QString& name, JobOutcome outcome, const QString& detail)
{
    jobName_.clear();
    // The user cancelled it, or answered a box of it: the box that ends a
    // job (its result) was noticed as it came, when the window was away.
    if (outcome == JobOutcome::Cancelled || answeredInJob_)
        return;
    QString summary;
    bool urgent = true;
    switch (outcome) {
    case JobOutcome::Succeeded:
        summary = QStringLiteral("Zentaro: %1 finished").arg(name);
        urgent = false;
        break;
    case JobOutcome::Failed:
        summary = QStringLiteral("Zentaro: %1 failed").arg(name);
        break;
    case JobOutcome::Aborted:
    case JobOutcome::Cancelled:
        summary = QStringLiteral("Zentaro: %1 stopped").arg(name);
        break;
    }
    noticeAway(summary, detail, urgent);
}

void MainWindow::noticeAway(const QString& summary, const QString& body, bool urgent)
{
    if (noticeSent_ || isActiveWindow())
        return;
    noticeSent_ = true;
    notifier_.Notify(summary, body, urgent);
}

} // namespace zt
