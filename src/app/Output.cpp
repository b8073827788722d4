// What the core shows: the status label, the memo, the status bar, the
// progress bar and message boxes, and the events a front end follows.
#include "Form1.h"

#include "common/Clock.h"

#include <algorithm>

namespace zt {

// ---------------------------------------------------------------------------
// Output

void TForm1::Changed(FormPart part)
{
    surf_.formChanged(part);
}

void TForm1::SetStatus(const QString& text)
{
    Lb_Status.caption = text;
    Changed(FormPart::Status);
    ReportProgress();
}

void TForm1::MemoAddLine(const QString& text)
{
    QString line = text + QStringLiteral("\r\n");
    if (!memoAtLineStart_)
        line.prepend(QStringLiteral("\r\n"));
    MemoAppend(line);
    memoAtLineStart_ = true;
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

void TForm1::StepLine(const QString& text)
{
    SetStatus(text);
    MemoAddLine(TimedLine(text));
}

void TForm1::SetPanel(int index, const QString& text)
{
    StatusBar1.panels.at(static_cast<std::size_t>(index)) = text;
    Changed(FormPart::StatusBar);
    if (index == 2)
        ReportProgress();
}

void TForm1::SetProgress(int position)
{
    PB_Progress.position = std::clamp(position, PB_Progress.min, std::max(PB_Progress.min, PB_Progress.max));
    Changed(FormPart::Progress);
    ReportProgress();
}

void TForm1::SetProgressRange(int min, int max)
{
    PB_Progress.min = min;
    PB_Progress.max = max;
    PB_Progress.position = std::clamp(PB_Progress.position, min, std::max(min, max));
    Changed(FormPart::Progress);
    ReportProgress();
}

void TForm1::ReportProgress()
{
    surf_.progress(PB_Progress.position, PB_Progress.max, Lb_Status.caption, StatusBar1.panels[2]);
}

void TForm1::Repaint()
{
    surf_.repaint();
}

MsgResult TForm1::MessageBox(MsgType type, const QString& text, MsgButtons buttons)
{
    return surf_.messageBox(type, text, buttons);
}

void TForm1::Terminate()
{
    Terminated = true;
    surf_.terminate();
}

} // namespace zt
