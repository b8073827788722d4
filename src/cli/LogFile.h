// The --log file of a run: opened by the rule for every file the tool
// writes, then written line by line.  A write that fails (a full disk, an
// unplugged stick) is told at once and only once on standard error, with
// the system's reason; the run goes on without the log.
#pragma once
#include "core/jobs/SafeFile.h"

#include <QByteArray>
#include <QString>
#include <cstdio>

namespace zt::cli {

class LogFile {
public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    // Opens path (emptied, or made); false with *error saying why.
    // Failures later are told on complaints.
    bool open(const QString& path, const KeptFiles& kept, FILE* complaints, QString* error);
    bool isOpen() const { return fd_ >= 0; }
    void write(const QByteArray& bytes);

private:
    int fd_ = -1;
    QString path_;
    FILE* complaints_ = nullptr;
};

} // namespace zt::cli
