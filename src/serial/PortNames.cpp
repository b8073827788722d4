// The serial ports the system reports, in the order a user reads them.
#include "serial/ComPort.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <algorithm>

#include <dirent.h>

namespace zt {

namespace {

constexpr const char* kTtyClassDir = "/sys/class/tty";

// Natural order of device names: runs of digits compare by value.
bool NaturalLess(const QString& a, const QString& b)
{
    // The two positions move separately, because runs of equal value can differ in length through
    // leading zeros.
    int i = 0;
    int j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            int ie = i;
            while (ie < a.size() && a[ie].isDigit())
                ++ie;
            int je = j;
            while (je < b.size() && b[je].isDigit())
                ++je;
            int is = i;
            // Leading zeros are skipped, but the last digit stays, so "000" compares as "0" and
            // not as an empty run.
            while (is < ie - 1 && a[is] == QLatin1Char('0'))
                ++is;
            int js = j;
            while (js < je - 1 && b[js] == QLatin1Char('0'))
                ++js;
            const int la = ie - is;
            const int lb = je - js;
            // Without leading zeros the longer run is the larger number: 2 comes before 10 because
            // 1 digit is fewer than 2. Nothing is converted, so a long run cannot overflow.
            if (la != lb)
                return la < lb;
            for (int k = 0; k < la; ++k) {
                if (a[is + k] != b[js + k])
                    return a[is + k] < b[js + k];
            }
            i = ie;
            j = je;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    // At least one name is used up here, and the shorter one goes first: ttyS before ttyS0.
    if ((a.size() - i) != (b.size() - j))
        return (a.size() - i) < (b.size() - j);
    return a < b;  // equal by value ("ttyS01" / "ttyS1"): a fixed order
}

} // namespace

bool ComPort::ListPorts(QStringList& out)
{
    return ListPorts(out, QString::fromLatin1(kTtyClassDir));
}

bool ComPort::ListPorts(QStringList& out, const QString& ttyClassDir)
{
    out.clear();
    // The folder is opened only to see whether it can be read; the names come from
    // QSerialPortInfo. A readable folder without ports gives true and an empty list.
    DIR* dir = ::opendir(QFile::encodeName(ttyClassDir).constData());
    if (!dir)
        return false;
    ::closedir(dir);
    const auto ports = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : ports) {
        const QString path = info.systemLocation();
        // Entries without a path are left out, and a path reported twice is listed once.
        if (!path.isEmpty() && !out.contains(path))
            out << path;
    }
    SortPortNames(out);
    return true;
}

void ComPort::SortPortNames(QStringList& names)
{
    std::stable_sort(names.begin(), names.end(), NaturalLess);
}

} // namespace zt
