// What the window shows of its session: the status label, the memo, the
// status bar and the progress bar, and the Connect button's state.
#include "Form1.h"

#include "common/Clock.h"
#include "locale/Catalogue.h"
#include "serial/ComPort.h"

#include <algorithm>

namespace zt {

void TForm1::Changed(FormPart part)
{
    surf_.formChanged(part);
}

void TForm1::MemoAppend(const QString& text)
{
    memoText_ += text;
    memoLines_ += int(text.count(u'\n'));
    surf_.memoAppend(text);
    // A box that sends lines without end must not fill the memory: the
    // oldest lines go, a batch at a time, from the text and the window.
    if (memoLines_ <= MemoLineLimit + MemoLineSlack)
        return;
    const int drop = memoLines_ - MemoLineLimit;
    qsizetype cut = 0;
    for (int n = 0; n < drop; ++n)
        cut = memoText_.indexOf(u'\n', cut) + 1;
    memoText_.remove(0, cut);
    memoLines_ -= drop;
    memoDropped_ += drop;
    surf_.memoDropLines(drop);
}

void TForm1::MemoClear()
{
    memoText_.clear();
    memoLines_ = 0;
    memoDropped_ = 0;
    surf_.memoClear();
}

void TForm1::statusChanged(const QString& text)
{
    Lb_Status.caption = text;
    Changed(FormPart::Status);
}

void TForm1::progressChanged(int position, int min, int max)
{
    PB_Progress.min = min;
    PB_Progress.max = max;
    PB_Progress.position = position;
    Changed(FormPart::Progress);
}

void TForm1::figuresChanged(const QString& text)
{
    StatusBar1.panels[2] = text;
    Changed(FormPart::StatusBar);
}

void TForm1::boxTypeChanged(const QString& text)
{
    StatusBar1.panels[0] = text;
    Changed(FormPart::StatusBar);
}

void TForm1::stateChanged(SessionState state)
{
    if (state == SessionState::Connecting) {
        Bt_StartStop.caption = Translate(2, QStringLiteral("Disconnect"));
        Bt_StartStop.tag = 1;
        CB_UseNet.enabled = false;
        Bt_Exit.enabled = false;
        Cb_UseNetClick();
        // Disconnect was pressed before the port was open.
        if (disconnectWanted_ && host_) {
            disconnectWanted_ = false;
            host_->abort();
        }
    } else if (state == SessionState::Disconnected) {
        Bt_StartStop.caption = Translate(1, QStringLiteral("Connect"));
        Bt_StartStop.tag = 0;
        Bt_Exit.enabled = true;
        // Adapters plugged in or out while the box was connected.
        if (portsStale_ && portSettle_)
            portSettle_->start();
    }
    // Cancel is for a running job only.
    Bt_Cancel.enabled = state == SessionState::JobRunning;
    ApplyMenuRule();
    Changed(FormPart::Controls);
}

void TForm1::flashCommandChanged(bool enable)
{
    Bt_Flash.enabled = enable;
    // A job that takes only Flash has begun or is ending: the menus follow.
    ApplyMenuRule();
    ShowControls();
}

void TForm1::pingUnavailable()
{
    Bt_Ping.enabled = false;
    Changed(FormPart::Controls);
}

void TForm1::portLost(const QString&)
{
    // A job's own failure (or its end over the network) comes first; the
    // connection ends after it.
    if (jobRunning()) {
        portLostInJob_ = true;
        return;
    }
    EndLostConnection();
}

void TForm1::jobFinished(const QString& name, JobOutcome outcome, const QString& detail)
{
    // The job's record, before anything else follows its end.
    if (options_.ownThread) {
        if (endedJobRecord_)
            records_.keep(*endedJobRecord_);
        endedJobRecord_.reset();
    } else {
        records_.jobEnded(*session_);
    }
    surf_.jobFinished(name, outcome, detail);
    bool portGone = endedJobPortGone_;
    if (!options_.ownThread) {
        const ComPort& port = session_->comPort();
        portGone = port.Lost() && !port.Connected();
    }
    const bool lost = portLostInJob_ || portGone;
    portLostInJob_ = false;
    if (lost && connected())
        EndLostConnection();
}

void TForm1::EndLostConnection()
{
    if (!connected())
        return;
    WithSession([](BoxSession& s) {
        if (s.connected())
            s.Disconnect();
    });
    SayInLog(Translate(120, QStringLiteral("The connection has ended. Plug the serial adapter in again and press Connect.")));
}

void TForm1::Terminate()
{
    WithSession([](BoxSession& s) { s.Terminate(); });
}

void TForm1::ended()
{
    Terminated = true;
    surf_.terminate();
}

} // namespace zt
