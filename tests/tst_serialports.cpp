// SPDX-License-Identifier: MIT
// The serial ports present, listed from a sysfs tree and by-id links of the
// test's own: which are ports, what a user is shown, and which name is kept.
#include "SerialPorts.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// A tty as the kernel shows it in sysfs: /sys/class/tty/<name> leads into the
// device tree, where `device` leads to the port, and USB attributes sit on
// the port's USB device above it.
struct Tty
{
    const char *name;
    const char *port;       // the port's directory under sys/devices, "" for none (consoles, pseudo-terminals)
    const char *type;       // the serial core's type file, nullptr where there is none
    QList<std::pair<const char *, const char *>> usb;  // attributes of the USB device above the port
};

const Tty fixture[] = {
    {"ttyS0", "pnp0/00:02", "4", {}},
    {"ttyS1", "pnp0/00:03", "4", {}},
    {"ttyS3", "platform/serial8250", "0", {}},  // no chip behind it
    {"ttyS10", "pnp0/00:0b", "4", {}},
    {"ttyUSB0", "pci0000:00/usb1/1-1/1-1:1.0/ttyUSB0", nullptr,
     {{"idVendor", "0403"}, {"idProduct", "6001"}, {"product", "FT232R USB UART"}, {"manufacturer", "FTDI"},
      {"serial", "A1B2C3"}}},
    {"ttyUSB1", "pci0000:00/usb1/1-3/1-3:1.0/ttyUSB1", nullptr, {{"idVendor", "1a86"}, {"idProduct", "7523"}}},
    {"ttyACM0", "pci0000:00/usb1/1-2/1-2:1.0", nullptr,
     {{"idVendor", "2341"}, {"idProduct", "0043"}, {"product", "Arduino Uno"}, {"manufacturer", "Arduino & Co"},
      {"serial", "85735313"}}},
    {"ptmx", "", nullptr, {}},
    {"tty0", "", nullptr, {}},
    {"console", "", nullptr, {}},
};

bool write(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content + "\n") == content.size() + 1;
}

} // namespace

class SerialPortsTest : public QObject
{
    Q_OBJECT

    QTemporaryDir root;

    QString at(const QString &path) { return root.filePath(path); }

private slots:
    void initTestCase()
    {
        QVERIFY(root.isValid());
        QDir dir(root.path());
        QVERIFY(dir.mkpath("sys/class/tty") && dir.mkpath("dev/serial/by-id") && dir.mkpath("proc"));
        for (const Tty &tty : fixture) {
            const QString name = QString::fromLatin1(tty.name);
            // /sys/class/tty/<name> is a link to the tty's own directory.
            const QString own = at(QStringLiteral("sys/devices/virtual/tty/") + name);
            QString port;
            if (*tty.port) {
                port = at(QStringLiteral("sys/devices/") + QLatin1String(tty.port));
                QVERIFY(dir.mkpath(port));
            }
            QVERIFY(dir.mkpath(own));
            QVERIFY(QFile::link(own, at("sys/class/tty/") + name));
            if (!port.isEmpty())
                QVERIFY(QFile::link(port, own + "/device"));
            if (tty.type)
                QVERIFY(write(own + "/type", tty.type));
            QVERIFY(write(at("dev/") + name, {}));
            // The USB device is the interface's parent.
            const QString usb = QFileInfo(port).fileName().startsWith("tty")
                ? QFileInfo(QFileInfo(port).absolutePath()).absolutePath()
                : QFileInfo(port).absolutePath();
            for (const auto &[attribute, value] : tty.usb)
                QVERIFY(write(usb + "/" + attribute, value));
        }
        QVERIFY(QFile::link("../../ttyUSB0", at("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0")));
        QVERIFY(write(at("proc/consoles"), {}) && write(at("sys/class/tty/console/active"), "tty0"));
    }

    void list()
    {
        const QList<SerialPortInfo> expected {
            {"/dev/ttyACM0", "ttyACM0", "Arduino Uno, Arduino & Co, 85735313"},
            {"/dev/ttyS0", "ttyS0", "serijski port računara"},
            {"/dev/ttyS1", "ttyS1", "serijski port računara"},
            {"/dev/ttyS10", "ttyS10", "serijski port računara"},
            {at("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"), "ttyUSB0",
             "FT232R USB UART, FTDI, A1B2C3"},
            {"/dev/ttyUSB1", "ttyUSB1", "USB 1a86:7523"},
        };
        const QList<SerialPortInfo> ports = serialPorts(at("sys/class/tty"), at("dev/serial/by-id"), at("proc/consoles"));
        QStringList seen;
        for (const SerialPortInfo &p : ports)
            seen << p.device + " | " + p.name + " | " + p.description;
        QStringList wanted;
        for (const SerialPortInfo &p : expected)
            wanted << p.device + " | " + p.name + " | " + p.description;
        QCOMPARE(seen, wanted);
    }

    // The system's console on a serial port, as the kernel lists it in
    // console/active (the last of console=) or /proc/consoles (every one),
    // is marked in the list; a console on a virtual terminal marks nothing.
    void console_data()
    {
        QTest::addColumn<QByteArray>("active");
        QTest::addColumn<QByteArray>("consoles");
        QTest::addColumn<QStringList>("marked");
        QTest::newRow("on the screen only") << QByteArray("tty0") << QByteArray("tty0                 -WU (EC p  )    4:1")
                                             << QStringList();
        QTest::newRow("on ttyS0, in both") << QByteArray("ttyS0") << QByteArray("ttyS0                -W- (EC p a)    4:64")
                                           << QStringList{"ttyS0"};
        QTest::newRow("on ttyS1 and the screen, console/active")
            << QByteArray("tty0 ttyS1") << QByteArray() << QStringList{"ttyS1"};
        QTest::newRow("on ttyUSB0, /proc/consoles only")
            << QByteArray() << QByteArray("tty0                 -WU (E  p  )    4:1\nttyUSB0              -W- (E  p  )  188:0")
            << QStringList{"ttyUSB0"};
        QTest::newRow("a name that only begins like a port's (ttyS1 is not ttyS10)")
            << QByteArray("ttyS") << QByteArray("ttyS1x               -W- (EC p a)    4:65") << QStringList();
    }
    void console()
    {
        QFETCH(QByteArray, active);
        QFETCH(QByteArray, consoles);
        QFETCH(QStringList, marked);
        QVERIFY(write(at("sys/class/tty/console/active"), active));
        QVERIFY(write(at("proc/consoles"), consoles));
        const auto restore = qScopeGuard([&] {
            write(at("proc/consoles"), {});
            write(at("sys/class/tty/console/active"), "tty0");
        });
        const QList<SerialPortInfo> ports = serialPorts(at("sys/class/tty"), at("dev/serial/by-id"), at("proc/consoles"));
        QCOMPARE(ports.size(), 6);  // the console no port of its own, and a port still listed
        QStringList consolePorts;
        for (const SerialPortInfo &p : ports) {
            if (p.console)
                consolePorts << p.name;
        }
        QCOMPARE(consolePorts, marked);
    }

    // No sysfs, no by-id links: nothing, and no fault.
    void nothingThere()
    {
        QCOMPARE(serialPorts(at("none/class/tty"), at("none/by-id"), at("none/consoles")), QList<SerialPortInfo>());
    }
};

QTEST_GUILESS_MAIN(SerialPortsTest)
#include "tst_serialports.moc"
