// SPDX-License-Identifier: MIT
// The window's handlers against a recorder of the serial-line operations:
// which calls, in which order, what the indicators show, and what the window
// says and prints while the relays cannot be reached.
#include "FakePortinc.h"
#include "Prog01.h"
#include "SleepWatch.h"
#include "StderrCapture.h"
#include "TShape.h"
#include "TStatus.h"
#include "ui_Prog01.h"

#include <QtTest/QtTest>

using Colours = QList<TColor>;

class RelayTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TForm1> form;
    std::unique_ptr<StderrCapture> printed;

    TShape *shape(int channel)
    {
        Ui::TForm1 &ui = form->ui();
        return channel == 1 ? ui.Shape1 : channel == 2 ? ui.Shape2 : ui.Shape3;
    }
    Colours fills()
    {
        return {shape(1)->brushColor(), shape(2)->brushColor(), shape(3)->brushColor()};
    }
    void press(int channel)
    {
        switch (channel) {
        case 1: form->Relej1(Qt::LeftButton, {}, {}); break;
        case 2: form->Relej2(Qt::LeftButton, {}, {}); break;
        case 3: form->Relej3(Qt::LeftButton, {}, {}); break;
        }
    }

    QString status() { return form->ui().Label6->said(); }
    bool statusShown() { return !form->ui().Label6->isHidden(); }
    void hint() { QMetaObject::invokeMethod(form.get(), "portsChanged"); }

    // A window that starts as the program's does, with COM1 failing as `failure` says.
    void startFailing(PortProblem::Reason failure)
    {
        form.reset();
        FakePort::reset();
        FakePort::openResult = 0;
        FakePort::openFailure = {failure};
        FakePort::openFailure.systemText = "No such file or directory";
        form = std::make_unique<TForm1>();
        form->FormCreate();
    }

