// Which processes hold a file or socket open, as /proc shows them.
#pragma once
#include <QByteArray>
#include <QString>
#include <functional>
#include <vector>

namespace zt {

// The processes with a descriptor whose /proc/PID/fd link satisfies
// holds (a path, or "socket:[INODE]").  *hidden tells whether some
// processes' descriptors could not be read (other users', unless root).
std::vector<long> ProcessesHolding(const std::function<bool(const QByteArray& link)>& holds, bool* hidden);

// A process's command name (/proc/PID/comm), "" when it has ended.
QString ProcessCommand(long pid);

} // namespace zt
