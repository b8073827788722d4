// The window's records: the setting that chooses where they go, the record
// written when a job ends, the pending ones sent in the background (at the
// start and after every record), and the look-ups of the Records view and
// of the Flash dialog.  No widget: TForm1 owns it.
#pragma once
#include "records/RecordKeeper.h"
#include "session/JobFacts.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zt {

class BoxSession;

class WindowRecords : public QObject {
    Q_OBJECT
public:
    // say: a line in the window's log (level 0).
    explicit WindowRecords(std::function<void(const QString&)> say);
    ~WindowRecords() override;

    // The stored setting: "" or "local" (the SQLite file), "none", or a
    // PostgreSQL connection string.  A setting that is none of these
    // keeps the records in the file and says why.
    void configure(const QString& setting);
    // The setting as the window stores it: a password is never stored
    // (it belongs in ~/.pgpass) and is only kept for this run.
    QString storedSetting() const;
    // The setting as the window shows it (the password masked).
    QString shownSetting() const;
    const records::RecordKeeper& keeper() const { return *keeper_; }
    records::RecordKeeper& keeper() { return *keeper_; }

    // A job of the session ended (the front end's jobFinished): its record.
    void jobEnded(const BoxSession& session);
    // The same in two halves, for a session on another thread: the record
    // of the job that has just ended (none for a job that did nothing),
    // made on the session's thread, and keeping it.
    static std::optional<records::Record> RecordOf(const BoxSession& session);
    void keep(const records::Record& record);

    // What the Flash dialog says about an image the records name as the
    // backup of another model than `model` ("" when they do not).
    QString foreignBackupNote(const QString& path, const QString& model);

    // The records the Records view asks for.
    bool find(const records::RecordQuery& query, std::vector<records::Record>* out, QString* error);

private:
    void delivered(const records::DeliveryResult& result);

    std::function<void(const QString&)> say_;
    QString setting_;
    std::unique_ptr<records::RecordKeeper> keeper_;
    bool unreachableSaid_ = false;
};

} // namespace zt
