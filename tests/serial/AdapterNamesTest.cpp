// The adapters' names from the links under /dev/serial/by-id, read from a
// fixture folder of links.
#include "serial/AdapterNames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace zt;

namespace {

TEST(AdapterNames, TheNameALinkHolds)
{
    struct Case {
        const char* link;
        const char* name;
    };
    const Case cases[] = {
        {"usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0", "FTDI FT232R USB UART A10K1234"},
        {"usb-Prolific_Technology_Inc._USB-Serial_Controller_D-if00-port0", "Prolific Technology Inc. USB-Serial Controller D"},
        {"usb-1a86_USB2.0-Serial-if00-port0", "1a86 USB2.0-Serial"},
        {"usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
         "Silicon Labs CP2102 USB to UART Bridge Controller 0001"},
        {"usb-Arduino__www.arduino.cc__0043_75735-if00", "Arduino www.arduino.cc 0043 75735"},
        {"usb-FTDI_Dual_RS232-if01-port0", "FTDI Dual RS232"},
        {"pci-Oxford_PCIe_UART-if00", "Oxford PCIe UART"},
        {"usb-Maker\\x20Co_Cable-if00-port0", "Maker Co Cable"},
        {"usb-_-if00-port0", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AdapterNameFromLink(QString::fromLatin1(c.link)).toStdString(), c.name) << c.link;
}

TEST(AdapterNames, EachDeviceWithItsAdaptersName)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkpath(QStringLiteral("by-id")));
    for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyACM0"}) {
        QFile file(root.filePath(QLatin1String(node)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString byId = root.filePath(QStringLiteral("by-id"));
    const auto link = [&](const char* target, const char* name) {
        ASSERT_TRUE(QFile::link(QLatin1String(target), byId + u'/' + QLatin1String(name)));
    };
    link("../ttyUSB0", "usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0");
    link("../ttyUSB1", "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0");
    link("../ttyUSB5", "usb-Gone_Cable-if00-port0"); // to nothing: its adapter is unplugged
    QFile plain(byId + QStringLiteral("/not-a-link"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));

    const QHash<QString, QString> names = SerialAdapterNames(byId);
    EXPECT_EQ(names.size(), 2);
    const QString usb0 = root.filePath(QStringLiteral("ttyUSB0"));
    EXPECT_EQ(AdapterNameOf(usb0, names), QStringLiteral("FTDI FT232R USB UART A10K1234"));
    EXPECT_EQ(AdapterNameOf(root.filePath(QStringLiteral("ttyUSB1")), names),
              QStringLiteral("Prolific Technology Inc. USB-Serial Controller"));
    EXPECT_EQ(AdapterNameOf(root.filePath(QStringLiteral("ttyACM0")), names), QString());
    EXPECT_EQ(AdapterNameOf(root.filePath(QStringLiteral("ttyUSB5")), names), QString());
    // A port named by its link, or by a path with a detour, is the device.
    EXPECT_EQ(AdapterNameOf(byId + QStringLiteral("/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0"), names),
              QStringLiteral("FTDI FT232R USB UART A10K1234"));
    EXPECT_EQ(AdapterNameOf(byId + QStringLiteral("/../ttyUSB0"), names), QStringLiteral("FTDI FT232R USB UART A10K1234"));

    // No folder: no adapter is plugged in.
    EXPECT_TRUE(SerialAdapterNames(root.filePath(QStringLiteral("no-such-folder"))).isEmpty());
    EXPECT_EQ(AdapterNameOf(usb0, {}), QString());
}

} // namespace
