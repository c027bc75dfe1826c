// SPDX-License-Identifier: MIT
// Log-off and shut-down on Windows: WM_ENDSESSION hands the port to the
// serial-line layer's last act while the message is handled, since Windows
// ends the process right after it and the window's exit sequence never comes.
#include "ExitSignals.h"
#include "FakePortinc.h"

#include <QtTest/QtTest>
#include <QtWidgets/QWidget>

#include <windows.h>

class ExitSignalsTest : public QObject
{
    Q_OBJECT

private slots:
    void endSession_data()
    {
        QTest::addColumn<WPARAM>("ending");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("the session ends") << WPARAM(TRUE) << QStringList{"releasePort()"};
        QTest::newRow("the end was called off") << WPARAM(FALSE) << QStringList{};
    }
    void endSession()
    {
        QFETCH(WPARAM, ending);
        QFETCH(QStringList, calls);
        QWidget window;
        closeOnExitSignals(&window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        FakePort::reset();

        ::SendMessageW(reinterpret_cast<HWND>(window.winId()), WM_ENDSESSION, ending, 0);
        QCOMPARE(FakePort::calls(), calls);
    }
};

QTEST_MAIN(ExitSignalsTest)
#include "tst_exitsignals_win.moc"
