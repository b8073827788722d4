// Small helpers shared by the tests.
#pragma once
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>

namespace zt::test {

// Points XDG_CONFIG_HOME and XDG_DATA_HOME at fresh temporary folders so
// that no test reads or writes the user's settings or records.
void UsePrivateSettingsFolder();

// Pumps the event loop until pred() holds or timeoutMs passed; returns pred().
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

// Pumps the event loop for ms milliseconds.
void PumpFor(int ms);

// The build and source folders of the tree under test.
QString BuildDir();
QString SourceDir();

// A result box's text without the closing summary below its blank line
// (the box's own first lines: "Box was flashed successfully").
inline QString WithoutSummary(const QString& text)
{
    for (const char* gap : {"\r\n\r\n", "\n\n"}) {
        const qsizetype at = text.indexOf(QLatin1String(gap));
        if (at >= 0)
            return text.left(at);
    }
    return text;
}
inline QStringList WithoutSummary(const QStringList& texts)
{
    QStringList out;
    for (const QString& t : texts)
        out << WithoutSummary(t);
    return out;
}

} // namespace zt::test
