#include "RecordsDialog.h"

#include "WindowRecords.h"
#include "common/Format.h"
#include "jobs/SafeFile.h"
#include "locale/Catalogue.h"
#include "records/RecordsChoice.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace zt {

using namespace records;

namespace {

QPushButton* Button(const QString& text, const char* name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoDefault(false);
    return button;
}

// Where the records go, in the window's language (no password).
QString WhereText(const RecordsChoice& choice)
{
    switch (choice.target) {
    case Target::Local:
        return Format(Translate(146, QStringLiteral("The records go to the file %s.")), {choice.localFile});
    case Target::Server:
        return Format(Translate(147, QStringLiteral("The records go to the server %s.")), {MaskConninfo(choice.conninfo)});
    case Target::None:
        break;
    }
    return Translate(148, QStringLiteral("No records are kept."));
}

} // namespace

RecordsDialog::RecordsDialog(WindowRecords& records, QWidget* parent) : QDialog(parent), records_(records)
{
    setObjectName(QStringLiteral("RecordsDialog"));
    setWindowTitle(Translate(105, QStringLiteral("&Records...")).remove(QStringLiteral("...")).remove(u'&'));
    auto* layout = new QVBoxLayout(this);

    auto* filters = new QHBoxLayout;
    since_ = new QLineEdit(this);
    since_->setObjectName(QStringLiteral("Since"));
    since_->setPlaceholderText(Translate(157, QStringLiteral("since YYYY-MM-DD")));
    mac_ = new QLineEdit(this);
    mac_->setObjectName(QStringLiteral("Mac"));
    mac_->setPlaceholderText(QStringLiteral("MAC"));
    slot_ = new QLineEdit(this);
    slot_->setObjectName(QStringLiteral("Slot"));
    slot_->setPlaceholderText(Translate(158, QStringLiteral("slot")));
    outcome_ = new QComboBox(this);
    outcome_->setObjectName(QStringLiteral("Outcome"));
    outcome_->addItem(Translate(108, QStringLiteral("any outcome")), QString());
    for (const QString& o : Outcomes())
        outcome_->addItem(o, o);
    QPushButton* show = Button(Translate(107, QStringLiteral("Show")), "ShowRecords", this);
    for (QWidget* w : std::initializer_list<QWidget*>{since_, mac_, slot_, outcome_, show})
        filters->addWidget(w);
    layout->addLayout(filters);

    table_ = new QTableWidget(this);
    table_->setObjectName(QStringLiteral("RecordsTable"));
    table_->setColumnCount(int(Columns().size()));
    table_->setHorizontalHeaderLabels(Columns());
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->verticalHeader()->hide();
    layout->addWidget(table_, 1);

    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("RecordsStatus"));
    status_->setWordWrap(true);
    layout->addWidget(status_);

    auto* setting = new QFormLayout;
    target_ = new QComboBox(this);
    target_->setObjectName(QStringLiteral("RecordsTarget"));
    target_->addItem(Translate(110, QStringLiteral("in this PC's records file")), int(Target::Local));
    target_->addItem(Translate(111, QStringLiteral("on a PostgreSQL server")), int(Target::Server));
    target_->addItem(Translate(112, QStringLiteral("not at all")), int(Target::None));
    server_ = new QLineEdit(this);
    server_->setObjectName(QStringLiteral("RecordsServer"));
    server_->setPlaceholderText(QStringLiteral("postgresql://user@host/zentaro"));
    where_ = new QLabel(this);
    where_->setObjectName(QStringLiteral("RecordsWhere"));
    where_->setWordWrap(true);
    auto* row = new QHBoxLayout;
    row->addWidget(target_);
    row->addWidget(server_, 1);
    QPushButton* apply = Button(Translate(113, QStringLiteral("Apply")), "ApplyRecords", this);
    row->addWidget(apply);
    setting->addRow(Translate(109, QStringLiteral("Keep records:")), row);
    setting->addRow(where_);
    layout->addLayout(setting);

    auto* buttons = new QHBoxLayout;
    QPushButton* exportButton = Button(Translate(114, QStringLiteral("Export CSV...")), "ExportCsv", this);
    QPushButton* close = Button(Translate(115, QStringLiteral("Close")), "CloseRecords", this);
    buttons->addWidget(exportButton);
    buttons->addStretch(1);
    buttons->addWidget(close);
    layout->addLayout(buttons);

    connect(show, &QPushButton::clicked, this, &RecordsDialog::refresh);
    connect(exportButton, &QPushButton::clicked, this, &RecordsDialog::exportCsv);
    connect(apply, &QPushButton::clicked, this, &RecordsDialog::applySetting);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(target_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { server_->setEnabled(Target(target_->currentData().toInt()) == Target::Server); });

    resize(900, 480);
    showSetting();
    refresh();
}

