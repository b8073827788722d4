// Helpers of the fuzz targets that run the window's core.
#pragma once
#include "FormHarness.h"

namespace zt::fuzz {

// Forgets what the recorder front end collected, so that a long fuzz run
// does not grow it.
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
}

} // namespace zt::fuzz
