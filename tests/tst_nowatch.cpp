// SPDX-License-Identifier: MIT
// The window where inotify cannot be had (the user's limit of instances
// reached, played by wrapping inotify_init1 at link time): it says so once,
// watches nothing and polls nothing, and a press still tries the port.
#include "PORTINC.h"
#include "Prog01.h"
#include "Pty.h"
#include "StderrCapture.h"
#include "TShape.h"
#include "TStatus.h"
#include "ui_Prog01.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cerrno>

extern "C" int __wrap_inotify_init1(int)
{
    errno = EMFILE;
    return -1;
}

class NoWatchTest : public QObject
{
    Q_OBJECT

private slots:
    void withoutInotify()
    {
        QTemporaryDir scratch;
        const QString link = scratch.filePath("com1");
        Pty port, com2;
        QVERIFY(port.isValid() && com2.isValid());
        mapComPort(1, link);
        mapComPort(2, com2.slave());
        QVERIFY(isSafelyMapped(1, scratch.path()) && isSafelyMapped(2));
        StderrCapture printed;

        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        Ui::TForm1 &ui = form.ui();
        QTRY_VERIFY(ui.Label6->isVisible());  // not plugged in

        // Plugged in: nothing tells, and nothing looks every second instead.
        QVERIFY(QFile::link(port.slave(), link));
        QTest::qWait(1500);
        QCOMPARE(openDescriptors(port.slave()), 0);

        QTest::mousePress(ui.Shape3, Qt::LeftButton);
        QCOMPARE(openDescriptors(port.slave()), 1);
        QVERIFY(ui.Label6->isHidden());
        // (The suites have no login manager nor session bus, which is said too.)
        const QStringList lines = printed.lines().filter(QRegularExpression("^Dravelsund: (?!logind|skripte)"));
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.value(0).startsWith("Dravelsund: inotify: Too many open files; uređaji se ne prate"),
                 qPrintable(lines.value(0)));
        QCOMPARE(lines.value(1), "Dravelsund: COM1 (" + link + "): No such file or directory");
    }
};

QTEST_MAIN(NoWatchTest)
#include "tst_nowatch.moc"
