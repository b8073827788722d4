// Small helpers shared by the tests.
#pragma once
#include <QString>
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

} // namespace zt::test
