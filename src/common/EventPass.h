// One pass of the thread's event loop.
#pragma once

namespace zt {

// Handles what is pending for the calling thread (posted events, timers,
// descriptors that became ready) without waiting, and says whether there
// was anything.
bool RunPendingEventsOnce();

} // namespace zt
