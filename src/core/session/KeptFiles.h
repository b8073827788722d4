// The files of a run that a write must never land on (the port, the image,
// the log): the session keeps them, the writers (SafeFile) check them.
#pragma once
#include <QString>
#include <vector>

namespace zt {

// A file of the run that a write must never land on, and what it is
// ("the image", "the serial port"), for the reason given.
struct KeptFile {
    QString path;
    QString what;
};
using KeptFiles = std::vector<KeptFile>;

} // namespace zt
