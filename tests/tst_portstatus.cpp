// SPDX-License-Identifier: MIT
// What the window and stderr say for each reason the relays cannot be reached.
// On the offscreen platform (the Linux suites), a remedy that is another
// device names dravelsundctl's command; on a screen (Windows's suites, and
// status_test.py) the right-click.
#include "Journal.h"
#include "PortStatus.h"

#include <QtGui/QGuiApplication>
#include <QtTest/QtTest>

#include <cerrno>

Q_DECLARE_METATYPE(PortProblem)

namespace {

PortProblem problem(PortProblem::Reason reason, int error, const char *systemText)
{
    PortProblem p;
    p.reason = reason;
    p.com = 1;
    p.device = QStringLiteral("/dev/ttyUSB0");
    p.error = error;
    p.systemText = QString::fromLatin1(systemText);
    return p;
}

PortProblem noPermission(const char *group, bool inGroup, const char *user)
{
    PortProblem p = problem(PortProblem::NoPermission, EACCES, "Permission denied");
    p.group = QString::fromLatin1(group);
    p.inGroup = inGroup;
    p.user = QString::fromLatin1(user);
    return p;
}

PortProblem held(const char *holder, qint64 pid)
{
    PortProblem p = problem(PortProblem::Held, EBUSY, "Device or resource busy");
    p.holder = QString::fromLatin1(holder);
    p.holderPid = pid;
    return p;
}

} // namespace

