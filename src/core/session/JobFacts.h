// What the records of the jobs keep of a box and of a job, gathered by the
// session and the job frame as they go: the box as it was when the job
// began, the files the job worked with and how it ended.
#pragma once
#include "session/SessionFrontEnd.h"

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace zt {

// The box the session talks to.
struct BoxFacts {
    QString model;      // "" before a banner was recognised
    QString mac;        // as the box announced it ("02-5A-7E-00-00-01"), "" when unknown
    QString transport;  // "serial", "udp" or "tcp"; "" when no box was ready
    QString boxIp;      // "" over the serial line
};

// A file a job worked with, under its role ("image", "backup file").
struct FileFacts {
    QString role;
    QString path;
    std::int64_t size = -1;
    std::optional<std::uint32_t> crc32; // the standard CRC-32 of the file
};

// One job of the session, from its start to its end.
struct JobFacts {
    QString id;           // a UUID made when the job began
    QDateTime started, ended;
    QString name;         // "flash", "backup", "backup-and-flash", ...
    JobOutcome outcome = JobOutcome::Cancelled;
    QString detail;       // why it failed or was aborted
    std::vector<FileFacts> files;
    BoxFacts box;         // as it was when the job began
    bool finished = false;
    // The connection it ran on had ended by then (Connect pressed).
    bool connectionLost = false;
    // A flash of only the changed blocks: what it found and sent.
    std::optional<ChangedBlocksReport> changedBlocks;

    const FileFacts* file(const QString& role) const
    {
        for (const FileFacts& f : files) {
            if (f.role == role)
                return &f;
        }
        return nullptr;
    }
};

} // namespace zt
