// SPDX-License-Identifier: MIT
// The whole window over the real serial-line layer, on pseudo-terminals, when
// the device misbehaves.
#include "PORTINC.h"
#include "Prog01.h"
#include "Pty.h"
#include "TShape.h"
#include "TStatus.h"
#include "ui_Prog01.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/resource.h>

namespace {

QStringList messages;

void recordMessage(QtMsgType, const QMessageLogContext &, const QString &text)
{
    messages.append(text);
}

QList<TColor> fills(Ui::TForm1 &ui)
{
    return {ui.Shape1->brushColor(), ui.Shape2->brushColor(), ui.Shape3->brushColor()};
}

qint64 cpuMicroseconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

// A USB adapter behind COM1: a pseudo-terminal named by a link in a scratch
// folder; pulled, it is hung up, and plugged back, the link leads to a fresh
// one. COM2 is a pseudo-terminal of its own.
struct Adapter
{
    QTemporaryDir scratch;
    QString link = scratch.filePath("com1");
    std::unique_ptr<Pty> first = std::make_unique<Pty>();
    Pty second, com2;

    bool map()
    {
        if (!first->isValid() || !second.isValid() || !com2.isValid() || !QFile::link(first->slave(), link))
            return false;
        mapComPort(1, link);
        mapComPort(2, com2.slave());
        return isSafelyMapped(1, scratch.path()) && isSafelyMapped(2);
    }
    QString pull()
    {
        const QString gone = first->slave();
        first.reset();
        return gone;
    }
    bool plugBack() { return QFile::remove(link) && QFile::link(second.slave(), link); }
};

} // namespace

class FailsafeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(recordMessage); }

    // A USB adapter pulled while relays are on, and plugged back: played by
    // a pseudo-terminal that is hung up and a link pointed anew. The window
    // notices both by itself, without polling: the indicators turn white as
    // the board loses its drive, and the port is taken again with every line
    // at 0, so that no relay comes back on unasked.
    void vanishedDevice_isLetGoAndTakenBack()
    {
        Adapter adapter;
        QVERIFY(adapter.map());
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        Ui::TForm1 &ui = form.ui();
        QTRY_COMPARE(openDescriptors(adapter.first->slave()), 1);
        QTest::mousePress(ui.Shape1, Qt::LeftButton);
        QTest::mousePress(ui.Shape3, Qt::LeftButton);
        QCOMPARE(fills(ui), QList<TColor>({clRed, clWhite, clYellow}));

        // Idle with the device gone: nothing polls it, nothing spins.
        auto checkIdle = [] {
            const qint64 before = cpuMicroseconds();
            QTest::qWait(1500);
            const qint64 used = cpuMicroseconds() - before;
            QVERIFY2(used < 100000, qPrintable(QString("%1 us of CPU while idle").arg(used)));
        };
        const QString gone = adapter.pull();
        QTRY_COMPARE_WITH_TIMEOUT(fills(ui), QList<TColor>({clWhite, clWhite, clWhite}), 5000);
        QCOMPARE(openDescriptors(gone), 0);
        QVERIFY(ui.Label6->isVisible());
        QVERIFY(ui.Label6->said().contains(QStringLiteral("uređaj je isključen")));
        checkIdle();

        QVERIFY(adapter.plugBack());
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(adapter.second.slave()), 1, 5000);
        QVERIFY(ui.Label6->isHidden());
        QCOMPARE(fills(ui), QList<TColor>({clWhite, clWhite, clWhite}));
        checkIdle();

        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }

    // An adapter that goes and comes straight back (a USB reset from the
    // relays' own interference, a hub's power dip) within a burst of notices
    // that began before it went: the look at the port that ends the burst
    // finds its old descriptor answering EIO, and no notice comes after that.
    // It is let go and taken again at once, all relays off.
    void goneAndBackWithinABurst()
    {
        Adapter adapter;
        QVERIFY(adapter.map());
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        Ui::TForm1 &ui = form.ui();
        QTRY_COMPARE(openDescriptors(adapter.first->slave()), 1);
        QTest::mousePress(ui.Shape1, Qt::LeftButton);

        // Something else changes beside the device: a burst of notices begins,
        // and the first look finds the port well.
        QFile other(adapter.scratch.filePath("other"));
        QVERIFY(other.open(QIODevice::WriteOnly));
        QTest::qWait(50);
        QCOMPARE(openDescriptors(adapter.first->slave()), 1);
        const QString gone = adapter.pull();
        QVERIFY(adapter.plugBack());  // ... and back, within the burst
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(adapter.second.slave()), 1, 5000);
        QCOMPARE(openDescriptors(gone), 0);
        QTRY_VERIFY(ui.Label6->isHidden());
        QCOMPARE(fills(ui), QList<TColor>({clWhite, clWhite, clWhite}));
        QTest::qWait(500);  // the burst has settled: still there
        QCOMPARE(openDescriptors(adapter.second.slave()), 1);
        QVERIFY(ui.Label6->isHidden());
        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }
};

QTEST_MAIN(FailsafeTest)
#include "tst_failsafe.moc"
