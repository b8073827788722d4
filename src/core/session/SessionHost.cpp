#include "session/SessionHost.h"

#include "common/EventPass.h"
#include "loader/BoxInfo.h"

#include <QCoreApplication>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zt {

// The session's front end on the session's thread: every report is posted
// to the front end's thread; the questions wait there for their answer.
class SessionHost::Crossing : public SessionFrontEnd {
public:
    explicit Crossing(SessionHost& host) : host_(host) {}

    void logAppend(const QString& text) override { cross([=](SessionFrontEnd& fe) { fe.logAppend(text); }); }
    void logCleared() override { cross([](SessionFrontEnd& fe) { fe.logCleared(); }); }
    void statusChanged(const QString& text) override { cross([=](SessionFrontEnd& fe) { fe.statusChanged(text); }); }
    void progressChanged(int position, int min, int max) override
    {
        cross([=](SessionFrontEnd& fe) { fe.progressChanged(position, min, max); });
    }
    void figuresChanged(const QString& text) override { cross([=](SessionFrontEnd& fe) { fe.figuresChanged(text); }); }
    void boxTypeChanged(const QString& text) override
    {
        crossWithState([=](SessionFrontEnd& fe) { fe.boxTypeChanged(text); });
    }
    void progress(int position, int maximum, const QString& text, const QString& figures) override
    {
        cross([=](SessionFrontEnd& fe) { fe.progress(position, maximum, text, figures); });
    }
    void repaint() override {}
    void stateChanged(SessionState state) override
    {
        crossWithState([=](SessionFrontEnd& fe) { fe.stateChanged(state); });
    }
    void commandsChanged(bool enable) override
    {
        crossWithState([=](SessionFrontEnd& fe) { fe.commandsChanged(enable); });
    }
    void flashCommandChanged(bool enable) override
    {
        crossWithState([=](SessionFrontEnd& fe) { fe.flashCommandChanged(enable); });
    }
    void pingUnavailable() override { crossWithState([](SessionFrontEnd& fe) { fe.pingUnavailable(); }); }
    void message(MsgType type, const QString& text) override
    {
        cross([=](SessionFrontEnd& fe) { fe.message(type, text); });
    }
    MsgResult ask(MsgType type, const QString& text) override
    {
        return answer<MsgResult>([=](SessionFrontEnd& fe) { return fe.ask(type, text); }, MsgResult::No);
    }
    bool imageDoubted(const QString& question, const QStringList& doubts) override
    {
        return answer<bool>([=](SessionFrontEnd& fe) { return fe.imageDoubted(question, doubts); }, false);
    }
    void backupSaved(const QString& path, const QString& model) override
    {
        cross([=](SessionFrontEnd& fe) { fe.backupSaved(path, model); });
    }
    QString openFile(const TFileDialog& dialog) override
    {
        return answer<QString>([=](SessionFrontEnd& fe) { return fe.openFile(dialog); }, QString());
    }
    QString saveFile(const TFileDialog& dialog) override
    {
        return answer<QString>([=](SessionFrontEnd& fe) { return fe.saveFile(dialog); }, QString());
    }
    // The session's own thread's events: its port, sockets and timers.
    void processMessages() override { QCoreApplication::processEvents(); }
    bool processPendingMessages() override { return RunPendingEventsOnce(); }
    void boxReady(const QString& model, bool networked) override
    {
        const bool http = host_.session_ && host_.session_->boxInfo().QX_HTTPFLASH != 0;
        crossWithState([=](SessionFrontEnd& fe) {
            fe.boxIsHttp(http);
            fe.boxReady(model, networked);
        });
    }
    void attachFailed(const QString& reason) override
    {
        crossWithState([=](SessionFrontEnd& fe) { fe.attachFailed(reason); });
    }
    void jobStarted(const QString& name) override { crossWithState([=](SessionFrontEnd& fe) { fe.jobStarted(name); }); }
    void imageChecked(const QString& name, qint64 size, const QString& kind, quint32 value) override
    {
        cross([=](SessionFrontEnd& fe) { fe.imageChecked(name, size, kind, value); });
    }
    void verified(const VerifyReport& report) override { cross([=](SessionFrontEnd& fe) { fe.verified(report); }); }
    void changedBlocks(const ChangedBlocksReport& report) override
    {
        cross([=](SessionFrontEnd& fe) { fe.changedBlocks(report); });
    }
    void flashLeftChanged(const QString& name) override { cross([=](SessionFrontEnd& fe) { fe.flashLeftChanged(name); }); }
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override
    {
        std::function<void()> kept;
        if (host_.jobEndHook_ && host_.session_)
            kept = host_.jobEndHook_(*host_.session_);
        crossWithState([=](SessionFrontEnd& fe) {
            if (kept)
                kept();
            fe.jobFinished(name, outcome, detail);
        });
    }
    void portLost(const QString& port) override { crossWithState([=](SessionFrontEnd& fe) { fe.portLost(port); }); }
    void ended() override { crossWithState([](SessionFrontEnd& fe) { fe.ended(); }); }

private:
    void cross(std::function<void(SessionFrontEnd&)> call)
    {
        SessionFrontEnd* fe = &host_.fe_;
        host_.toFrontEnd([fe, call = std::move(call)] { call(*fe); });
    }
    // The same, with the session's state as it is now told first.
    void crossWithState(std::function<void(SessionFrontEnd&)> call)
    {
        if (!host_.session_)
            return cross(std::move(call));
        SessionFrontEnd* fe = &host_.fe_;
        host_.toFrontEnd([fe, snapshot = host_.session_->snapshot(), call = std::move(call)] {
            fe->sessionChanged(snapshot);
            call(*fe);
        });
    }

