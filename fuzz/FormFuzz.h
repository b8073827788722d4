// Helpers of the fuzz targets that run the window's core.
#pragma once
#include "FormHarness.h"

#include <QCoreApplication>
#include <QEvent>

namespace zt::fuzz {

// Forgets what the recorder front end collected and deletes what the
// last job left for deletion, so that a long fuzz run grows neither.
inline void Forget(zt::test::FormHarness& h)
{
    zt::test::RecorderSurfaces& r = h.rec;
    r.memo.clear();
    r.statusHistory.clear();
    r.boxes.clear();
    r.answers.clear();
    r.fileAnswers.clear();
    r.dialogTitles.clear();
    r.positions.clear();
    r.readyBoxes.clear();
    r.startedJobs.clear();
    r.finishedJobs.clear();
    r.terminated = false;
    h.form->Terminated = false;
    // What the last input's job left to be deleted (the port's notifier
    // after every close, ...) goes now: the fuzzer's loop is no event
    // loop, so nothing else would ever delete it, and every event pass
    // would look through the growing queue again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace zt::fuzz
