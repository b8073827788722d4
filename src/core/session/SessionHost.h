// A box session on a thread of its own.  The host makes the thread, makes
// the session there (its port, sockets and timers belong to that thread)
// and lets it go there at the end.  What the session reports crosses to
// the thread that made the host and reaches the front end there, in the
// order it was reported; a question or a file choice holds the session's
// thread until the front end has answered, or until an abort.  Commands go
// the other way: post() runs a call with the session on its thread, abort()
// stops what it does from any thread.
//
//     SessionHost host(frontEnd, options, "box /dev/ttyUSB0");
//     host.run([&](BoxSession& s) { s.settings() = settings; s.open(); });
//     host.post([&](BoxSession& s) { s.Connect(); });
//     ...
//     host.abort();   // Ctrl-C: the waits end, the connection ends
#pragma once
#include "session/BoxSession.h"

#include <QObject>
#include <QThread>
#include <atomic>
#include <functional>
#include <memory>

namespace zt {

class SessionHost : public QObject {
    Q_OBJECT
public:
    SessionHost(SessionFrontEnd& frontEnd, SessionOptions options, const QString& threadName);
    // Ends the connection, lets the session go on its thread and ends the
    // thread.  A call of the session that still runs there is aborted first
    // and unwinds before the session goes.
    ~SessionHost() override;

    // Runs call on the session's thread and returns at once.
    void post(std::function<void(BoxSession&)> call);
    // Runs call on the session's thread and returns when it has run: for
    // the set-up before Connect, never while a job or a wait runs.
    void run(const std::function<void(BoxSession&)>& call);
    // From the session's thread: runs call on the front end's thread, after
    // everything the session reported before.
    void toFrontEnd(std::function<void()> call);
    // Stops what the session does (BoxSession::requestAbort, with who or
    // what aborts): a question that waits for its answer gets No, a file
    // choice none.
    void abort(const QString& cause = QString());
    // The session is to end once its running job has unwound
    // (BoxSession::requestEnd), from any thread.
    void requestEnd();

    // Called on the session's thread when a job has ended, before the end
    // is reported: what it returns runs on the front end's thread just
    // before the front end's jobFinished (what the front end keeps of the
    // job, read while the session still holds it).
    using JobEndHook = std::function<std::function<void()>(BoxSession&)>;
    void setJobEndHook(JobEndHook hook) { jobEndHook_ = std::move(hook); }

    // The session itself: for its atomic requests, and for a test that
    // looks at it through run() while nothing runs.
    BoxSession& session() { return *session_; }

    QThread& thread() { return thread_; }

private:
    class Crossing;

    SessionFrontEnd& fe_;
    QThread thread_;
    QObject* context_ = nullptr;  // lives on the session's thread
    std::unique_ptr<Crossing> crossing_;
    std::unique_ptr<BoxSession> session_;
    JobEndHook jobEndHook_;
    std::atomic<bool> closing_{false};  // the host is going: no answer will come
};

} // namespace zt