    // Asks on the front end's thread and waits for the answer, looking at
    // the session's abort every slice: an abort answers with onAbort.
    template <class T>
    T answer(std::function<T(SessionFrontEnd&)> ask, T onAbort)
    {
        struct Reply {
            std::mutex mutex;
            std::condition_variable done;
            bool given = false;
            T value{};
        };
        auto reply = std::make_shared<Reply>();
        cross([reply, ask = std::move(ask)](SessionFrontEnd& fe) {
            T value = ask(fe);
            const std::lock_guard<std::mutex> lock(reply->mutex);
            reply->value = std::move(value);
            reply->given = true;
            reply->done.notify_all();
        });
        std::unique_lock<std::mutex> lock(reply->mutex);
        while (!reply->given) {
            if ((host_.session_ && host_.session_->abortRequested()) || host_.closing_.load())
                return onAbort;
            reply->done.wait_for(lock, std::chrono::milliseconds(PauseSliceMs));
        }
        return reply->value;
    }

    SessionHost& host_;
};

SessionHost::SessionHost(SessionFrontEnd& frontEnd, SessionOptions options, const QString& threadName) : fe_(frontEnd)
{
    thread_.setObjectName(threadName);
    thread_.start();
    context_ = new QObject;
    context_->moveToThread(&thread_);
    crossing_ = std::make_unique<Crossing>(*this);
    QMetaObject::invokeMethod(
        context_, [&] { session_ = std::make_unique<BoxSession>(*crossing_, std::move(options)); },
        Qt::BlockingQueuedConnection);
}

SessionHost::~SessionHost()
{
    // The session goes only from its thread's own loop: a call that runs
    // (its events pass inside a wait) is aborted and unwinds first; a
    // question it waits on is answered as on an abort.
    closing_.store(true);
    bool gone = false;
    while (!gone) {
        QMetaObject::invokeMethod(
            context_,
            [this, &gone] {
                if (session_ && session_->pumpDepth() > 0) {
                    session_->requestAbort();
                    return;
                }
                if (session_) {
                    if (session_->connected())
                        session_->Guarded([this] { session_->Disconnect(); });
                    session_->close();
                }
                session_.reset();
                delete context_;
                context_ = nullptr;
                gone = true;
            },
            Qt::BlockingQueuedConnection);
        if (!gone)
            QThread::msleep(PauseSliceMs);
    }
    thread_.quit();
    thread_.wait();
}

void SessionHost::post(std::function<void(BoxSession&)> call)
{
    QMetaObject::invokeMethod(
        context_,
        [this, call = std::move(call)] {
            if (session_)
                call(*session_);
        },
        Qt::QueuedConnection);
}

void SessionHost::run(const std::function<void(BoxSession&)>& call)
{
    QMetaObject::invokeMethod(
        context_,
        [this, &call] {
            if (session_)
                call(*session_);
        },
        Qt::BlockingQueuedConnection);
}

void SessionHost::toFrontEnd(std::function<void()> call)
{
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void SessionHost::abort(const QString& cause)
{
    if (session_)
        session_->requestAbort(cause);
}

void SessionHost::requestEnd()
{
    if (session_)
        session_->requestEnd();
}

} // namespace zt
