// What the session shows: the status text, the log, the figures, the box
// type, the progress and message boxes, each reported to the front end.
#include "session/BoxSession.h"

#include "common/Clock.h"

#include <algorithm>

namespace zt {

// ---------------------------------------------------------------------------
// Output

void BoxSession::SetStatus(const QString& text)
{
    deliverOwedProgress();
    status_ = text;
    fe_.statusChanged(text);
    ReportProgress();
}

void BoxSession::MemoAddLine(const QString& text)
{
    deliverOwedProgress();
    QString line = text + QStringLiteral("\r\n");
    if (!logAtLineStart_)
        line.prepend(QStringLiteral("\r\n"));
    fe_.logAppend(line);
    logAtLineStart_ = true;
}

void BoxSession::LogAppend(const QString& text)
{
    if (text.isEmpty())
        return;
    deliverOwedProgress();
    fe_.logAppend(text);
    logAtLineStart_ = text.endsWith(u'\n');
}

void BoxSession::LogClear()
{
    deliverOwedProgress();
    fe_.logCleared();
    logAtLineStart_ = true;
}

void BoxSession::StepLine(const QString& text)
{
    SetStatus(text);
    MemoAddLine(TimedLine(text));
}

void BoxSession::SetFigures(const QString& text)
{
    deliverOwedProgress();
    figures_ = text;
    fe_.figuresChanged(text);
    ReportProgress();
}

void BoxSession::SetBoxTypeText(const QString& text)
{
    deliverOwedProgress();
    boxType_ = text;
    fe_.boxTypeChanged(text);
}

void BoxSession::SetProgress(int position)
{
    progressOwed_ = false; // this report carries it
    position_ = std::clamp(position, min_, std::max(min_, max_));
    fe_.progressChanged(position_, min_, max_);
    ReportProgress();
}

void BoxSession::AdvanceProgress(int position)
{
    const int clamped = std::clamp(position, min_, std::max(min_, max_));
    if (clamped == position_)
        return;
    position_ = clamped;
    progressOwed_ = true;
    // The range's end is shown at once: the step is done.
    if (position_ == max_)
        deliverOwedProgress();
}

void BoxSession::deliverOwedProgress()
{
    if (!progressOwed_)
        return;
    progressOwed_ = false;
    fe_.progressChanged(position_, min_, max_);
    ReportProgress();
}

void BoxSession::SetProgressRange(int min, int max)
{
    progressOwed_ = false; // this report carries the position
    min_ = min;
    max_ = max;
    position_ = std::clamp(position_, min, std::max(min, max));
    fe_.progressChanged(position_, min_, max_);
    ReportProgress();
}

void BoxSession::ReportProgress()
{
    fe_.progress(position_, max_, status_, figures_);
}

void BoxSession::Repaint()
{
    deliverOwedProgress();
    fe_.repaint();
}

template <typename F>
auto BoxSession::WaitForUser(F&& call) -> decltype(call())
{
    deliverOwedProgress();
    struct Wait {
        BoxSession& s;
        explicit Wait(BoxSession& session) : s(session)
        {
            if (s.userWaits_++ == 0)
                s.userWaitSinceMs_ = NowMs();
        }
        ~Wait()
        {
            if (--s.userWaits_ == 0)
                s.userWaitDoneMs_ += NowMs() - s.userWaitSinceMs_;
        }
    } wait(*this);
    return call();
}

MsgResult BoxSession::MessageBox(MsgType type, const QString& text, MsgButtons buttons)
{
    return WaitForUser([&] {
        if (buttons == MsgButtons::YesNo)
            return fe_.ask(type, text);
        fe_.message(type, text);
        return MsgResult::Ok;
    });
}

QString BoxSession::OpenFile(const TFileDialog& dialog)
{
    return WaitForUser([&] { return fe_.openFile(dialog); });
}

QString BoxSession::SaveFile(const TFileDialog& dialog)
{
    return WaitForUser([&] { return fe_.saveFile(dialog); });
}

} // namespace zt