class PortStatusTest : public QObject
{
    Q_OBJECT

private slots:
    void text_data()
    {
        QTest::addColumn<PortProblem>("problem");
        QTest::addColumn<QString>("text");
        const QString head = QStringLiteral("COM1 (/dev/ttyUSB0): ");
        const QString chooseOther = QGuiApplication::platformName() == QLatin1String("offscreen")
            ? QStringLiteral("naredbom dravelsundctl device COM1 UREĐAJ")
            : QStringLiteral("desnim klikom na „Izaberi COM“");

        QTest::newRow("no permission: join the group, log in again")
            << noPermission("dialout", false, "marko")
            << head + "nema dozvole za pristup. Uključite korisnika u grupu dialout: sudo usermod -aG dialout "
                      "marko, pa se odjavite i ponovo prijavite.";
        QTest::newRow("no permission: Arch's group")
            << noPermission("uucp", false, "ana")
            << head + "nema dozvole za pristup. Uključite korisnika u grupu uucp: sudo usermod -aG uucp ana, pa "
                      "se odjavite i ponovo prijavite.";
        QTest::newRow("no permission: in the group, not in this login")
            << noPermission("dialout", true, "marko")
            << head + "nema dozvole za pristup. Korisnik marko je već u grupi dialout, ali to važi tek od sledeće "
                      "prijave: odjavite se i ponovo prijavite.";
        QTest::newRow("no permission: no group may use it")
            << noPermission("", false, "marko")
            << head + "nema dozvole za pristup. Zamolite administratora da vam omogući pristup uređaju.";
        QTest::newRow("no permission: user unknown")
            << noPermission("dialout", false, "")
            << head + "nema dozvole za pristup. Uključite korisnika u grupu dialout: sudo usermod -aG dialout "
                      "$USER, pa se odjavite i ponovo prijavite.";
        QTest::newRow("not connected")
            << problem(PortProblem::Missing, ENOENT, "No such file or directory")
            << head + (QGuiApplication::platformName() == QLatin1String("offscreen")
                           ? "uređaj nije priključen. Priključite ga (program će ga preuzeti čim se pojavi) ili "
                             "izaberite drugi uređaj naredbom dravelsundctl device COM1 UREĐAJ."
                           : "uređaj nije priključen. Priključite ga; program će ga preuzeti čim se pojavi.");
        QTest::newRow("disconnected")
            << problem(PortProblem::Disconnected, EIO, "Input/output error")
            << head + "uređaj je isključen, releji su otpušteni. Priključite ga ponovo; program će ga preuzeti "
                      "čim se pojavi.";
        QTest::newRow("no chip")
            << problem(PortProblem::NoUart, EIO, "Input/output error")
            << head + "ovaj računar nema serijski port pod tim imenom. Izaberite drugi uređaj " + chooseOther + ".";
        QTest::newRow("held, by whom known")
            << held("minicom", 4242) << head + "port drži minicom (PID 4242). Zatvorite ga, pa pritisnite bilo koji relej.";
        QTest::newRow("held, by a PID without a name")
            << held("", 4242) << head + "port drži drugi program (PID 4242). Zatvorite ga, pa pritisnite bilo koji relej.";
        QTest::newRow("held, by whom unknown (TIOCEXCL, Windows)")
            << held("", 0) << head + "port drži drugi program. Zatvorite ga, pa pritisnite bilo koji relej.";
        PortProblem gone = held("", 4242);
        gone.holderGone = true;
        QTest::newRow("held through a lock whose taker has ended")
            << gone << head + "port drži drugi program (PID 4242) ili proces koji je on pokrenuo. Zatvorite ga, pa "
                              "pritisnite bilo koji relej.";
        QTest::newRow("held, a name with placeholders")
            << held("%1%2", 7) << head + "port drži %1%2 (PID 7). Zatvorite ga, pa pritisnite bilo koji relej.";
        for (int line : {LineRts, LineTxd, LineDtr}) {
            PortProblem p = problem(PortProblem::LineRefused, ENOTTY, "Inappropriate ioctl for device");
            p.line = line;
            const char *what[] = {"liniju RTS", "TXD kao break", "liniju DTR"};
            QTest::addRow("a line refused: relay %d", line + 1)
                << p << head + QString("ovaj uređaj ne može da drži %1, pa se relej %2 preko njega ne može prebaciti. "
                                       "Ostala dva releja rade.").arg(what[line]).arg(line + 1);
        }
        PortProblem faked = problem(PortProblem::LineRefused, EOPNOTSUPP, "Operation not supported");
        faked.line = LineTxd;
        faked.adapter = "USB Serial (ch341-uart)";
        QTest::newRow("relay 2 through an adapter that only fakes a held break")
            << faked << head + "adapter USB Serial (ch341-uart) ne može da drži TXD kao break: samo ga jednom kratko "
                               "spusti (oko 0,2 s), pa se relej 2 preko njega ne može prebaciti. Ostala dva releja rade.";
        faked.adapter = "USB\nSerial\u202e (ch341-uart)";
        QTest::newRow("an adapter's name as plain text")
            << faked << head + "adapter USB\uFFFDSerial\uFFFD (ch341-uart) ne može da drži TXD kao break: samo ga "
                               "jednom kratko spusti (oko 0,2 s), pa se relej 2 preko njega ne može prebaciti. Ostala "
                               "dva releja rade.";
        PortProblem badName = problem(PortProblem::BadName, 0, "ime je prazno");
        QTest::newRow("a chosen name that cannot be used")
            << badName << head + "izabrani uređaj nema upotrebljivo ime: ime je prazno. Izaberite drugi " + chooseOther
                + ".";
        badName.fromEnvironment = true;
        QTest::newRow("the environment's name cannot be used")
            << badName << head + "DRAVELSUND_COM1 ne imenuje uređaj: ime je prazno. Ispravite ga u okruženju programa.";
        QTest::newRow("the system's console")
            << problem(PortProblem::Console, EBUSY, "Device or resource busy")
            << head + "port je sistemska konzola. Izaberite drugi uređaj " + chooseOther
                + ", ili sklonite konzolu s porta (console= u komandnoj liniji kernela).";
        PortProblem login = held("agetty", 812);
        login.reason = PortProblem::Login;
        login.terminal = "ttyS0";
        QTest::newRow("a login on the port")
            << login << head + "na portu radi prijava: agetty (PID 812). Ugasite je (getty: sudo systemctl mask --now "
                               "serial-getty@ttyS0.service), pa pritisnite bilo koji relej.";
        QTest::newRow("anything else: the system's words")
            << problem(PortProblem::Other, ENOTTY, "Inappropriate ioctl for device")
            << head + "Inappropriate ioctl for device. Pritisnite bilo koji relej za novi pokušaj.";
        QTest::newRow("anything else: Windows's words, which end with a full stop")
            << problem(PortProblem::Other, 31, "A device attached to the system is not functioning.")
            << head + "A device attached to the system is not functioning. Pritisnite bilo koji relej za novi pokušaj.";
        // Nothing of anyone's making cuts the status short or moves a terminal:
        // not a NUL or a newline in a device's name, nor an escape in a holder's.
        PortProblem forged = held("x\x1b[2J", 7);
        forged.device = QStringLiteral("/dev/tty") + QChar(0) + "\nUSB0";
        QTest::newRow("a device's and a holder's names with control characters")
            << forged << "COM1 (/dev/tty\uFFFD\uFFFDUSB0): port drži x\uFFFD[2J (PID 7). Zatvorite ga, pa pritisnite bilo "
                         "koji relej.";
        QTest::newRow("reachable: nothing") << PortProblem() << QString();
    }
    void text()
    {
        QFETCH(PortProblem, problem);
        QFETCH(QString, text);
        QCOMPARE(statusText(problem), text);
    }

