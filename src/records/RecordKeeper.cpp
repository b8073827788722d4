#include "records/RecordKeeper.h"
#include "records/LocalRecords.h"
#include "records/ServerRecords.h"

#include <QFileInfo>
#include <algorithm>

namespace zt::records {

namespace {

// Records sent to the server in one transaction.
constexpr int DeliveryBatch = 200;

} // namespace

RecordKeeper::RecordKeeper(RecordsChoice choice) : choice_(std::move(choice))
{
    if (choice_.target == Target::Server)
        serverKey_ = ServerKey(choice_.conninfo);
}

RecordKeeper::~RecordKeeper()
{
    // A sending that is still trying the server gives up at once; what it
    // had not sent waits in the file for the next start.
    closing_ = true;
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    if (thread_.joinable()) {
        lock.unlock();
        thread_.join();
    }
}

QString RecordKeeper::where() const
{
    switch (choice_.target) {
    case Target::None:
        return QStringLiteral("nowhere (records are off)");
    case Target::Local:
        return QStringLiteral("the file ") + choice_.localFile;
    case Target::Server:
        return QStringLiteral("the server ") + MaskConninfo(choice_.conninfo);
    }
    return QString();
}

KeepResult RecordKeeper::keep(const Record& record)
{
    KeepResult result;
    if (!enabled())
        return result;
    LocalRecords local;
    QString error;
    if (local.open(choice_.localFile, &error)) {
        result.kept = choice_.target == Target::Server ? local.insertPending(record, serverKey_, &error)
                                                       : local.insert(record, &error);
    }
    if (!result.kept) {
        result.error = error;
        result.firstFailure = !failedOnce_.exchange(true);
        return result;
    }
    if (choice_.target == Target::Server)
        deliverInBackground();
    return result;
}

DeliveryResult RecordKeeper::deliver()
{
    DeliveryResult result;
    if (choice_.target != Target::Server)
        return result;
    LocalRecords local;
    QString error;
    if (!QFileInfo::exists(choice_.localFile))
        return result;
    if (!local.open(choice_.localFile, &error)) {
        result.reached = false;
        result.error = error;
        return result;
    }
    std::vector<Record> batch;
    if (!local.pending(serverKey_, DeliveryBatch, &batch, &error)) {
        result.error = error;
        return result;
    }
    if (batch.empty())
        return result;
    ServerRecords server;
    server.setStop(&closing_);
    if (!server.open(choice_.conninfo, &error, connectTimeoutS_)) {
        result.reached = false;
        result.error = error;
        result.waiting = local.pendingCount(serverKey_);
        return result;
    }
    while (!batch.empty()) {
        if (!server.insert(batch, &error)) {
            result.reached = false;
            result.error = error;
            break;
        }
        // Taken by the server: only now gone from the file.  Should this
        // fail, the records are sent again and the server keeps one each.
        QStringList ids;
        for (const Record& r : batch)
            ids << r.id;
        if (!local.removePending(ids, &error)) {
            result.error = error;
            break;
        }
        result.sent += int(batch.size());
        if (!local.pending(serverKey_, DeliveryBatch, &batch, &error)) {
            result.error = error;
            break;
        }
    }
    result.waiting = local.pendingCount(serverKey_);
    return result;
}

void RecordKeeper::deliverInBackground()
{
    if (choice_.target != Target::Server)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
        again_ = true;
        return;
    }
    if (thread_.joinable())
        thread_.join(); // ended: running_ is false
    running_ = true;
    again_ = false;
    thread_ = std::thread([this] { deliveryLoop(); });
}

void RecordKeeper::deliveryLoop()
{
    for (;;) {
        const DeliveryResult result = deliver();
        std::function<void(const DeliveryResult&)> listener;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = result;
            listener = listener_;
        }
        // Given up because the keeper goes: nothing to tell.
        if (listener && !closing_)
            listener(result);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!again_ || closing_) {
            running_ = false;
            idle_.notify_all();
            return;
        }
        again_ = false;
    }
}

DeliveryResult RecordKeeper::waitForDelivery()
{
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return !running_; });
    return last_;
}

void RecordKeeper::setDeliveryListener(std::function<void(const DeliveryResult&)> listener)
{
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

bool RecordKeeper::find(const RecordQuery& query, std::vector<Record>* out, QString* error)
{
    out->clear();
    switch (choice_.target) {
    case Target::None:
        return true;
    case Target::Local: {
        LocalRecords local;
        return local.openForReading(choice_.localFile, error) && local.find(query, out, error);
    }
    case Target::Server: {
        waitForDelivery();
        const DeliveryResult sent = deliver();
        if (!sent.reached) {
            *error = sent.error;
            return false;
        }
        ServerRecords server;
        server.setStop(&closing_);
        return server.open(choice_.conninfo, error, connectTimeoutS_) && server.find(query, out, error);
    }
    }
    return false;
}

std::vector<Record> RecordKeeper::glance(const RecordQuery& query)
{
    std::vector<Record> all;
    if (!enabled())
        return all;
    QString error;
    std::vector<Record> part;
    LocalRecords local;
    if (local.openForReading(choice_.localFile, &error)) {
        if (local.find(query, &part, &error))
            all.insert(all.end(), part.begin(), part.end());
        if (local.findPending(query, &part, &error))
            all.insert(all.end(), part.begin(), part.end());
    }
    if (choice_.target == Target::Server) {
        ServerRecords server;
        if (server.open(choice_.conninfo, &error, 2) && server.find(query, &part, &error)) {
            // Those also waiting here are the same records.
            for (const Record& r : part) {
                if (std::none_of(all.begin(), all.end(), [&](const Record& k) { return k.id == r.id; }))
                    all.push_back(r);
            }
        }
    }
    std::sort(all.begin(), all.end(), [](const Record& a, const Record& b) {
        return a.started != b.started ? a.started < b.started : a.id < b.id;
    });
    return all;
}

} // namespace zt::records
