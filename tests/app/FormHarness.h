// A TForm1 with a recorder front end and fixed system services.
#pragma once
#include "RecorderSurfaces.h"
#include "window/Form1.h"
#include "core/SerialConsole.h"
#include "common/Exceptions.h"
#include "loader/BoxInfo.h"
#include "qxtest/qxtest.h"
#include "serial/ComPort.h"

#include <QSettings>
#include <map>
#include <memory>

namespace zt::test {

inline TForm1Options FixedSystem()
{
    TForm1Options o;
    o.listPorts = [](QStringList& out) {
        out = {QStringLiteral("/dev/ttyS1"), QStringLiteral("/dev/ttyS0"), QStringLiteral("/dev/ttyUSB0")};
        return true;
    };
    o.systemLanguage = QStringLiteral("English");
    o.localAddresses = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("192.168.0.5"), QStringLiteral("10.0.0.2")};
    o.ping = [](const QString&, int) { return false; };
    return o;
}

struct FormHarness {
    RecorderSurfaces rec;
    std::unique_ptr<TForm1> form;

    explicit FormHarness(TForm1Options options = FixedSystem())
        : form(std::make_unique<TForm1>(rec, std::move(options)))
    {
        rec.statusSource = &form->Lb_Status.caption;
    }
    TForm1* operator->() { return form.get(); }
};

inline void ClearSettings()
{
    QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    s.clear();
    s.sync();
}

inline void WriteSettings(const std::map<QString, QString>& values)
{
    QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    s.clear();
    for (const auto& [k, v] : values)
        s.setValue(k, v);
    s.sync();
}

inline std::map<QString, QString> ReadSettings()
{
    QSettings s(QStringLiteral("Quastel"), QStringLiteral("Zentaro"));
    std::map<QString, QString> out;
    for (const QString& k : s.allKeys())
        out[k] = s.value(k).toString();
    return out;
}

} // namespace zt::test
