// SPDX-License-Identifier: MIT
// The serial-line operations themselves, in process, on pseudo-terminals.
#include "PORTINC.h"
#include "Pty.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

QStringList messages;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages.append(text);
}

} // namespace

class PortincTest : public QObject
{
    Q_OBJECT

    Pty com1, com2;
    QTemporaryDir scratch;

private slots:
    void initTestCase()
    {
        QVERIFY(com1.isValid());
        QVERIFY(com2.isValid());
        QVERIFY(scratch.isValid());
        // Qt's own warnings would land here; the layer must not cause any.
        qInstallMessageHandler(recordMessage);
    }

    void init()
    {
        mapComPort(1, com1.slave());
        mapComPort(2, com2.slave());
        mapComPort(3, scratch.filePath("missing"));
        for (int n = 1; n <= 3; ++n)
            QVERIFY2(isSafelyMapped(n, scratch.path()), "COM map must point at a test device");
    }

    void cleanup()
    {
        OPENCOM(nullptr);  // releases whatever is open
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }

    void deviceMap()
    {
        // Only the names: nothing here is opened, and the map is put back.
        const QByteArray saved1 = qgetenv("DRAVELSUND_COM1"), saved2 = qgetenv("DRAVELSUND_COM2");
        const auto restore = qScopeGuard([&] {
            qputenv("DRAVELSUND_COM1", saved1);
            qputenv("DRAVELSUND_COM2", saved2);
        });
        qunsetenv("DRAVELSUND_COM1");
        qunsetenv("DRAVELSUND_COM2");
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/ttyS0"));
        QCOMPARE(comDevicePath(2), QStringLiteral("/dev/ttyS1"));
        qputenv("DRAVELSUND_COM1", "/dev/serial/by-id/usb-FTDI_relay-if00-port0");
        QCOMPARE(comDevicePath(1), QStringLiteral("/dev/serial/by-id/usb-FTDI_relay-if00-port0"));
    }

    void open_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("result");
        QTest::newRow("COM1") << QByteArray("COM1:1200,N,8,1") << 1;
        QTest::newRow("COM2, other settings") << QByteArray("com2:19200,E,7,2") << 1;
        QTest::newRow("missing device") << QByteArray("COM3:1200,N,8,1") << 0;
        QTest::newRow("malformed") << QByteArray("COM1:1200,Q,8,1") << 0;
        QTest::newRow("null") << QByteArray() << 0;
    }
    void open()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, result);
        QCOMPARE(OPENCOM(text.isNull() ? nullptr : text.constData()), result);
        QCOMPARE(openDescriptors(com1.slave()) + openDescriptors(com2.slave()), result);
        // Line calls work on an open port and do nothing without one.
        RTS(1);
        TXD(1);
        DTR(1);
    }

    void open_appliesSettings()
    {
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        termios attrs {};
        QCOMPARE(::tcgetattr(com1.master(), &attrs), 0);
        QCOMPARE(cfgetospeed(&attrs), speed_t(B1200));
        QCOMPARE(attrs.c_cflag & CSIZE, tcflag_t(CS8));
        QCOMPARE(attrs.c_cflag & (CSTOPB | PARENB), tcflag_t(0));
        QCOMPARE(attrs.c_cflag & CRTSCTS, tcflag_t(0));
    }

    void portChange_releasesTheOldPort()
    {
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 1);
        QCOMPARE(OPENCOM("COM2:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 0);
        QCOMPARE(openDescriptors(com2.slave()), 1);

        // A failed open leaves no port at all.
        QCOMPARE(OPENCOM("COM3:1200,N,8,1"), 0);
        QCOMPARE(openDescriptors(com2.slave()), 0);

        // And the old port is free for another program.
        const int other = ::open(QFile::encodeName(com1.slave()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    }

    void reopenSamePort()
    {
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
        QCOMPARE(openDescriptors(com1.slave()), 1);
    }

    // Another program holds the port: we get 0 and its port stays as it was.
    void busyPort_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("exclusive (TIOCEXCL)") << "excl";
        QTest::newRow("flock") << "flock";
        QTest::newRow("lock file") << "lockfile";
    }
    void busyPort()
    {
        QFETCH(QString, how);
        const int holder = ::open(QFile::encodeName(com1.slave()).constData(), O_RDWR | O_NOCTTY);
        QVERIFY(holder >= 0);
        termios before {};
        QCOMPARE(::tcgetattr(holder, &before), 0);
        cfsetspeed(&before, B9600);
        QCOMPARE(::tcsetattr(holder, TCSANOW, &before), 0);

        QString lockFile;
        if (how == "excl") {
            QCOMPARE(::ioctl(holder, TIOCEXCL), 0);
        } else if (how == "flock") {
            QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);
        } else {
            // A terminal program's UUCP lock, older than Qt's 30 s staleness
            // rule, naming a live process (the one that started this test).
            lockFile = "/var/lock/LCK.." + QFileInfo(com1.slave()).fileName();
            QFile f(lockFile);
            QVERIFY2(!f.exists(), qPrintable(lockFile + " is left from elsewhere"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray::number(::getppid()).rightJustified(10, ' ') + "\n");
            QVERIFY(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
            f.close();
        }

        const auto releaseHolder = [&] {
            if (!lockFile.isEmpty())
                QFile::remove(lockFile);
            // The exclusive flag belongs to the terminal, not to the descriptor.
            ::ioctl(holder, TIOCNXCL);
            ::close(holder);
        };
        auto guard = qScopeGuard(releaseHolder);

        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 0);
        RTS(1);
        termios after {};
        QCOMPARE(::tcgetattr(holder, &after), 0);
        QCOMPARE(cfgetospeed(&after), speed_t(B9600));
        QCOMPARE(openDescriptors(com1.slave()), 1);  // the holder's only

        guard.dismiss();
        releaseHolder();
        QCOMPARE(OPENCOM("COM1:1200,N,8,1"), 1);
    }
};

QTEST_GUILESS_MAIN(PortincTest)
#include "tst_portinc.moc"
