// SPDX-License-Identifier: MIT
// Which device COM1 and COM2 stand for, the names a user may give, and the
// choice kept in the settings file, good or bad. Nothing here opens a device
// but the test's own pseudo-terminal.
#include "FileName_unix.h"
#include "PortChoice.h"
#include "Pty.h"
#include "SerialPorts.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <future>
#include <sys/stat.h>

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
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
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
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyS0"));
        QCOMPARE(comDevice(2).path, QStringLiteral("/dev/ttyS1"));

        QCOMPARE(keepChoice(1, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"), QString());
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));
        QCOMPARE(comDevice(2).path, QStringLiteral("/dev/ttyS1"));
        QVERIFY(QFile::exists(file));

        qputenv("DRAVELSUND_COM1", "/dev/ttyACM0");
        QCOMPARE(environmentDevice(1), QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyACM0"));
        QVERIFY(comDevice(1).fromEnvironment);
        QCOMPARE(chosenDevice(1), QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"));

        qunsetenv("DRAVELSUND_COM1");
        QCOMPARE(keepChoice(1, {}), QString());  // back to the system's own
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyS0"));
        QCOMPARE(chosenDevice(1), QString());
    }

    // What a user may type, or set in the environment: a bare name is a
    // device in /dev; whatever would be looked up from the working folder,
    // or cannot be a device's name, is refused with a reason.
    void names_data()
    {
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("path");  // "" when refused
        QTest::newRow("a full path") << "/dev/ttyUSB0" << "/dev/ttyUSB0";
        QTest::newRow("a by-id link") << "/dev/serial/by-id/usb-FTDI_A1-if00-port0"
                                      << "/dev/serial/by-id/usb-FTDI_A1-if00-port0";
        QTest::newRow("a bare name") << "ttyUSB0" << "/dev/ttyUSB0";
        QTest::newRow("a bare name, Bluetooth") << "rfcomm0" << "/dev/rfcomm0";
        QTest::newRow("relative, with a folder") << "serial/by-id/usb-FTDI_A1-if00-port0" << "";
        QTest::newRow("relative, the working folder") << "./ttyUSB0" << "";
        QTest::newRow("relative, above it") << "../dev/ttyUSB0" << "";
        QTest::newRow("a folder") << ".." << "";
        QTest::newRow("a trailing slash") << "/dev/ttyUSB0/" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("NUL inside") << QString("/dev/tty") + QChar(0) + "USB0" << "";
        QTest::newRow("1024 characters") << "/" + QString(1023, 'a') << "/" + QString(1023, 'a');
        QTest::newRow("1025 characters") << "/" + QString(1024, 'a') << "";
    }
    void names()
    {
        QFETCH(QString, given);
        QFETCH(QString, path);
        QString why;
        QCOMPARE(devicePath(given, &why), path);
        QCOMPARE(why.isEmpty(), !path.isEmpty());

        // The environment's value follows the same rules; one that cannot be
        // used is no reason to open the system's own port instead.
        if (given.isEmpty() || given.contains(QChar(0)))
            return;
        qputenv("DRAVELSUND_COM1", given.toUtf8());
        const ComDevice device = comDevice(1);
        QCOMPARE(device.given, given);
        QCOMPARE(device.path, path);
        QCOMPARE(device.whyUnusable, why);
        QVERIFY(device.fromEnvironment);
    }

    // A pseudo-terminal, told by its node without opening it, also behind a
    // link or two (socat's, ser2net's); nothing else is one.
    void pseudoTerminal_data()
    {
        QTest::addColumn<QString>("device");  // PTY, LINK, LINK2, FILE, DANGLING stand for the test's own
        QTest::addColumn<bool>("pseudoTerminal");
        QTest::newRow("a pseudo-terminal") << "PTY" << true;
        QTest::newRow("a link to one") << "LINK" << true;
        QTest::newRow("a link to that link") << "LINK2" << true;
        QTest::newRow("the multiplexer") << "/dev/ptmx" << false;
        QTest::newRow("another character device") << "/dev/null" << false;
        QTest::newRow("the controlling terminal's name") << "/dev/tty" << false;
        QTest::newRow("a regular file") << "FILE" << false;
        QTest::newRow("a folder") << "/dev/pts" << false;
        QTest::newRow("missing") << "/dev/ttyUSB7" << false;
        QTest::newRow("a link to nothing") << "DANGLING" << false;
    }
    void pseudoTerminal()
    {
        QFETCH(QString, device);
        QFETCH(bool, pseudoTerminal);
        Pty pty;
        QVERIFY(pty.isValid());
        QTemporaryDir scratch;
        const QString link = scratch.filePath("ttyV0"), link2 = scratch.filePath("ttyV1");
        const QString file = scratch.filePath("a-file"), dangling = scratch.filePath("ttyV2");
        QVERIFY(QFile::link(pty.slave(), link) && QFile::link(link, link2) && QFile::link(scratch.filePath("none"), dangling));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        device.replace("LINK2", link2).replace("LINK", link).replace("PTY", pty.slave()).replace("FILE", file)
            .replace("DANGLING", dangling);
        QCOMPARE(isPseudoTerminal(device), pseudoTerminal);
    }

    // A name from the environment need not be UTF-8; it reaches open() as
    // the very bytes it was.
    void names_notUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("Latin-1") << QByteArray("/tmp/\xe9t\xe9/com1");
        QTest::newRow("a cut sequence") << QByteArray("/dev/tty\xc3");
        QTest::newRow("a surrogate in UTF-8") << QByteArray("/dev/\xed\xa0\x80x");
        QTest::newRow("an overlong slash") << QByteArray("/dev/\xc0\xafx");
        QTest::newRow("valid UTF-8") << QByteArray("/dev/\xc5\xa1\xf0\x9f\x94\x8c");
        QTest::newRow("an escaped-looking character in UTF-8") << QByteArray("/dev/\xed\xb2\x80");
    }
    void names_notUtf8()
    {
        QFETCH(QByteArray, bytes);
        qputenv("DRAVELSUND_COM1", bytes);
        const ComDevice device = comDevice(1);
        QVERIFY(!device.path.isEmpty());
        QCOMPARE(encodeFileName(device.path), bytes);
    }

    // Whatever the file holds, a start reads it without a crash: what is no
    // text is the system's own; text that cannot name a device is said to
    // be so, and nothing is opened for it.
    void settingsFile_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("opened");  // "" when nothing may be
        QTest::newRow("a good choice") << QByteArray("[devices]\nCOM1=/dev/ttyUSB0\n") << "/dev/ttyUSB0"
                                       << "/dev/ttyUSB0";
        QTest::newRow("empty file") << QByteArray() << "" << "/dev/ttyS0";
        QTest::newRow("other keys only") << QByteArray("[devices]\nCOM3=/dev/ttyUSB0\n[x]\ny=z\n") << ""
                                         << "/dev/ttyS0";
        QTest::newRow("empty value") << QByteArray("[devices]\nCOM1=\n") << "" << "/dev/ttyS0";
        QTest::newRow("a bare name, as 1.3.0 kept it") << QByteArray("[devices]\nCOM1=ttyUSB0\n") << "/dev/ttyUSB0"
                                                       << "/dev/ttyUSB0";
        QTest::newRow("a relative path") << QByteArray("[devices]\nCOM1=dev/ttyUSB0\n") << "dev/ttyUSB0" << "";
        QTest::newRow("a list") << QByteArray("[devices]\nCOM1=/dev/a, /dev/b\n") << "" << "/dev/ttyS0";
        QTest::newRow("another type") << QByteArray("[devices]\nCOM1=@Point(1 2)\n") << "" << "/dev/ttyS0";
        QTest::newRow("bytes") << QByteArray("[devices]\nCOM1=@ByteArray(/dev/ttyUSB0)\n") << "" << "/dev/ttyS0";
        QTest::newRow("NUL in the path") << QByteArray("[devices]\nCOM1=/dev/tty\\0USB0\n")
                                         << QString("/dev/tty") + QChar(0) + "USB0" << "";
        QTest::newRow("far too long") << "[devices]\nCOM1=/" + QByteArray(5000, 'a') + "\n" << "/" + QString(5000, 'a')
                                      << "";
        QTest::newRow("binary garbage") << QByteArray::fromHex("00ff10e0c3287fa0a15b5d3d0a00") << "" << "/dev/ttyS0";
        QTest::newRow("garbled lines") << QByteArray("[devices]\nCOM1\n=/dev/ttyUSB0\n[[[\n=\n") << ""
                                       << "/dev/ttyS0";
    }
    void settingsFile()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, chosen);
        QFETCH(QString, opened);
        writeSettings(content);
        QCOMPARE(chosenDevice(1), chosen);
        const ComDevice device = comDevice(1);
        QCOMPARE(device.path, opened);
        QCOMPARE(device.whyUnusable.isEmpty(), !opened.isEmpty());
        QVERIFY(!device.fromEnvironment);
        QCOMPARE(chosenDevice(2), QString());
    }

    // A file that is no regular file is not read: a FIFO would block the
    // window for good. Nothing can be kept there either.
    void settingsFile_noRegularFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("a FIFO") << "fifo";
        QTest::newRow("a directory") << "directory";
    }
    void settingsFile_noRegularFile()
    {
        QFETCH(QString, kind);
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        else
            QVERIFY(QDir().mkpath(file));
        const auto remove = qScopeGuard([&] {
            QFile::remove(file);
            QDir(file).removeRecursively();
        });
        auto reading = std::async(std::launch::async, [] { return chosenDevice(1); });
        if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // Lets the blocked reader go, so that the test can end.
            QFile writer(file);
            writer.open(QIODevice::WriteOnly);
            QFAIL("the settings file blocked the reading");
        }
        QCOMPARE(reading.get(), QString());
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyS0"));
        QCOMPARE(keepChoice(1, "/dev/ttyUSB3"), file);
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyUSB3"));
        QCOMPARE(keepChoice(1, {}), file);
    }

    // A choice that cannot be kept (here a settings folder that cannot be
    // made, which stops root too) holds for the session all the same, and
    // says where it could not be kept.
    void choice_notKept()
    {
        const QString blocker = config.filePath("a-file");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker + "/config"));
        const auto restore = qScopeGuard([&] {
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
            QFile::remove(blocker);
        });
        const QString place = blocker + "/config/Dravelsund/Dravelsund.conf";
        QCOMPARE(keepChoice(1, "/dev/ttyUSB5"), place);
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyUSB5"));
        QCOMPARE(chosenDevice(2), QString());
        // Back to the system's own, which the settings (none) hold already.
        QCOMPARE(keepChoice(1, {}), QString());
        QCOMPARE(comDevice(1).path, QStringLiteral("/dev/ttyS0"));
    }
};

QTEST_GUILESS_MAIN(PortChoiceTest)
#include "tst_portchoice.moc"