    // The COM, the device and the system's words; what holds a busy port, as
    // the window names it, with no control character of anyone's making.
    void logLine_data()
    {
        QTest::addColumn<PortProblem>("problem");
        QTest::addColumn<QString>("line");
        const QString head = QStringLiteral("Dravelsund: COM1 (/dev/ttyUSB0): ");

        PortProblem permission = noPermission("dialout", false, "marko");
        permission.com = 2;
        permission.device = QStringLiteral("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0");
        QTest::newRow("no permission: the system's words only")
            << permission
            << QStringLiteral("Dravelsund: COM2 (/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0): "
                              "Permission denied");
        QTest::newRow("held by a program") << held("minicom", 4242)
                                           << head + "Device or resource busy (drži ga minicom (PID 4242))";
        QTest::newRow("held, holder unknown") << held("", 0) << head + "Device or resource busy";
        PortProblem gone = held("", 4242);
        gone.holderGone = true;
        QTest::newRow("held through a lock whose taker has ended")
            << gone << head + "Device or resource busy (drži ga drugi program (PID 4242) ili proces koji je on pokrenuo)";
        QTest::newRow("the system's console") << problem(PortProblem::Console, EBUSY, "Device or resource busy")
                                              << head + "Device or resource busy (sistemska konzola)";
        PortProblem login = held("agetty", 812);
        login.reason = PortProblem::Login;
        QTest::newRow("a login") << login << head + "Device or resource busy (prijava: agetty (PID 812))";
        // A name set with prctl(PR_SET_NAME) that would forge a line of the program's own.
        PortProblem forged = held("x\nDravelsund: OK\r\x1b[2J", 77);
        forged.reason = PortProblem::Login;
        QTest::newRow("a process name with control characters")
            << forged << head + "Device or resource busy (prijava: x\uFFFDDravelsund: OK\uFFFD\uFFFD[2J (PID 77))";
    }
    void logLine()
    {
        QFETCH(PortProblem, problem);
        QFETCH(QString, line);
        QCOMPARE(::logLine(problem), line);
    }

    // Another user's text as plain data: nothing in it ends a line, moves a
    // terminal or turns the text around, whatever plane it comes from; a
    // file name's stray byte stays as it was kept.
    void plainText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("plain");
        const QString r(QChar::ReplacementCharacter);
        QTest::newRow("letters stay") << QStringLiteral("čuvar ttyUSB0 ✓ 𝄞") << QStringLiteral("čuvar ttyUSB0 ✓ 𝄞");
        QTest::newRow("C0: ESC, newline, CR, NUL") << QStringLiteral("a\x1b[2J\n\r") + QChar(0) + "b"
                                                   << "a" + r + "[2J" + r + r + r + "b";
        QTest::newRow("DEL and C1: CSI") << QStringLiteral("a\x7f\u009b31mb") << "a" + r + r + "31mb";
        QTest::newRow("format: a right-to-left override") << QStringLiteral("a\u202Eexe.txt") << "a" + r + "exe.txt";
        QTest::newRow("line and paragraph separators") << QStringLiteral("a\u2028b\u2029c") << "a" + r + "b" + r + "c";
        QTest::newRow("format beyond the first plane: a language tag")
            << QStringLiteral("a") + QString::fromUcs4(U"\U000E0001") + "b" << "a" + r + "b";
        QTest::newRow("a stray byte of a file name") << QStringLiteral("tty") + QChar(0xDCFF) << QStringLiteral("tty") + QChar(0xDCFF);
    }
    void plainText()
    {
        QFETCH(QString, text);
        QFETCH(QString, plain);
        QCOMPARE(::plainText(text), plain);
    }
};

// A GUI application, as the window is: the remedy depends on its platform.
QTEST_MAIN(PortStatusTest)
#include "tst_portstatus.moc"
