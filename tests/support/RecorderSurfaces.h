// A front end for tests: records what the core shows and answers its
// message boxes and file dialogs from a script.
#pragma once
#include "window/Surfaces.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <vector>

namespace zt::test {

struct RecordedBox {
    MsgType type;
    QString text;
    MsgButtons buttons;
};

struct RecordedJob {
    QString name;
    JobOutcome outcome;
    QString detail;
};

class RecorderSurfaces : public Surfaces {
public:
    // The memo's text (CR LF line breaks).
    QString memo;
    // Every text the status label showed, in order.
    QStringList statusHistory;
    // Every message box shown, in order.
    std::vector<RecordedBox> boxes;
    // Answers for YesNo boxes, used in order; then defaultAnswer.
    std::deque<MsgResult> answers;
    MsgResult defaultAnswer = MsgResult::Yes;
    // Paths returned by the file dialogs in order ("" = cancel); then "".
    std::deque<QString> fileAnswers;
    QStringList dialogTitles;
    bool visible = false;
    int showCalls = 0;
    bool terminated = false;
    int pumps = 0;
    const QString* statusSource = nullptr;  // Lb_Status caption of the form
    // Events.
    QStringList readyBoxes;                 // "MODEL serial" / "MODEL network"
    QStringList startedJobs;
    std::vector<RecordedJob> finishedJobs;
    QStringList flashLeftChangedBy; // the jobs that ended with the box's flash changed
    int progressEvents = 0;
    int lastPosition = -1, lastMaximum = -1;
    std::vector<int> positions;             // every position the bar showed
    QString lastFigures;
    // Runs inside every message box, before it is answered (a click queued
    // behind the box, for instance).
    std::function<void(const RecordedBox&)> onBox;
    // Runs on every progress event (something done in the middle of a job).
    std::function<void(int position, int maximum)> onProgress;
    // Runs after every change of the form model has been recorded (a click
    // at the moment a job reaches a step, for instance).
    std::function<void(FormPart)> onFormChanged;

    // Runs after every text appended to the memo (something done at the
    // moment a job logs a step, before it goes on).
    std::function<void(const QString&)> onMemo;

    void memoAppend(const QString& text) override
    {
        memo += text;
        if (onMemo)
            onMemo(text);
    }
    void memoClear() override { memo.clear(); }
    void formChanged(FormPart part) override
    {
        if (part == FormPart::Status && statusSource)
            statusHistory.append(*statusSource);
        if (onFormChanged)
            onFormChanged(part);
    }
    void repaint() override {}
    void processMessages() override
    {
        ++pumps;
        QCoreApplication::processEvents();
    }
    // How many more single passes find events; -1: every one says it did,
    // as the interface's default.
    int pendingPasses = -1;
    bool processPendingMessages() override
    {
        processMessages();
        if (pendingPasses < 0)
            return true;
        if (pendingPasses == 0)
            return false;
        --pendingPasses;
        return true;
    }
    MsgResult messageBox(MsgType type, const QString& text, MsgButtons buttons) override
    {
        boxes.push_back({type, text, buttons});
        if (onBox)
            onBox(boxes.back());
        if (buttons == MsgButtons::Ok)
            return MsgResult::Ok;
        if (answers.empty())
            return defaultAnswer;
        const MsgResult r = answers.front();
        answers.pop_front();
        return r;
    }
    QString openFileDialog(const TFileDialog& dialog) override { return nextFile(dialog); }
    QString saveFileDialog(const TFileDialog& dialog) override { return nextFile(dialog); }
    void showWindow(bool v) override
    {
        visible = v;
        ++showCalls;
    }
    void terminate() override { terminated = true; }

    void boxReady(const QString& model, bool networked) override
    {
        readyBoxes.append(model + (networked ? QStringLiteral(" network") : QStringLiteral(" serial")));
    }
    void jobStarted(const QString& name) override { startedJobs.append(name); }
    void progress(int position, int maximum, const QString&, const QString& figures) override
    {
        ++progressEvents;
        if (positions.empty() || positions.back() != position)
            positions.push_back(position);
        lastPosition = position;
        lastMaximum = maximum;
        lastFigures = figures;
        if (onProgress)
            onProgress(position, maximum);
    }
    void flashLeftChanged(const QString& name) override { flashLeftChangedBy.append(name); }
    void jobFinished(const QString& name, JobOutcome outcome, const QString& detail) override
    {
        finishedJobs.push_back({name, outcome, detail});
    }

    // Texts of the boxes shown so far.
    QStringList boxTexts() const
    {
        QStringList out;
        for (const RecordedBox& b : boxes)
            out.append(b.text);
        return out;
    }

private:
    QString nextFile(const TFileDialog& dialog)
    {
        dialogTitles.append(dialog.title);
        if (fileAnswers.empty())
            return QString();
        const QString path = fileAnswers.front();
        fileAnswers.pop_front();
        return path;
    }
};

} // namespace zt::test
