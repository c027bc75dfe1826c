// SPDX-License-Identifier: MIT
// The whole window over the real serial-line layer, on pseudo-terminals, when
// the device misbehaves.
#include "PORTINC.h"
#include "Prog01.h"
#include "Pty.h"
#include "TShape.h"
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

qint64 cpuMicroseconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
        + usage.ru_stime.tv_usec;
}

} // namespace

class FailsafeTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qInstallMessageHandler(recordMessage); }

    void vanishedDevice_windowGoesOnQuietly()
    {
        QTemporaryDir scratch;
        const QString link = scratch.filePath("com1");
        auto first = std::make_unique<Pty>();
        Pty second, com2;
        QVERIFY(first->isValid() && second.isValid() && com2.isValid());
        QVERIFY(QFile::link(first->slave(), link));
        mapComPort(1, link);
        mapComPort(2, com2.slave());
        QVERIFY(isSafelyMapped(1, scratch.path()) && isSafelyMapped(2));

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        Ui::TForm1 &ui = form.ui();
        QCOMPARE(openDescriptors(first->slave()), 1);
        QTest::mousePress(ui.Shape1, Qt::LeftButton);

        // Idle with the device gone: nothing polls it, nothing spins, before
        // the next press finds it gone and after.
        auto checkIdle = [] {
            const qint64 before = cpuMicroseconds();
            QTest::qWait(1500);
            const qint64 used = cpuMicroseconds() - before;
            QVERIFY2(used < 100000, qPrintable(QString("%1 us of CPU while idle").arg(used)));
        };
        first.reset();  // unplugged
        checkIdle();
        QTest::mousePress(ui.Shape2, Qt::LeftButton);
        QTest::mousePress(ui.Shape3, Qt::LeftButton);
        QCOMPARE(ui.Shape2->brushColor(), clLime);
        QCOMPARE(ui.Shape3->brushColor(), clYellow);
        checkIdle();

        QFile::remove(link);  // plugged back
        QVERIFY(QFile::link(second.slave(), link));
        QTest::mousePress(ui.Shape3, Qt::LeftButton);
        QCOMPARE(ui.Shape3->brushColor(), clWhite);
        QCOMPARE(openDescriptors(second.slave()), 1);

        QVERIFY2(messages.isEmpty(), qPrintable(messages.join('\n')));
    }
};

QTEST_MAIN(FailsafeTest)
#include "tst_failsafe.moc"
