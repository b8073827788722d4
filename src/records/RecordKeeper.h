// Keeps the records of a front end where its choice says (RecordsChoice):
// one call when a job ends, cheap enough for the job's end (the SQLite
// file only), and the sending to a PostgreSQL server on a thread of its
// own, so that a slow or absent server never holds up a job.  Records for
// a server wait in the SQLite file as pending until the server has taken
// them; they are sent at the next start and after every record, once the
// server answers.  Any thread may call it.
#pragma once
#include "records/Record.h"
#include "records/RecordsChoice.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zt::records {

// What keep() did.
struct KeepResult {
    bool kept = false;     // in the SQLite file (as pending when for a server)
    QString error;         // why it was not kept
    // The first failure of this keeper: the one a front end tells the user
    // about (it says why once, not after every job).
    bool firstFailure = false;
};

// How the last sending went.
struct DeliveryResult {
    bool reached = true;   // the server answered (or there was nothing to send)
    int sent = 0;          // records the server took
    int waiting = 0;       // records still pending
    QString error;
};

class RecordKeeper {
public:
    explicit RecordKeeper(RecordsChoice choice);
    // Ends a sending that runs: one still trying the server gives up
    // within a few milliseconds, its records left pending in the file.
    ~RecordKeeper();
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    const RecordsChoice& choice() const { return choice_; }
    bool enabled() const { return choice_.target != Target::None; }
    // Where the records go, as a user may see it (no password).
    QString where() const;

    // Keeps one record; for a server, then sends in the background.
    KeepResult keep(const Record& record);

    // Sends the pending records now, on this thread.
    DeliveryResult deliver();
    // Sends them on the keeper's thread; a call while one runs makes it
    // look once more when done.  No-op unless the records go to a server.
    void deliverInBackground();
    // Waits until the background sending has ended; its result.
    DeliveryResult waitForDelivery();
    // Told on the keeper's thread after each background sending.
    void setDeliveryListener(std::function<void(const DeliveryResult&)> listener);

    // The records the query asks for, oldest first (sending the pending
    // ones first when the server answers); false with *error.
    bool find(const RecordQuery& query, std::vector<Record>* out, QString* error);
    // A quick look for a question asked before a job (the Flash dialog's):
    // the records this station keeps, those waiting for the server
    // included, and the server's when it answers at once (within two
    // seconds; nothing is sent first).  Never fails: what cannot be read
    // is left out.
    std::vector<Record> glance(const RecordQuery& query);

    // Seconds a connection to the server may take (5 unless set).
    void setConnectTimeout(int seconds) { connectTimeoutS_ = seconds; }

private:
    void deliveryLoop();

    RecordsChoice choice_;
    QString serverKey_;
    int connectTimeoutS_ = 5;
    std::atomic<bool> failedOnce_{false};
    std::atomic<bool> closing_{false};

    std::mutex mutex_;
    std::condition_variable idle_;
    std::thread thread_;
    bool running_ = false;
    bool again_ = false;
    DeliveryResult last_;
    std::function<void(const DeliveryResult&)> listener_;
};

} // namespace zt::records