private slots:
    // The suites' system bus leads nowhere: the first start says that there
    // is no login manager to hold back a sleep, once, and goes on.
    void initTestCase()
    {
        StderrCapture said;
        for (int start = 0; start < 2; ++start) {
            TForm1 window;
            window.FormCreate();
        }
        const QStringList lines = said.lines();
        if (QGuiApplication::platformName() == QLatin1String("windows")) {
            QCOMPARE(lines, QStringList());
        } else {
            QCOMPARE(lines.size(), 1);
            QVERIFY2(lines.value(0).startsWith("Dravelsund: logind nije dostupan ("), qPrintable(lines.value(0)));
        }
    }

    void init()
    {
        FakePort::reset();
        printed = std::make_unique<StderrCapture>();
        form = std::make_unique<TForm1>();
        form->FormCreate();
    }
    void cleanup()
    {
        FakePort::onCall = nullptr;
        form.reset();
        printed.reset();
        FakePort::reset();
    }

    // The start sequence waits for the window's first frame, so that the
    // checks before the open cost no time to the first picture.
    void start_afterTheFirstFrame()
    {
        form = std::make_unique<TForm1>();
        FakePort::calls().clear();
        QCoreApplication::processEvents();
        QCOMPARE(FakePort::calls(), QStringList());
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_COMPARE(FakePort::calls(), QStringList({"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
    }

    // Whatever the user does before that runs it first.
    void start_beforeAnEarlierEvent_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QStringList>("after");
        QTest::newRow("press") << "Relej1" << QStringList{"RTS(1)"};
        QTest::newRow("port change") << "promeni_com21"
                                     << QStringList{"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};
    }
    void start_beforeAnEarlierEvent()
    {
        QFETCH(QString, handler);
        QFETCH(QStringList, after);
        form = std::make_unique<TForm1>();
        FakePort::calls().clear();
        if (handler == "Relej1")
            form->Relej1(Qt::LeftButton, {}, {});
        else
            QVERIFY(QMetaObject::invokeMethod(form.get(), handler.toLatin1().constData()));
        form->show();  // its first frame starts nothing more
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTest::qWait(50);
        QCOMPARE(FakePort::calls(), QStringList({"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}) + after);
    }

    void start_opensCom1AndClearsEveryLine()
    {
        QCOMPARE(FakePort::calls(),
                 QStringList({"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
    }

    void toggle_data()
    {
        QTest::addColumn<int>("channel");
        QTest::addColumn<TColor>("onColour");
        QTest::addColumn<QString>("line");
        QTest::newRow("channel 1: red, RTS") << 1 << clRed << "RTS";
        QTest::newRow("channel 2: lime, TXD") << 2 << clLime << "TXD";
        QTest::newRow("channel 3: yellow, DTR") << 3 << clYellow << "DTR";
    }
    void toggle()
    {
        QFETCH(int, channel);
        QFETCH(TColor, onColour);
        QFETCH(QString, line);

        // Colours seen at the moment each line call is made.
        QList<Colours> seen;
        FakePort::onCall = [&] { seen.append(fills()); };
        Colours on = {clWhite, clWhite, clWhite};
        on[channel - 1] = onColour;

        FakePort::calls().clear();
        press(channel);
        QCOMPARE(FakePort::calls(), QStringList({line + "(1)"}));
        QCOMPARE(fills(), on);

        press(channel);
        QCOMPARE(FakePort::calls(), QStringList({line + "(1)", line + "(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));

        // The fill is written before the line, both ways.
        QCOMPARE(seen, QList<Colours>({on, {clWhite, clWhite, clWhite}}));
    }

    void toggle_leavesOtherChannelsAlone()
    {
        press(1);
        press(3);
        FakePort::calls().clear();
        press(2);
        press(2);
        press(2);
        QCOMPARE(FakePort::calls(), QStringList({"TXD(1)", "TXD(0)", "TXD(1)"}));
        QCOMPARE(fills(), Colours({clRed, clLime, clYellow}));
    }

    void toggle_anyColourButWhiteCountsAsOn()
    {
        shape(2)->setBrushColor(clNavy);
        FakePort::calls().clear();
        press(2);
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)"}));
        QCOMPARE(shape(2)->brushColor(), clWhite);
    }

    void portChange_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QString>("settings");
        QTest::newRow("COM2") << "promeni_com21" << "COM2:1200,N,8,1";
        QTest::newRow("COM1") << "promeni_com1" << "COM1:1200,N,8,1";
    }
    void portChange()
    {
        QFETCH(QString, handler);
        QFETCH(QString, settings);
        press(1);
        press(3);
        FakePort::calls().clear();

        QVERIFY(QMetaObject::invokeMethod(form.get(), handler.toLatin1().constData()));
        QCOMPARE(FakePort::calls(),
                 QStringList({"OPENCOM(" + settings + ")", "RTS(0)", "TXD(0)", "DTR(0)"}));
        QCOMPARE(fills(), Colours({clRed, clWhite, clYellow}));

        // The indicator still shows on, so the next press turns it off.
        FakePort::calls().clear();
        press(1);
        press(1);
        QCOMPARE(FakePort::calls(), QStringList({"RTS(0)", "RTS(1)"}));
    }

    void exit_data()
    {
        QTest::addColumn<QList<int>>("onChannels");
        QTest::newRow("all off") << QList<int>{};
        QTest::newRow("1 and 3 on") << QList<int>{1, 3};
        QTest::newRow("all on") << QList<int>{1, 2, 3};
    }
    void exit()
    {
        QFETCH(QList<int>, onChannels);
        for (int channel : onChannels)
            press(channel);
        const Colours before = fills();
        FakePort::calls().clear();

        form->Kraj_programa();
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)"}));
        QCOMPARE(fills(), before);
    }

    void exit_runsOnceWhenTheWindowIsDestroyed()
    {
        press(2);
        FakePort::calls().clear();
        form.reset();
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)"}));
    }

    // While the port cannot be had, the window says why, and presses still
    // flip the indicators; each press tries the port first.
    void failedOpen_togglesStillWork()
    {
        startFailing(PortProblem::Missing);
        QCOMPARE(FakePort::calls().size(), 4);
        QVERIFY(statusShown());
        QCOMPARE(status(), QStringLiteral("COM1 (fake-COM1): uređaj nije priključen. Priključite ga; program će ga "
                                          "preuzeti čim se pojavi."));

        FakePort::calls().clear();
        press(1);
        press(2);
        const QStringList retry{"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};
        QCOMPARE(FakePort::calls(), retry + QStringList{"RTS(1)"} + retry + QStringList{"TXD(1)"});
        QCOMPARE(fills(), Colours({clRed, clLime, clWhite}));
        QVERIFY(statusShown());
    }

    // Once the port can be had, by a press or by a notice that the device
    // came: it is opened with its lines at 0, every indicator turns white,
    // and the status goes. A relay comes on again only by its own press.
    void portBack_data()
    {
        QTest::addColumn<bool>("byPress");
        QTest::addColumn<bool>("onCom2");
        QTest::newRow("COM1, by a press on Re2") << true << false;
        QTest::newRow("COM1, by a notice") << false << false;
        QTest::newRow("COM2, by a press on Re2") << true << true;
    }
    void portBack()
    {
        QFETCH(bool, byPress);
        QFETCH(bool, onCom2);
        startFailing(PortProblem::Missing);
        if (onCom2)
            form->ui().RadioButton2->setChecked(true);
        press(1);
        press(3);
        QCOMPARE(fills(), Colours({clRed, clWhite, clYellow}));
        FakePort::calls().clear();

        FakePort::openResult = 1;
        const QString text = QString("OPENCOM(COM%1:1200,N,8,1)").arg(onCom2 ? 2 : 1);
        if (byPress) {
            press(2);
            QCOMPARE(FakePort::calls(), QStringList({text, "RTS(0)", "TXD(0)", "DTR(0)", "TXD(1)"}));
            QCOMPARE(fills(), Colours({clWhite, clLime, clWhite}));
        } else {
            hint();
            QCOMPARE(FakePort::calls(), QStringList({text, "RTS(0)", "TXD(0)", "DTR(0)"}));
            QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        }
        QVERIFY(!statusShown());
        QCOMPARE(status(), QString());

        // Open again: presses only switch, notices only look.
        FakePort::calls().clear();
        press(1);
        hint();
        QCOMPARE(FakePort::calls(), QStringList({"RTS(1)", "checkPort()"}));
    }

    // The open port's device goes (a USB adapter pulled): the board has lost
    // its drive, so every indicator turns white at once and the window says
    // the device is disconnected. It is tried again at once, as an adapter
    // that a USB reset took away comes straight back; until it is back, it
    // is said to be disconnected.
    void deviceGone_data()
    {
        QTest::addColumn<bool>("byRequest");
        QTest::addColumn<bool>("backAtOnce");
        QTest::newRow("found by a notice") << false << false;
        QTest::newRow("found by a press") << true << false;
        QTest::newRow("found by a notice, back at once") << false << true;
    }
    void deviceGone()
    {
        QFETCH(bool, byRequest);
        QFETCH(bool, backAtOnce);
        press(1);
        press(2);
        FakePort::calls().clear();
        FakePort::openResult = backAtOnce ? 1 : 0;
        const QStringList reopened{"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};
        if (byRequest) {
            FakePort::onCall = [] {
                if (FakePort::calls().last() == "DTR(1)")
                    FakePort::problem = {PortProblem::Disconnected, 1, "fake-COM1", EIO, "Input/output error"};
            };
            press(3);
        } else {
            FakePort::portThere = false;
            hint();
            QCOMPARE(FakePort::calls(), QStringList("checkPort()") + reopened);
        }
        FakePort::onCall = nullptr;
        FakePort::portThere = true;
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QCOMPARE(printed->lines(), QStringList("Dravelsund: COM1 (fake-COM1): Input/output error"));
        if (backAtOnce) {
            QVERIFY(!statusShown());
            return;
        }
        QVERIFY(status().startsWith("COM1 (fake-COM1): uređaj je isključen, releji su otpušteni."));

        // Looked for and not back yet: still said to be disconnected.
        hint();
        QVERIFY(status().contains("isključen"));
        FakePort::openResult = 1;
        hint();
        QVERIFY(!statusShown());
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QCOMPARE(printed->lines().size(), 1);
    }

    // A port another program holds is tried again only by a press: nothing
    // tells when it lets go, and root's open of a port held exclusively
    // would pulse its lines at every notice.
    void held_triedOnlyByAPress()
    {
        startFailing(PortProblem::Held);
        FakePort::calls().clear();
        hint();
        hint();
        QCOMPARE(FakePort::calls(), QStringList());
        press(1);
        QCOMPARE(FakePort::calls(), QStringList({"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)", "RTS(1)"}));
    }

    // A device that refuses one line (an adapter with no break) stays open:
    // the window says which relay cannot be switched, and the others go on
    // working without a new open.
    void lineRefused()
    {
        FakePort::onCall = [] {
            if (FakePort::calls().last() == "TXD(1)")
                FakePort::problem = {PortProblem::LineRefused, 1, "fake-COM1", ENOTTY, "Inappropriate ioctl for device",
                                     {}, 0, {}, false, {}, LineTxd};
        };
        FakePort::calls().clear();
        press(2);
        QVERIFY(statusShown());
        QCOMPARE(status(), QStringLiteral("COM1 (fake-COM1): ovaj uređaj ne može da drži TXD kao break, pa se relej 2 "
                                          "preko njega ne može prebaciti. Ostala dva releja rade."));
        press(1);
        press(3);
        hint();
        QCOMPARE(FakePort::calls(), QStringList({"TXD(1)", "RTS(1)", "DTR(1)", "checkPort()"}));
        QCOMPARE(fills(), Colours({clRed, clLime, clYellow}));
        QCOMPARE(printed->lines(), QStringList("Dravelsund: COM1 (fake-COM1): Inappropriate ioctl for device"));
    }

    // Before the computer sleeps, the relays go as at exit (TXD, DTR, RTS)
    // and every indicator turns white; a system that says so twice (elogind)
    // gets it done once. After the sleep nothing comes back by itself.
    void sleep()
    {
        press(1);
        press(2);
        press(3);
        FakePort::calls().clear();
        auto *watch = form->findChild<SleepWatch *>();
        QVERIFY(watch);
        QSignalSpy sleeping(watch, &SleepWatch::sleeping);
        for (bool start : {true, true, false, false})
            QVERIFY(QMetaObject::invokeMethod(watch, "prepareForSleep", Q_ARG(bool, start)));
        QCOMPARE(sleeping.size(), 1);
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QCOMPARE(printed->lines(), QStringList("Dravelsund: releji su isključeni jer računar odlazi na spavanje"));
        press(1);
        QCOMPARE(FakePort::calls().mid(3), QStringList("RTS(1)"));
        QCOMPARE(fills(), Colours({clRed, clWhite, clWhite}));
    }

    // A script's requests are presses: the indicators change, then the
    // lines, RTS and DTR in one request where both are asked for.
    void scripts_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<Colours>("shown");
        QTest::newRow("Re1 and Re3 on") << "set 1 - 1" << QStringList{"RTSDTR(1,1)"} << Colours{clRed, clWhite, clYellow};
        QTest::newRow("Re1 on, Re3 off") << "set 1 - 0" << QStringList{"RTSDTR(1,0)"} << Colours{clRed, clWhite, clWhite};
        QTest::newRow("all three") << "set 1 1 1" << QStringList{"RTSDTR(1,1)", "TXD(1)"} << Colours{clRed, clLime, clYellow};
        QTest::newRow("Re2 and Re3") << "set - 1 1" << QStringList{"TXD(1)", "DTR(1)"} << Colours{clWhite, clLime, clYellow};
        QTest::newRow("Re1 alone") << "set 1 - -" << QStringList{"RTS(1)"} << Colours{clRed, clWhite, clWhite};
        QTest::newRow("toggle Re2") << "toggle 1" << QStringList{"TXD(1)"} << Colours{clWhite, clLime, clWhite};
        QTest::newRow("all off, in the exit order") << "off" << QStringList{"TXD(0)", "DTR(0)", "RTS(0)"}
                                                    << Colours{clWhite, clWhite, clWhite};
    }
    void scripts()
    {
        QFETCH(QString, request);
        QFETCH(QStringList, calls);
        QFETCH(Colours, shown);
        QList<Colours> seen;  // at each line call: the fill comes first
        FakePort::onCall = [&] { seen << fills(); };
        FakePort::calls().clear();
        const QStringList words = request.split(' ');
        QString refused;
        if (words[0] == "set") {
            std::array<std::optional<bool>, 3> relays;
            for (int r = 0; r < 3; ++r) {
                if (words[r + 1] != "-")
                    relays[r] = words[r + 1] == "1";
            }
            refused = form->postavi(relays);
        } else if (words[0] == "toggle") {
            refused = form->prebaci(words[1].toInt());
        } else {
            refused = form->iskljuci_sve();
        }
        QCOMPARE(refused, QString());
        QCOMPARE(FakePort::calls(), calls);
        QCOMPARE(fills(), shown);
        QCOMPARE(seen.value(0), shown);
    }

    // Where the relays cannot be reached, a script's request tries the port
    // first, as a press does; where it still cannot, the request fails with
    // the status and changes no indicator. So does one for a line the device
    // refuses; the other relays take requests still.
    void scripts_unreachable()
    {
        startFailing(PortProblem::Missing);
        FakePort::calls().clear();
        const QStringList retry{"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};
        QString refused;
        refused = form->postavi({true, std::nullopt, true});
        QCOMPARE(refused, status());
        refused = form->impuls(1, 1000);
        QCOMPARE(refused, status());
        QCOMPARE(FakePort::calls(), retry + retry);
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(status().contains("nije priključen"));

        FakePort::openResult = 1;
        FakePort::onCall = [] {
            if (FakePort::calls().last() == "TXD(1)")
                FakePort::problem = {PortProblem::LineRefused, 1, "fake-COM1", ENOTTY, "Inappropriate ioctl for device",
                                     {}, 0, {}, false, {}, LineTxd};
        };
        refused = form->prebaci(1);  // found refused now: its indicator as it was
        QCOMPARE(refused, status());
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        FakePort::calls().clear();
        refused = form->prebaci(1);  // known refused: nothing sent
        QCOMPARE(refused, status());
        QCOMPARE(form->prebaci(0), QString());
        QCOMPARE(FakePort::calls(), QStringList("RTS(1)"));
        QCOMPARE(fills(), Colours({clRed, clWhite, clWhite}));
    }

    // A pulse: on at once, off after its time. A press or request on that
    // relay cancels the off, and so do a port change, a device gone, a
    // sleep and the end; the others' pulses run on.
    void pulse_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<QStringList>("after");  // the calls after the pulse's on
        QTest::addColumn<Colours>("shown");
        QTest::newRow("nothing: off on time") << "" << QStringList{"DTR(0)"} << Colours{clWhite, clWhite, clWhite};
        QTest::newRow("a press on it") << "press 3" << QStringList{"DTR(0)"} << Colours{clWhite, clWhite, clWhite};
        QTest::newRow("a request on it") << "set" << QStringList{"DTR(1)"} << Colours{clWhite, clWhite, clYellow};
        QTest::newRow("a press on another relay") << "press 1" << QStringList{"RTS(1)", "DTR(0)"}
                                                  << Colours{clRed, clWhite, clWhite};
        QTest::newRow("a port change") << "COM2" << QStringList{"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}
                                       << Colours{clWhite, clWhite, clYellow};
        QTest::newRow("the device gone") << "gone" << QStringList{"checkPort()", "OPENCOM(COM1:1200,N,8,1)", "RTS(0)",
                                                                  "TXD(0)", "DTR(0)"}
                                         << Colours{clWhite, clWhite, clWhite};
        QTest::newRow("a sleep") << "sleep" << QStringList{"TXD(0)", "DTR(0)", "RTS(0)"}
                                 << Colours{clWhite, clWhite, clWhite};
    }
    void pulse()
    {
        QFETCH(QString, meanwhile);
        QFETCH(QStringList, after);
        QFETCH(Colours, shown);
        QCOMPARE(form->impuls(2, 200), QString());
        QCOMPARE(FakePort::calls().mid(4), QStringList("DTR(1)"));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clYellow}));
        FakePort::calls().clear();
        if (meanwhile.startsWith("press"))
            press(meanwhile.back().digitValue());
        else if (meanwhile == "set")
            form->postavi({std::nullopt, std::nullopt, true});
        else if (meanwhile == "COM2")
            form->izaberi_com(2);
        else if (meanwhile == "sleep")
            QVERIFY(QMetaObject::invokeMethod(form->findChild<SleepWatch *>(), "prepareForSleep", Q_ARG(bool, true)));
        else if (meanwhile == "gone") {
            FakePort::portThere = false;
            FakePort::openResult = 0;
            hint();
        }
        QTest::qWait(400);
        QCOMPARE(FakePort::calls(), after);
        QCOMPARE(fills(), shown);
    }

    // Whatever a script can see changes with a press, a request, a port
    // change or a device gone: the window says so to those watching.
    void stateChanged()
    {
        QSignalSpy changed(form.get(), &TForm1::stateChanged);
        press(1);
        QCOMPARE(changed.size(), 1);
        form->prebaci(2);
        QCOMPARE(changed.size(), 2);
        form->izaberi_com(2);
        QCOMPARE(changed.size(), 3);
        FakePort::portThere = false;
        FakePort::openResult = 0;
        hint();
        QVERIFY(changed.size() >= 4);
    }

    // A line on stderr for each new failure, not for each press or notice.
    void stderrLines()
    {
        startFailing(PortProblem::Missing);
        press(1);
        hint();
        press(1);
        QCOMPARE(printed->lines(), QStringList({"Dravelsund: COM1 (fake-COM1): No such file or directory"}));

        FakePort::openFailure = {PortProblem::Held, 0, {}, EBUSY, "Device or resource busy"};
        press(2);
        press(2);
        FakePort::openResult = 1;
        press(3);
        FakePort::openResult = 0;
        FakePort::openFailure = {PortProblem::Missing, 0, {}, ENOENT, "No such file or directory"};
        FakePort::portThere = false;
        hint();
        hint();
        QCOMPARE(printed->lines(), QStringList({"Dravelsund: COM1 (fake-COM1): No such file or directory",
                                                "Dravelsund: COM1 (fake-COM1): Device or resource busy",
                                                "Dravelsund: COM1 (fake-COM1): Input/output error"}));
    }
};

QTEST_MAIN(RelayTest)
#include "tst_relays.moc"