void RecordsDialog::showSetting()
{
    const RecordsChoice& choice = records_.keeper().choice();
    target_->setCurrentIndex(target_->findData(int(choice.target)));
    server_->setText(choice.target == Target::Server ? MaskConninfo(choice.conninfo) : QString());
    server_->setEnabled(choice.target == Target::Server);
    where_->setText(WhereText(choice));
}

void RecordsDialog::applySetting()
{
    const Target target = Target(target_->currentData().toInt());
    QString setting;
    if (target == Target::None) {
        setting = QStringLiteral("none");
    } else if (target == Target::Server) {
        const RecordsChoice& now = records_.keeper().choice();
        // The field shows the password masked: unchanged, it is the one in use.
        setting = now.target == Target::Server && server_->text() == MaskConninfo(now.conninfo) ? now.conninfo
                                                                                                  : server_->text().trimmed();
        RecordsChoice parsed;
        QString error;
        if (!ParseRecordsChoice(setting, &parsed, &error) || parsed.target != Target::Server) {
            status_->setText(Format(Translate(153, QStringLiteral("Not a PostgreSQL connection string: %s")), {error}));
            return;
        }
    }
    records_.configure(setting);
    showSetting();
    if (HasPassword(setting))
        where_->setText(where_->text() + u' '
                        + Translate(156, QStringLiteral("The password is kept for this run only: put it into ~/.pgpass to keep it.")));
    refresh();
}

void RecordsDialog::refresh()
{
    RecordQuery query;
    status_->clear();
    if (!since_->text().trimmed().isEmpty()) {
        query.since = SinceTime(since_->text());
        if (query.since.isEmpty()) {
            status_->setText(Format(Translate(154, QStringLiteral("\"%s\" is no date (YYYY-MM-DD)")), {since_->text()}));
            return;
        }
    }
    if (!mac_->text().trimmed().isEmpty()) {
        query.mac = NormalMac(mac_->text());
        if (query.mac.isEmpty()) {
            status_->setText(Format(Translate(155, QStringLiteral("\"%s\" is no MAC address")), {mac_->text()}));
            return;
        }
    }
    query.slot = slot_->text().trimmed();
    query.outcome = outcome_->currentData().toString();
    QString error;
    std::vector<Record> found;
    if (!records_.find(query, &found, &error)) {
        status_->setText(Format(Translate(151, QStringLiteral("Cannot read the records: %s")), {error}));
        return;
    }
    // The newest first.
    shown_.assign(found.rbegin(), found.rend());
    table_->setRowCount(int(shown_.size()));
    for (int r = 0; r < int(shown_.size()); ++r) {
        for (int c = 0; c < int(Columns().size()); ++c) {
            const QVariant value = ColumnValue(shown_[std::size_t(r)], c);
            const QString text = value.typeId() == QMetaType::Bool ? (value.toBool() ? QStringLiteral("true")
                                                                                      : QStringLiteral("false"))
                                                                   : value.toString();
            table_->setItem(r, c, new QTableWidgetItem(text));
        }
    }
    table_->resizeColumnsToContents();
    status_->setText(Format(Translate(149, QStringLiteral("%d record(s)")), {shown_.size()}));
}

void RecordsDialog::exportCsv()
{
    QFileDialog box(this, Translate(114, QStringLiteral("Export CSV...")).remove(QStringLiteral("...")), QString(), QStringLiteral("CSV (*.csv);;All files (*)"));
    box.setObjectName(QStringLiteral("ExportDialog"));
    box.setOption(QFileDialog::DontUseNativeDialog);
    box.setAcceptMode(QFileDialog::AcceptSave);
    box.setDefaultSuffix(QStringLiteral("csv"));
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty())
        return;
    const QString path = box.selectedFiles().constFirst();
    // In the order they happened, as `records --csv` has them.
    QString text = CsvHeader() + QStringLiteral("\r\n");
    for (auto it = shown_.rbegin(); it != shown_.rend(); ++it)
        text += CsvLine(*it) + QStringLiteral("\r\n");
    const QByteArray bytes = text.toUtf8();
    QString error;
    if (!WriteFileReplacing(path, reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()),
                            &error)) {
        status_->setText(Format(Translate(152, QStringLiteral("Cannot export the records: %s")), {error}));
        return;
    }
    status_->setText(Format(Translate(150, QStringLiteral("%d record(s) exported to %s")), {shown_.size(), path}));
}

} // namespace zt
