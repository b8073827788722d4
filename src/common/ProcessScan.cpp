#include "ProcessScan.h"

#include <QFile>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <unistd.h>

namespace zt {

namespace {

bool IsNumber(const char* name)
{
    if (!*name)
        return false;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9')
            return false;
    }
    return true;
}

} // namespace

std::vector<long> ProcessesHolding(const std::function<bool(const QByteArray& link)>& holds, bool* hidden)
{
    std::vector<long> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        *hidden = true;
        return found;
    }
    while (const dirent* entry = ::readdir(proc)) {
        if (!IsNumber(entry->d_name))
            continue;
        const QByteArray fdDir = QByteArray("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.constData());
        if (!fds) {
            if (errno == EACCES || errno == EPERM)
                *hidden = true;
            continue;  // else it has ended meanwhile
        }
        bool held = false;
        while (const dirent* fd = ::readdir(fds)) {
            if (!IsNumber(fd->d_name))
                continue;
            char target[PATH_MAX];
            const QByteArray link = fdDir + '/' + fd->d_name;
            const ssize_t n = ::readlink(link.constData(), target, sizeof target);
            if (n > 0 && holds(QByteArray(target, int(n)))) {
                held = true;
                break;
            }
        }
        ::closedir(fds);
        if (held)
            found.push_back(std::strtol(entry->d_name, nullptr, 10));
    }
    ::closedir(proc);
    return found;
}

QString ProcessCommand(long pid)
{
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(f.readAll()).trimmed();
}

} // namespace zt
