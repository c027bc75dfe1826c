// SPDX-License-Identifier: MIT
// Which device COM1 and COM2 stand for, and the choice kept in the settings
// file, good or bad. Nothing here opens a device.
#include "PortChoice.h"
#include "SerialPorts.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class PortChoiceTest : public QObject
{
    Q_OBJECT

    QTemporaryDir config;
    QString file;  // where the choice is kept

    void writeSettings(const QByteArray &content)
    {
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(content), content.size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
        file = config.filePath("Dravelsund/Dravelsund.conf");
    }

    void init()
    {
        QFile::remove(file);
        qunsetenv("DRAVELSUND_COM1");
        qunsetenv("DRAVELSUND_COM2");
    }

    void cleanup()
    {
        // The suites' own map, which points nowhere.
        qputenv("DRAVELSUND_COM1", "/nonexistent/unmapped-COM1");
        qputenv("DRAVELSUND_COM2", "/nonexistent/unmapped-COM2");
    }

    // The environment first, then the kept choice, then the system's own.
    void precedence()
    {
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/ttyS0"));
        QCOMPARE(comDevicePath(2), QStringLiteral("/dev/ttyS1"));

        keepChoice(1, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));
        QCOMPARE(comDevicePath(2), QStringLiteral("/dev/ttyS1"));
        QVERIFY(QFile::exists(file));

        qputenv("DRAVELSUND_COM1", "/dev/ttyACM0");
        QCOMPARE(environmentDevice(1), QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(chosenDevice(1), QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));

        qunsetenv("DRAVELSUND_COM1");
        keepChoice(1, {});  // back to the system's own
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/ttyS0"));
        QCOMPARE(chosenDevice(1), QString());
    }

    // Whatever the file holds, a start reads it without a crash or a word:
    // what cannot name a device is the system's own.
    void settingsFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("com1");
        QTest::newRow("a good choice") << QByteArray("[devices]\nCOM1=/dev/ttyUSB0\n") << "/dev/ttyUSB0";
        QTest::newRow("empty file") << QByteArray() << "";
        QTest::newRow("other keys only") << QByteArray("[devices]\nCOM3=/dev/ttyUSB0\n[x]\ny=z\n") << "";
        QTest::newRow("empty value") << QByteArray("[devices]\nCOM1=\n") << "";
        QTest::newRow("relative path") << QByteArray("[devices]\nCOM1=ttyUSB0\n") << "";
        QTest::newRow("a list") << QByteArray("[devices]\nCOM1=/dev/a, /dev/b\n") << "";
        QTest::newRow("another type") << QByteArray("[devices]\nCOM1=@Point(1 2)\n") << "";
        QTest::newRow("bytes") << QByteArray("[devices]\nCOM1=@ByteArray(/dev/ttyUSB0)\n") << "";
        QTest::newRow("NUL in the path") << QByteArray("[devices]\nCOM1=/dev/tty\\0USB0\n") << "";
        QTest::newRow("far too long") << "[devices]\nCOM1=/" + QByteArray(5000, 'a') + "\n" << "";
        QTest::newRow("binary garbage") << QByteArray::fromHex("00ff10e0c3287fa0a15b5d3d0a00") << "";
        QTest::newRow("garbled lines") << QByteArray("[devices]\nCOM1\n=/dev/ttyUSB0\n[[[\n=\n") << "";
    }
    void settingsFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, com1);
        writeSettings(content);
        QCOMPARE(chosenDevice(1), com1);
        QCOMPARE(comDevicePath(1), com1.isEmpty() ? QStringLiteral("/dev/ttyS0") : com1);
        QCOMPARE(chosenDevice(2), QString());
    }

    void settingsFile_aDirectoryInItsPlace()
    {
        QVERIFY(QDir().mkpath(file));
        QCOMPARE(chosenDevice(1), QString());
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/ttyS0"));
        QVERIFY(QDir(file).removeRecursively());
    }
};

QTEST_GUILESS_MAIN(PortChoiceTest)
#include "tst_portchoice.moc"
