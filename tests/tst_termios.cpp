// SPDX-License-Identifier: MIT
// The settings text as the kernel is told it: speed, parity, data and stop
// bits, and a raw port that lowers DTR and RTS at its last close; and what
// the close puts back.
#include "Termios_unix.h"

#include <QtTest/QtTest>

#include <algorithm>
#include <iterator>

Q_DECLARE_METATYPE(ComSettings)

namespace {

// A port as a terminal left it: cooked, echoing, 9600 7E2 with flow control,
// and a line discipline of its own that must be kept.
termios2 cookedPort()
{
    termios2 t {};
    t.c_iflag = ICRNL | IXON | IXOFF | INPCK | ISTRIP | BRKINT;
    t.c_oflag = OPOST | ONLCR;
    t.c_lflag = ECHO | ECHONL | ICANON | ISIG | IEXTEN;
    t.c_cflag = B9600 | (B9600 << IBSHIFT) | CS7 | PARENB | CSTOPB | CRTSCTS;
    t.c_line = 5;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 3;
    t.c_ispeed = t.c_ospeed = 9600;
    return t;
}

} // namespace

class TermiosTest : public QObject
{
    Q_OBJECT

private slots:
    void mapping_data()
    {
        QTest::addColumn<ComSettings>("settings");
        QTest::addColumn<uint>("speedCode");   // CBAUD
        QTest::addColumn<uint>("speed");       // c_ospeed, c_ispeed
        QTest::addColumn<uint>("frame");       // CSIZE | CSTOPB | PARENB | PARODD | CMSPAR

        auto row = [](const char *name, int baud, ComSettings::Parity parity, int data, ComSettings::StopBits stop) -> QTestData & {
            return QTest::newRow(name) << ComSettings {1, baud, parity, data, stop};
        };
        using S = ComSettings;
        row("the program's 1200 8N1", 1200, S::NoParity, 8, S::OneStop) << uint(B1200) << 1200u << uint(CS8);
        row("even, 7 bits", 9600, S::EvenParity, 7, S::OneStop) << uint(B9600) << 9600u << uint(CS7 | PARENB);
        row("odd, 6 bits, 2 stop", 300, S::OddParity, 6, S::TwoStop)
            << uint(B300) << 300u << uint(CS6 | PARENB | PARODD | CSTOPB);
        row("mark, 5 bits", 110, S::MarkParity, 5, S::OneStop)
            << uint(B110) << 110u << uint(CS5 | PARENB | CMSPAR | PARODD);
        row("space, 8 bits, 2 stop", 115200, S::SpaceParity, 8, S::TwoStop)
            << uint(B115200) << 115200u << uint(CS8 | PARENB | CMSPAR | CSTOPB);
        for (auto [baud, code] : {std::pair{50, B50}, {134, B134}, {19200, B19200}, {38400, B38400},
                                  {57600, B57600}, {230400, B230400}, {921600, B921600}, {4000000, B4000000}})
            QTest::addRow("standard %d", baud) << ComSettings {2, baud, S::NoParity, 8, S::OneStop}
                                               << uint(code) << uint(baud) << uint(CS8);
        // Any other speed goes by number.
        row("non-standard 250000 (DMX)", 250000, S::NoParity, 8, S::TwoStop)
            << uint(BOTHER) << 250000u << uint(CS8 | CSTOPB);
        row("non-standard 31250 (MIDI)", 31250, S::NoParity, 8, S::OneStop) << uint(BOTHER) << 31250u << uint(CS8);
    }
    void mapping()
    {
        QFETCH(ComSettings, settings);
        QFETCH(uint, speedCode);
        QFETCH(uint, speed);
        QFETCH(uint, frame);

        const termios2 before = cookedPort();
        const std::optional<termios2> t = termiosFor(settings, before);
        QVERIFY(t);
        QCOMPARE(uint(t->c_cflag & CBAUD), speedCode);
        QCOMPARE(uint(t->c_cflag & CIBAUD), 0u);  // input at the output's speed
        QCOMPARE(uint(t->c_ospeed), speed);
        QCOMPARE(uint(t->c_ispeed), speed);
        QCOMPARE(uint(t->c_cflag & (CSIZE | CSTOPB | PARENB | PARODD | CMSPAR)), frame);
        // The modem lines ignored, the receiver on, DTR and RTS down at the last close; no flow control.
        QCOMPARE(uint(t->c_cflag & (CLOCAL | CREAD | HUPCL | CRTSCTS)), uint(CLOCAL | CREAD | HUPCL));
        // Raw: nothing translated, stripped, echoed or taken for a signal.
        QCOMPARE(uint(t->c_iflag), 0u);
        QCOMPARE(uint(t->c_oflag & OPOST), 0u);
        QCOMPARE(uint(t->c_oflag & ONLCR), uint(ONLCR));  // harmless without OPOST, and left alone
        QCOMPARE(uint(t->c_lflag), 0u);
        QCOMPARE(int(t->c_cc[VMIN]), 0);
        QCOMPARE(int(t->c_cc[VTIME]), 0);
        QCOMPARE(int(t->c_line), int(before.c_line));
    }

    // What the close puts back: the earlier settings whole, but that no flow
    // control may raise RTS after the exit sequence, and the last close
    // lowers DTR and RTS (a port left with `crtscts -hupcl`).
    void putBack()
    {
        const termios2 earlier = cookedPort();
        QVERIFY(earlier.c_cflag & CRTSCTS);
        QVERIFY(!(earlier.c_cflag & HUPCL));
        const termios2 back = termiosPutBack(earlier);
        QCOMPARE(uint(back.c_cflag), uint((earlier.c_cflag & ~CRTSCTS) | HUPCL));
        QCOMPARE(uint(back.c_iflag), uint(earlier.c_iflag));
        QCOMPARE(uint(back.c_oflag), uint(earlier.c_oflag));
        QCOMPARE(uint(back.c_lflag), uint(earlier.c_lflag));
        QCOMPARE(int(back.c_line), int(earlier.c_line));
        QVERIFY(std::equal(std::begin(back.c_cc), std::end(back.c_cc), std::begin(earlier.c_cc)));
        QCOMPARE(uint(back.c_ispeed), uint(earlier.c_ispeed));
        QCOMPARE(uint(back.c_ospeed), uint(earlier.c_ospeed));
    }

    // termios has no 1.5 stop bits: the port is not set up at all.
    void oneAndAHalfStopBits_cannotBeHad()
    {
        QVERIFY(!termiosFor({1, 1200, ComSettings::NoParity, 5, ComSettings::OneAndHalfStop}, cookedPort()));
    }
};

QTEST_GUILESS_MAIN(TermiosTest)
#include "tst_termios.moc"
