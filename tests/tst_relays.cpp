// SPDX-License-Identifier: MIT
// The relays behind the window, against a recorder of the serial-line
// operations: which calls, in which order, what the indicators show, what
// the window says and prints, and what a script's request is answered.
#include "FakePortinc.h"
#include "PortChoice.h"
#include "PortWatch.h"
#include "Prog01.h"
#include "Relays.h"
#include "ScriptInterface.h"
#include "Scripts.h"
#include "SleepWatch.h"
#include "StderrCapture.h"
#include "TShape.h"
#include "TStatus.h"
#include "ui_Prog01.h"

#include <QtTest/QtTest>

#include <cerrno>

using Colours = QList<TColor>;
using Wanted = std::array<std::optional<bool>, 3>;

namespace {

const QStringList startCalls {"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};

// How a line request ends on a real device.
PortProblem failure(const QString &kind, Line line)
{
    PortProblem p;
    if (kind == "refused") {  // an adapter with no way to carry it out
        p.reason = PortProblem::LineRefused;
        p.error = ENOTTY;
        p.systemText = "Inappropriate ioctl for device";
        p.line = line;
    } else if (kind == "transient") {  // a USB adapter under load
        p.reason = PortProblem::Other;
        p.error = ETIMEDOUT;
        p.systemText = "Connection timed out";
    } else {  // pulled
        p.reason = PortProblem::Disconnected;
        p.error = EIO;
        p.systemText = "Input/output error";
    }
    return p;
}

} // namespace

class RelayTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TForm1> form;
    std::unique_ptr<StderrCapture> printed;

    Relays &relays() { return form->relays(); }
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
    void sleep(bool start)
    {
        QVERIFY(QMetaObject::invokeMethod(form->findChild<SleepWatch *>(), "prepareForSleep", Q_ARG(bool, start)));
    }

    QString status() { return form->ui().Label6->said(); }
    // A request's answer, taken before the status it is compared with is
    // read: QCOMPARE may read its second argument first.
    QString answer;
    bool statusShown() { return !form->ui().Label6->isHidden(); }
    bool com2() { return form->ui().RadioButton2->isChecked(); }
    void hint() { emit form->findChild<PortWatch *>()->changed(); }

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
        QStringList lines = said.lines();
        // Nor is there a session bus: scripts cannot reach the window, and
        // each window says so.
        lines.removeIf([](const QString &line) { return line.contains("(dravelsundctl)"); });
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
        // The board's rules go back to none: they are kept beyond the window.
        if (form)
            relays().configure(ruleSettings(RelayRules()));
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
        QTRY_COMPARE(FakePort::calls(), startCalls);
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
        QCOMPARE(FakePort::calls(), startCalls + after);
    }

    void start_opensCom1AndClearsEveryLine()
    {
        QCOMPARE(FakePort::calls(), startCalls);
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(!com2());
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
        Colours on = {clWhite, clWhite, clWhite};
        on[channel - 1] = onColour;

        FakePort::calls().clear();
        press(channel);
        QCOMPARE(FakePort::calls(), QStringList({line + "(1)"}));
        QCOMPARE(fills(), on);
        QVERIFY(relays().isOn(channel - 1));

        press(channel);
        QCOMPARE(FakePort::calls(), QStringList({line + "(1)", line + "(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(!relays().isOn(channel - 1));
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

    // A port change drives the new port's lines to 0, so every indicator
    // turns white: a relay shown on would be off on the board. The old
    // port's go to 0 first, in the exit order, where one is up.
    void portChange_data()
    {
        QTest::addColumn<QString>("handler");
        QTest::addColumn<QString>("settings");
        QTest::addColumn<bool>("toCom2");
        QTest::newRow("COM2") << "promeni_com21" << "COM2:1200,N,8,1" << true;
        QTest::newRow("COM1") << "promeni_com1" << "COM1:1200,N,8,1" << false;
    }
    void portChange()
    {
        QFETCH(QString, handler);
        QFETCH(QString, settings);
        QFETCH(bool, toCom2);
        if (!toCom2)
            relays().choosePort(2);
        press(1);
        press(3);
        FakePort::calls().clear();

        QVERIFY(QMetaObject::invokeMethod(form.get(), handler.toLatin1().constData()));
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)", "OPENCOM(" + settings + ")", "RTS(0)",
                                                 "TXD(0)", "DTR(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QCOMPARE(relays().com(), toCom2 ? 2 : 1);

        FakePort::calls().clear();
        press(1);
        QCOMPARE(FakePort::calls(), QStringList({"RTS(1)"}));
    }

    // A script's port change is shown as the buttons' own, and the port in
    // use asked again is no change at all.
    void portChange_byScript()
    {
        FakePort::calls().clear();
        QCOMPARE(relays().choosePort(2), QString());
        QVERIFY(com2());
        QCOMPARE(relays().choosePort(2), QString());
        QCOMPARE(FakePort::calls(), QStringList({"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
        // The selected button is the group's tab stop, as after a click.
        QCOMPARE(form->ui().RadioButton2->focusPolicy(), Qt::StrongFocus);
        QCOMPARE(form->ui().RadioButton1->focusPolicy(), Qt::ClickFocus);
    }

    // A port change lets the old port go only with its lines at 0: a USB
    // adapter keeps a held break past the last close. With Re1 and Re2 on,
    // a lower that fails is asked once more, as at the exit; where it still
    // fails, the old port is kept with that relay shown on and named, the
    // request fails, and once the adapter answers again an off, a press or
    // the exit reaches it, after which the port changes.
    void portChange_oldPortNotLowered_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("result");  // of the old port's TXD(0)
        QTest::addColumn<int>("failures");    // in a row
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("then");  // once the adapter answers again, where the port was kept

        const QStringList lower {"TXD(0)", "DTR(0)", "RTS(0)"};
        const QStringList open {"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};
        const QStringList again = lower + QStringList("TXD(0)");
        QTest::newRow("failing once in passing: asked again, changed")
            << "request" << "transient" << 1 << again + open << "";
        QTest::newRow("the device gone: changed") << "request" << "gone" << 1 << lower + open << "";
        QTest::newRow("failing on in passing: kept, then off") << "request" << "transient" << 2 << again << "off";
        QTest::newRow("refused twice: kept, then a press") << "request" << "refused" << 2 << again << "press";
        QTest::newRow("by the button, failing on: kept, then the exit")
            << "button" << "transient" << 2 << again << "exit";
    }
    void portChange_oldPortNotLowered()
    {
        QFETCH(QString, way);
        QFETCH(QString, result);
        QFETCH(int, failures);
        QFETCH(QStringList, calls);
        QFETCH(QString, then);
        const QStringList lower {"TXD(0)", "DTR(0)", "RTS(0)"};
        press(1);
        press(2);
        FakePort::calls().clear();
        for (int i = 0; i < failures; ++i)
            FakePort::failNext("TXD(0)", failure(result, LineTxd));

        answer = "not answered";
        if (way == "button")
            form->promeni_com21();
        else
            answer = relays().choosePort(2);
        QCOMPARE(FakePort::calls(), calls);
        if (then.isEmpty()) {
            QCOMPARE(relays().com(), 2);
            QVERIFY(com2());
            QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
            QCOMPARE(answer, QString());
            QVERIFY(!statusShown());
            return;
        }
        QCOMPARE(relays().com(), 1);
        QVERIFY(!com2());
        QCOMPARE(fills(), Colours({clWhite, clLime, clWhite}));
        QVERIFY(relays().isOn(1));
        QVERIFY2(status().contains(result == "transient" ? "relej Re2 nije isključen (Connection timed out)"
                                                         : "relej Re2 nije isključen"),
                 qPrintable(status()));
        QVERIFY2(status().contains("Port nije promenjen: COM1 ostaje u upotrebi"), qPrintable(status()));
        if (way == "request")
            QCOMPARE(answer, status());

        FakePort::calls().clear();
        if (then == "off") {
            QCOMPARE(relays().allOff(), QString());
            QCOMPARE(FakePort::calls(), lower);
        } else if (then == "press") {
            press(2);
            QCOMPARE(FakePort::calls(), QStringList("TXD(0)"));
        } else {
            form->Kraj_programa();
            QCOMPARE(FakePort::calls(), lower);
        }
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QCOMPARE(status(), QString());
        if (then == "exit")
            return;
        FakePort::calls().clear();
        QCOMPARE(relays().choosePort(2), QString());
        QCOMPARE(FakePort::calls(), QStringList({"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
        QVERIFY(com2());
    }

    // Every way in, and every way a line request can end: the calls, what
    // the indicators show afterwards (as the line is likely to be) and what
    // the window says; a request that was not carried out whole gives the
    // status. Before each, Re1 is on.
    void wayIn_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<QString>("result");  // of the call that fails
        QTest::addColumn<QString>("failing");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<Colours>("shown");
        QTest::addColumn<QString>("said");  // a part of the status; empty: no status
        QTest::addColumn<bool>("refused");  // a request answers with the status: it was not carried out whole

        const TColor w = clWhite, r = clRed, l = clLime, y = clYellow;
        const QString refusedDtr = "ne može da drži liniju DTR";
        const QString refusedRts = "ne može da drži liniju RTS";
        const QString timedOut = "Connection timed out";
        const QString gone = "uređaj je isključen, releji su otpušteni";
        const struct
        {
            const char *way, *failing;
            QStringList calls;
            Colours done, refused, transient;
            QString refusedSays, transientSays;
        } ways[] = {
            {"press Re3", "DTR(1)", {"DTR(1)"}, {r, w, y}, {r, w, w}, {r, w, w}, refusedDtr, timedOut},
            {"press Re1", "RTS(0)", {"RTS(0)"}, {w, w, w}, {r, w, w}, {r, w, w}, "relej Re1 nije isključen",
             "relej Re1 nije isključen (Connection timed out). Isključite ga ponovo."},
            {"set Re1=off Re3=on", "RTSDTR(0,1)", {"RTSDTR(0,1)"}, {w, w, y}, {w, w, w}, {r, w, w}, refusedDtr,
             "relej Re1 nije isključen (Connection timed out)"},
            // The failed raise stays said although the line after it took its value.
            {"set Re2=on Re3=on", "TXD(1)", {"TXD(1)", "DTR(1)"}, {r, l, y}, {r, w, y}, {r, w, y},
             "ne može da drži TXD kao break", timedOut},
            {"pulse end", "DTR(0)", {"DTR(1)", "DTR(0)"}, {r, w, w}, {r, w, y}, {r, w, y}, "relej Re3 nije isključen",
             "relej Re3 nije isključen (Connection timed out)"},
            {"all off", "RTS(0)", {"TXD(0)", "DTR(0)", "RTS(0)"}, {w, w, w}, {r, w, w}, {r, w, w},
             "relej Re1 nije isključen", "relej Re1 nije isključen (Connection timed out)"},
            {"sleep", "RTS(0)", {"TXD(0)", "DTR(0)", "RTS(0)"}, {w, w, w}, {r, w, w}, {r, w, w},
             "relej Re1 nije isključen", "relej Re1 nije isključen (Connection timed out)"},
            // The open raises DTR and RTS: where it could not lower them, a failed lower after it leaves Re1 on.
            // The one that fails is the new port's (the old port's lines went to 0 first).
            {"port change", "RTS(0)",
             {"TXD(0)", "DTR(0)", "RTS(0)", "OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}, {w, w, w},
             {r, w, w}, {r, w, w}, "relej Re1 nije isključen", "relej Re1 nije isključen (Connection timed out)"},
            {"exit", "RTS(0)", {"TXD(0)", "DTR(0)", "RTS(0)"}, {w, w, w}, {r, w, w}, {r, w, w},
             "relej Re1 nije isključen", "relej Re1 nije isključen (Connection timed out)"},
        };
        for (const auto &row : ways) {
            const QString sleeping = QString(row.way) == "sleep" ? "spavanje" : "";
            QTest::addRow("%s: done", row.way) << row.way << "done" << "" << row.calls << row.done << sleeping << false;
            QTest::addRow("%s: refused", row.way)
                << row.way << "refused" << row.failing << row.calls << row.refused << row.refusedSays << true;
            QTest::addRow("%s: transient failure", row.way)
                << row.way << "transient" << row.failing << row.calls << row.transient << row.transientSays << true;
            // Every relay is off with the device gone: a request for all off has what it asked.
            QTest::addRow("%s: device gone", row.way)
                << row.way << "gone" << row.failing << row.calls << Colours {w, w, w}
                << (sleeping.isEmpty() ? gone : sleeping) << (QString(row.way) != "all off");
        }
        // A lower of RTS refused: its refusal is said with the relay it leaves on.
        QTest::addRow("press Re1: refused, said of RTS")
            << "press Re1" << "refused" << "RTS(0)" << QStringList {"RTS(0)"} << Colours {r, w, w} << refusedRts << true;
        QTest::addRow("port change: the port cannot be had")
            << "port change" << "missing" << ""
            << QStringList {"TXD(0)", "DTR(0)", "RTS(0)", "OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}
            << Colours {w, w, w} << "COM2 (fake-COM2): uređaj nije priključen" << true;
    }
    void wayIn()
    {
        QFETCH(QString, way);
        QFETCH(QString, result);
        QFETCH(QString, failing);
        QFETCH(QStringList, calls);
        QFETCH(Colours, shown);
        QFETCH(QString, said);
        QFETCH(bool, refused);
        press(1);
        FakePort::calls().clear();
        if (!failing.isEmpty()) {
            const QString call = failing.startsWith("RTSDTR") ? "DTR" : failing.left(3);
            const PortProblem problem = failure(result, call == "RTS" ? LineRts : call == "TXD" ? LineTxd : LineDtr);
            if (way == "port change") {
                FakePort::onCall = [failing, problem] {
                    if (FakePort::calls().constLast().startsWith("OPENCOM"))
                        FakePort::failNext(failing, problem);
                };
            } else {
                FakePort::failNext(failing, problem);
            }
        }
        if (result == "missing")
            FakePort::openResult = 0;
        FakePort::openLowers = way != "port change";

        answer.clear();
        bool request = false;
        if (way.startsWith("press")) {
            press(way.back().digitValue());
        } else if (way.startsWith("set")) {
            request = true;
            Wanted wanted;
            for (const QString &word : way.split(' ').mid(1)) {
                const int relay = word.mid(2, 1).toInt() - 1;  // "Re2=on"
                QVERIFY(relay >= 0 && relay < 3);
                wanted[size_t(relay)] = word.endsWith("=on");
            }
            answer = relays().set(wanted);
        } else if (way == "pulse end") {
            request = true;
            answer = relays().pulse(2, 20);
            QTRY_COMPARE(FakePort::calls().size(), 2);
        } else if (way == "all off") {
            request = true;
            answer = relays().allOff();
        } else if (way == "sleep") {
            sleep(true);
        } else if (way == "exit") {
            form->Kraj_programa();
        } else {
            request = true;
            answer = relays().choosePort(2);
        }

        QCOMPARE(FakePort::calls(), calls);
        QCOMPARE(fills(), shown);
        for (int relay = 0; relay < 3; ++relay)
            QCOMPARE(relays().isOn(relay), shown[relay] != clWhite);
        if (said.isEmpty()) {
            QCOMPARE(status(), QString());
            QVERIFY(!statusShown());
        } else {
            QVERIFY2(status().contains(said), qPrintable(status()));
        }
        if (way == "sleep")
            QVERIFY2(status().startsWith("Računar odlazi na spavanje"), qPrintable(status()));
        if (request && way != "pulse end")
            QCOMPARE(answer, refused ? status() : QString());
    }

    // While the port cannot be had, the window says why, and each press
    // tries it first; a relay comes on only once its line can.
    void failedOpen_pressesTryThePort()
    {
        startFailing(PortProblem::Missing);
        QCOMPARE(FakePort::calls().size(), 4);
        QVERIFY(statusShown());
        QVERIFY2(status().startsWith("COM1 (fake-COM1): uređaj nije priključen. Priključite ga"), qPrintable(status()));
        FakePort::calls().clear();
        press(1);
        press(2);
        QCOMPARE(FakePort::calls(), startCalls + startCalls);
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(statusShown());
    }

    // Once the port can be had, by a press or by a notice that the device
    // came: it is opened with its lines at 0 and the status goes.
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
            relays().choosePort(2);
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
            FakePort::failNext("DTR(1)", failure("gone", LineDtr));
            press(3);
        } else {
            FakePort::portThere = false;
            hint();
            QCOMPARE(FakePort::calls(), QStringList("checkPort()") + reopened);
        }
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
        QCOMPARE(FakePort::calls(), startCalls);
        FakePort::openResult = 1;
        press(1);
        QCOMPARE(FakePort::calls(), startCalls + startCalls + QStringList("RTS(1)"));
        QCOMPARE(fills(), Colours({clRed, clWhite, clWhite}));
    }

    // A device that refuses one line (an adapter with no break) stays open:
    // the window says which relay cannot be switched; that relay is not asked
    // again, and the others go on working without a new open.
    void lineRefused()
    {
        FakePort::failNext("TXD(1)", failure("refused", LineTxd));
        FakePort::calls().clear();
        press(2);
        QVERIFY(statusShown());
        QCOMPARE(status(), QStringLiteral("COM1 (fake-COM1): ovaj uređaj ne može da drži TXD kao break, pa se relej 2 "
                                          "preko njega ne može prebaciti. Ostala dva releja rade."));
        press(2);
        press(1);
        press(3);
        hint();
        QCOMPARE(FakePort::calls(), QStringList({"TXD(1)", "RTS(1)", "DTR(1)", "checkPort()"}));
        QCOMPARE(fills(), Colours({clRed, clWhite, clYellow}));
        QCOMPARE(printed->lines(), QStringList("Dravelsund: COM1 (fake-COM1): Inappropriate ioctl for device"));
        // Of a request that needs the refused line up, only its switch-offs
        // are carried out: its Re1 off is no less wanted, and a pulse's off
        // is not cancelled by it. The request is answered with the status.
        relays().pulse(2, 20);
        FakePort::calls().clear();
        answer = relays().set({false, true, std::nullopt});
        QCOMPARE(answer, status());
        QCOMPARE(FakePort::calls(), QStringList("RTS(0)"));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clYellow}));
        answer = relays().set({std::nullopt, true, std::nullopt});
        QCOMPARE(answer, status());
        QTRY_COMPARE(FakePort::calls(), QStringList({"RTS(0)", "DTR(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
    }

    // Before the computer sleeps, the relays go as at exit (TXD, DTR, RTS),
    // at every word of it (elogind says it twice); it is said once. Until the
    // computer has woken, nothing is switched on, and a word that it sleeps
    // after one that it woke went missing (logind restarted during a sleep)
    // still lowers the lines.
    void sleep()
    {
        press(1);
        press(2);
        press(3);
        FakePort::calls().clear();
        sleep(true);
        sleep(true);
        const QStringList exitCalls {"TXD(0)", "DTR(0)", "RTS(0)"};
        QCOMPARE(FakePort::calls(), exitCalls + exitCalls);
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QCOMPARE(printed->lines(), QStringList("Dravelsund: releji su isključeni jer računar odlazi na spavanje"));
        QVERIFY(status().startsWith("Računar odlazi na spavanje"));

        FakePort::calls().clear();
        press(1);
        answer = relays().set({true, std::nullopt, std::nullopt});
        QCOMPARE(answer, status());
        answer = relays().pulse(2, 10);
        QCOMPARE(answer, status());
        answer = relays().choosePort(2);
        QCOMPARE(answer, status());
        form->ui().RadioButton2->setChecked(true);  // a click: put back
        QVERIFY(!com2());
        QCOMPARE(FakePort::calls(), QStringList());
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));

        // The word that it woke never came: the next sleep is held as the first.
        sleep(true);
        QCOMPARE(FakePort::calls(), exitCalls);
        sleep(false);
        QVERIFY(!statusShown());
        press(1);
        QCOMPARE(FakePort::calls(), exitCalls + QStringList("RTS(1)"));
        QCOMPARE(fills(), Colours({clRed, clWhite, clWhite}));
    }

    // While the computer goes to sleep a relay that could not be switched
    // off can still be, by a press or a request; and no port is opened (each
    // open raises DTR and RTS): a device that went meanwhile is taken again
    // once the computer has woken.
    void sleep_lowersAndOpensNothing()
    {
        press(1);
        FakePort::failNext("RTS(0)", failure("transient", LineRts));
        sleep(true);
        QCOMPARE(fills(), Colours({clRed, clWhite, clWhite}));
        QVERIFY2(status().contains("relej Re1 nije isključen (Connection timed out)"), qPrintable(status()));
        QCOMPARE(printed->lines().value(0), QStringLiteral("Dravelsund: računar odlazi na spavanje, a COM1 (fake-COM1): "
                                                           "relej Re1 nije isključen (Connection timed out). Isključite "
                                                           "ga ponovo."));
        // Of a request that would switch one on, the switch-off is carried out.
        FakePort::calls().clear();
        answer = relays().set({false, true, std::nullopt});
        QCOMPARE(answer, status());
        QCOMPARE(FakePort::calls(), QStringList("RTS(0)"));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(status().startsWith("Računar odlazi na spavanje: releji su isključeni"));

        FakePort::portThere = false;
        FakePort::openResult = 1;
        hint();
        answer = relays().set({false, false, false});  // off, and the board cannot be reached
        QCOMPARE(answer, status());
        answer = relays().allOff();
        QCOMPARE(answer, status());
        QCOMPARE(FakePort::calls(), QStringList({"RTS(0)", "checkPort()"}));
        FakePort::calls().clear();
        sleep(false);
        QCOMPARE(FakePort::calls(), startCalls);
        QVERIFY(!statusShown());
    }

    // A passing failure fails the request even where its relay shows what
    // was asked (Re3 was off): the window says it, and the script is told.
    void answer_passingFailureOfARelayAsAsked()
    {
        FakePort::failNext("DTR(0)", failure("transient", LineDtr));
        FakePort::calls().clear();
        answer = relays().set({std::nullopt, true, false});
        QCOMPARE(FakePort::calls(), QStringList({"TXD(1)", "DTR(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clLime, clWhite}));
        QVERIFY2(status().contains("Connection timed out"), qPrintable(status()));
        QCOMPARE(answer, status());
    }

    // A script's requests are presses: the relays change, RTS and DTR in one
    // request where both are asked for; and one meant for the other COM is
    // refused in the same step, with nothing sent.
    void scripts_data()
    {
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("forCom");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<Colours>("shown");
        QTest::addColumn<QString>("error");
        QTest::newRow("Re1 and Re3 on") << "set Re1=1 Re3=1" << 0 << QStringList{"RTSDTR(1,1)"}
                                        << Colours{clRed, clWhite, clYellow} << "";
        QTest::newRow("Re1 on, Re3 off") << "set Re1=1 3=0" << 1 << QStringList{"RTSDTR(1,0)"}
                                         << Colours{clRed, clWhite, clWhite} << "";
        QTest::newRow("all three") << "set Re1=1 Re2=1 Re3=1" << 0 << QStringList{"RTSDTR(1,1)", "TXD(1)"}
                                   << Colours{clRed, clLime, clYellow} << "";
        QTest::newRow("Re2 and Re3") << "set 2=1 re3=1" << 0 << QStringList{"TXD(1)", "DTR(1)"}
                                     << Colours{clWhite, clLime, clYellow} << "";
        QTest::newRow("toggle Re2") << "toggle Re2" << 0 << QStringList{"TXD(1)"} << Colours{clWhite, clLime, clWhite}
                                    << "";
        QTest::newRow("all off, in the exit order") << "off" << 0 << QStringList{"TXD(0)", "DTR(0)", "RTS(0)"}
                                                    << Colours{clWhite, clWhite, clWhite} << "";
        QTest::newRow("a port change") << "port COM2" << 1 << QStringList{"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}
                                       << Colours{clWhite, clWhite, clWhite} << "";
        QTest::newRow("for COM2, on COM1") << "set Re1=1" << 2 << QStringList{} << Colours{clWhite, clWhite, clWhite}
                                           << ScriptInterface::otherPort;
        QTest::newRow("a port change for COM2, on COM1")
            << "port COM2" << 2 << QStringList{} << Colours{clWhite, clWhite, clWhite} << ScriptInterface::otherPort;
        QTest::newRow("an unknown relay") << "set Re1=1 Re4=1" << 0 << QStringList{} << Colours{clWhite, clWhite, clWhite}
                                          << ScriptInterface::unknownRelay;
        QTest::newRow("a relay twice") << "set Re1=1 1=0" << 0 << QStringList{} << Colours{clWhite, clWhite, clWhite}
                                       << ScriptInterface::repeatedRelay;
    }
    void scripts()
    {
        QFETCH(QString, request);
        QFETCH(int, forCom);
        QFETCH(QStringList, calls);
        QFETCH(Colours, shown);
        QFETCH(QString, error);
        FakePort::calls().clear();
        const QStringList words = request.split(' ');
        ScriptRequest::Reply reply;
        if (words[0] == "set") {
            QList<std::pair<QString, bool>> wanted;
            for (const QString &word : words.mid(1))
                wanted.append({word.section('=', 0, 0), word.endsWith("=1")});
            reply = ScriptRequest::set(relays(), wanted, forCom);
        } else if (words[0] == "toggle") {
            reply = ScriptRequest::toggle(relays(), words[1], forCom);
        } else if (words[0] == "port") {
            reply = ScriptRequest::choosePort(relays(), words[1], forCom);
        } else {
            reply = ScriptRequest::allOff(relays(), forCom);
        }
        QCOMPARE(QString(reply.error), error);
        if (error == ScriptInterface::otherPort)
            QCOMPARE(reply.message, QStringLiteral("prozor radi na COM1, a zahtev je za COM2: ništa nije promenjeno"));
        QCOMPARE(FakePort::calls(), calls);
        QCOMPARE(fills(), shown);
    }

    // Where the relays cannot be reached, a script's request tries the port
    // first, as a press does; where it still cannot, the request fails with
    // the status and changes nothing.
    void scripts_unreachable()
    {
        startFailing(PortProblem::Missing);
        FakePort::calls().clear();
        QString refused = relays().set({true, std::nullopt, true});
        QCOMPARE(refused, status());
        refused = relays().pulse(1, 1000);
        QCOMPARE(refused, status());
        answer = relays().choosePort(1);  // the port in use, tried again
        QCOMPARE(answer, status());
        QCOMPARE(FakePort::calls(), startCalls + startCalls + startCalls);
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(status().contains("nije priključen"));
        const ScriptRequest::Reply reply = ScriptRequest::choosePort(relays(), "COM2", 0);
        QCOMPARE(QString(reply.error), QString(ScriptInterface::unreachable));
        QVERIFY(reply.message.startsWith("COM2 (fake-COM2): uređaj nije priključen"));
    }

    // A device chosen for the COM in use is a port change: one not plugged
    // in yet is what was asked for (it is taken when it appears); any other
    // reason it cannot be opened fails the request with the status.
    void chooseDevice_data()
    {
        QTest::addColumn<int>("failure");  // PortProblem::Reason, None where it opens
        QTest::newRow("opened") << int(PortProblem::None);
        QTest::newRow("not plugged in") << int(PortProblem::Missing);
        QTest::newRow("held") << int(PortProblem::Held);
        QTest::newRow("no permission") << int(PortProblem::NoPermission);
        QTest::newRow("no serial port there") << int(PortProblem::NoUart);
    }
    void chooseDevice()
    {
        QFETCH(int, failure);
        relays().start();
        FakePort::calls().clear();
        FakePort::openResult = failure == PortProblem::None ? 1 : 0;
        FakePort::openFailure = {PortProblem::Reason(failure)};
        FakePort::openFailure.systemText = "refused";
        // Kept in the registry on Windows, for the session elsewhere: no
        // later test may find it.
        const auto forget = qScopeGuard([] { keepChoice(1, {}); });
        answer = relays().chooseDevice(1, QStringLiteral("/dev/ttyUSB7"));
        QCOMPARE(FakePort::calls().value(0), QStringLiteral("OPENCOM(COM1:1200,N,8,1)"));
        QCOMPARE(relays().portOpen(), failure == PortProblem::None);
        QCOMPARE(statusShown(), failure != PortProblem::None);
        const bool carriedOut = failure == PortProblem::None || failure == PortProblem::Missing;
        QCOMPARE(answer, carriedOut ? QString() : status());
        QCOMPARE(answer.isEmpty(), carriedOut);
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
        QTest::newRow("a failed request on another relay")
            << "failed 1" << QStringList{"RTS(1)", "DTR(0)"} << Colours{clWhite, clWhite, clWhite};
        QTest::newRow("a port change") << "COM2"
                                       << QStringList{"TXD(0)", "DTR(0)", "RTS(0)", "OPENCOM(COM2:1200,N,8,1)",
                                                      "RTS(0)", "TXD(0)", "DTR(0)"}
                                       << Colours{clWhite, clWhite, clWhite};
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
        QCOMPARE(relays().pulse(2, 200), QString());
        QCOMPARE(FakePort::calls().mid(4), QStringList("DTR(1)"));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clYellow}));
        FakePort::calls().clear();
        if (meanwhile.startsWith("press")) {
            press(meanwhile.back().digitValue());
        } else if (meanwhile == "failed 1") {
            FakePort::failNext("RTS(1)", failure("transient", LineRts));
            press(1);
            QVERIFY(statusShown());
        } else if (meanwhile == "set") {
            relays().set({std::nullopt, std::nullopt, true});
        } else if (meanwhile == "COM2") {
            relays().choosePort(2);
        } else if (meanwhile == "sleep") {
            sleep(true);
        } else if (meanwhile == "gone") {
            FakePort::portThere = false;
            FakePort::openResult = 0;
            hint();
        }
        QTest::qWait(400);
        QCOMPARE(FakePort::calls(), after);
        QCOMPARE(fills(), shown);
    }

    // A pulse whose raise failed in passing (a USB control transfer that
    // timed out may still have reached the adapter) has its off written at
    // once, and again at its end where that failed too; a refused raise
    // reached nothing. Either way Re3 shows off and the request fails. A
    // pulse on Re1 started after it ends after it: by then any off of its
    // end has come.
    void pulse_raiseFails_data()
    {
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("offFails");
        QTest::addColumn<QStringList>("atOnce");
        QTest::addColumn<QStringList>("atItsEnd");
        QTest::newRow("in passing: off at once") << "transient" << false << QStringList{"DTR(1)", "DTR(0)"}
                                                 << QStringList{};
        QTest::newRow("in passing, its off too: off again at its end")
            << "transient" << true << QStringList{"DTR(1)", "DTR(0)"} << QStringList{"DTR(0)"};
        QTest::newRow("refused: no off") << "refused" << false << QStringList{"DTR(1)"} << QStringList{};
    }
    void pulse_raiseFails()
    {
        QFETCH(QString, result);
        QFETCH(bool, offFails);
        QFETCH(QStringList, atOnce);
        QFETCH(QStringList, atItsEnd);
        FakePort::calls().clear();
        FakePort::failNext("DTR(1)", failure(result, LineDtr));
        if (offFails)
            FakePort::failNext("DTR(0)", failure(result, LineDtr));
        answer = relays().pulse(2, 50);
        QCOMPARE(FakePort::calls(), atOnce);
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
        QVERIFY(!answer.isEmpty());
        QCOMPARE(answer, status());
        if (result == "transient")
            QVERIFY2(status().contains("Connection timed out"), qPrintable(status()));

        QCOMPARE(relays().pulse(0, 50), QString());
        QTRY_VERIFY(FakePort::calls().contains("RTS(0)"));
        QCOMPARE(FakePort::calls(), atOnce + QStringList("RTS(1)") + atItsEnd + QStringList("RTS(0)"));
        QCOMPARE(fills(), Colours({clWhite, clWhite, clWhite}));
    }

    // Whatever a script can see changes with a press, a request, a port
    // change, a device gone or the exit: the relays say so to those watching.
    void changed()
    {
        QSignalSpy changed(&relays(), &Relays::changed);
        press(1);
        QCOMPARE(changed.size(), 1);
        relays().toggle(1);
        QCOMPARE(changed.size(), 2);
        relays().choosePort(2);
        QCOMPARE(changed.size(), 3);
        FakePort::portThere = false;
        FakePort::openResult = 0;
        hint();
        QVERIFY(changed.size() >= 4);
        const qsizetype before = changed.size();
        form->Kraj_programa();
        QCOMPARE(changed.size(), before + 1);
    }

    void exit_runsOnceWhenTheWindowIsDestroyed()
    {
        press(2);
        FakePort::calls().clear();
        form.reset();
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)"}));
    }

    // Each relay's own rules, for every way in: the board's rules first
    // (KEY=VALUE), the relays on before, then the steps ("press 1", "set
    // Re1=on Re3=on", "toggle 3" as MQTT's TOGGLE, "pulse 1 50ms", "hold 1 3",
    // "release"), each taken where a script or MQTT takes it; then the line
    // calls in order (waited for, and nothing after them for a while), the
    // indicators, the last request's answer ("" done, else a part of its
    // refusal by the rules), and which of the last step's calls the
    // interlock's wait held back (-1: none).
    void rules_data()
    {
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<Colours>("shown");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<int>("waited");
        const TColor w = clWhite, r = clRed, l = clLime, y = clYellow;
        const QStringList longest {"Re1.longest=60ms"};
        const QStringList interlock {"interlock=Re1,Re3"};
        const QStringList interlockWaits {"interlock=Re1,Re3", "interlock.wait=80ms"};

        QTest::newRow("longest: a press") << longest << "" << QStringList {"press 1"}
                                          << QStringList {"RTS(1)", "RTS(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("longest: a request") << longest << "" << QStringList {"set Re1=on"}
                                            << QStringList {"RTS(1)", "RTS(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("longest: MQTT's TOGGLE") << longest << "" << QStringList {"toggle 1"}
                                                << QStringList {"RTS(1)", "RTS(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("longest: a hold lasts no longer") << longest << "" << QStringList {"hold 1"}
                                                         << QStringList {"RTS(1)", "RTS(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("longest: a shorter pulse ends first") << longest << "" << QStringList {"pulse 1 20ms"}
                                                             << QStringList {"RTS(1)", "RTS(0)"} << Colours {w, w, w}
                                                             << "" << -1;
        QTest::newRow("longest: a longer pulse refused") << longest << "" << QStringList {"pulse 1 2s"}
                                                         << QStringList {} << Colours {w, w, w}
                                                         << "impuls od 2s je duži od 60ms" << -1;
        QTest::newRow("longest: another relay has none") << longest << "" << QStringList {"press 2"}
                                                         << QStringList {"TXD(1)"} << Colours {w, l, w} << "" << -1;

        QTest::newRow("interlock: a press switches the other off first") << interlock << "1" << QStringList {"press 3"}
            << QStringList {"RTS(0)", "DTR(1)"} << Colours {w, w, y} << "" << -1;
        QTest::newRow("interlock: a request, the same") << interlock << "1" << QStringList {"set Re3=on"}
            << QStringList {"RTS(0)", "DTR(1)"} << Colours {w, w, y} << "" << -1;
        QTest::newRow("interlock: MQTT's TOGGLE, the same") << interlock << "3" << QStringList {"toggle 1"}
            << QStringList {"DTR(0)", "RTS(1)"} << Colours {r, w, w} << "" << -1;
        QTest::newRow("interlock: a pulse, the same") << interlock << "3" << QStringList {"pulse 1 30ms"}
            << QStringList {"DTR(0)", "RTS(1)", "RTS(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("interlock: a relay outside it stays") << interlock << "2" << QStringList {"press 1"}
            << QStringList {"RTS(1)"} << Colours {r, l, w} << "" << -1;
        QTest::newRow("interlock: of three") << QStringList {"interlock=Re1,Re2,Re3"} << "2" << QStringList {"press 3"}
            << QStringList {"TXD(0)", "DTR(1)"} << Colours {w, w, y} << "" << -1;
        QTest::newRow("interlock: two asked on at once, refused") << interlock << "" << QStringList {"set Re1=on Re3=on"}
            << QStringList {} << Colours {w, w, w} << "u blokadi" << -1;
        QTest::newRow("interlock: a hold of two, refused") << interlock << "2" << QStringList {"hold 1 3"}
            << QStringList {} << Colours {w, l, w} << "u blokadi" << -1;
        QTest::newRow("interlock: one on and the other off in one step") << interlock << "1"
            << QStringList {"set Re1=off Re3=on"} << QStringList {"RTS(0)", "DTR(1)"} << Colours {w, w, y} << "" << -1;

        QTest::newRow("wait: the other off now, this one on after it") << interlockWaits << "1"
            << QStringList {"set Re3=on"} << QStringList {"RTS(0)", "DTR(1)"} << Colours {w, w, y} << "" << 1;
        QTest::newRow("wait: after an off by itself too") << interlockWaits << "1"
            << QStringList {"press 1", "press 3"} << QStringList {"RTS(0)", "DTR(1)"} << Colours {w, w, y} << "" << 0;
        QTest::newRow("wait: none for the same relay back on") << interlockWaits << "1"
            << QStringList {"press 1", "press 1"} << QStringList {"RTS(0)", "RTS(1)"} << Colours {r, w, w} << "" << -1;
        QTest::newRow("wait: a press on the one waiting cancels its on") << interlockWaits << "1"
            << QStringList {"set Re3=on", "press 3"} << QStringList {"RTS(0)", "DTR(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("wait: a request on the other cancels it") << interlockWaits << "1"
            << QStringList {"set Re3=on", "set Re1=off"} << QStringList {"RTS(0)", "RTS(0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("wait: the other back on cancels it") << interlockWaits << "1"
            << QStringList {"set Re3=on", "press 1"} << QStringList {"RTS(0)", "RTS(1)"} << Colours {r, w, w} << "" << -1;
        QTest::newRow("wait: the interlock changed meanwhile cancels it") << interlockWaits << "23"
            << QStringList {"set Re1=on", "config interlock=Re1,Re2"} << QStringList {"DTR(0)"} << Colours {w, l, w}
            << "" << -1;
        QTest::newRow("wait: a port change that keeps the port cancels it") << interlockWaits << "23"
            << QStringList {"set Re1=on", "port 2, its old TXD failing"}
            << QStringList {"DTR(0)", "TXD(0)", "DTR(0)", "RTS(0)", "TXD(0)"} << Colours {w, l, w} << "" << -1;
        QTest::newRow("wait: a pulse's off counted from its on") << interlockWaits << "3"
            << QStringList {"pulse 1 30ms"} << QStringList {"DTR(0)", "RTS(1)", "RTS(0)"} << Colours {w, w, w} << "" << 1;

        QTest::newRow("hold: released") << QStringList {} << "" << QStringList {"hold 1 3", "release"}
            << QStringList {"RTSDTR(1,1)", "RTSDTR(0,0)"} << Colours {w, w, w} << "" << -1;
        QTest::newRow("hold: a relay on before stays on") << QStringList {} << "1" << QStringList {"hold 1 2", "release"}
            << QStringList {"RTS(1)", "TXD(1)", "TXD(0)"} << Colours {r, w, w} << "" << -1;
        QTest::newRow("hold: a press meanwhile takes the relay out of it") << QStringList {} << ""
            << QStringList {"hold 1", "press 1", "press 1", "release"} << QStringList {"RTS(1)", "RTS(0)", "RTS(1)"}
            << Colours {r, w, w} << "" << -1;
        QTest::newRow("hold: a relay on for a pulse is held") << QStringList {} << ""
            << QStringList {"pulse 1 1s", "hold 1", "release"} << QStringList {"RTS(1)", "RTS(1)", "RTS(0)"}
            << Colours {w, w, w} << "" << -1;
        QTest::newRow("hold: through the interlock's wait") << interlockWaits << "3" << QStringList {"hold 1"}
            << QStringList {"DTR(0)", "RTS(1)"} << Colours {r, w, w} << "" << 1;
    }
    void rules()
    {
        QFETCH(QStringList, rules);
        QFETCH(QString, before);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, calls);
        QFETCH(Colours, shown);
        QFETCH(QString, refused);
        QFETCH(int, waited);
        QList<std::pair<QString, QString>> settings;
        for (const QString &rule : rules)
            settings.append({rule.section('=', 0, 0), rule.section('=', 1)});
        QCOMPARE(relays().configure(settings), QString());
        for (const QChar relay : before)
            press(relay.digitValue());
        FakePort::calls().clear();

        // When each call came, from the last step on: a wait is counted from there.
        QElapsedTimer clock;
        QList<qint64> at;
        FakePort::onCall = [&] { at << clock.elapsed(); };
        ScriptRequest::Reply reply;
        for (const QString &step : steps) {
            const QStringList words = step.split(' ');
            clock.start();
            at.clear();
            if (words[0] == "press") {
                press(words[1].toInt());
            } else if (words[0] == "set") {
                QList<std::pair<QString, bool>> wanted;
                for (const QString &word : words.mid(1))
                    wanted.append({word.section('=', 0, 0), word.endsWith("=on")});
                reply = ScriptRequest::set(relays(), wanted, 0);
            } else if (words[0] == "toggle") {
                reply = ScriptRequest::toggle(relays(), words[1], 0);
            } else if (words[0] == "pulse") {
                reply = ScriptRequest::pulse(relays(), words[1],
                                             durationMilliseconds(words[2], 1, aDay).value_or(0), 0);
            } else if (words[0] == "hold") {
                reply = ScriptRequest::hold(relays(), words.mid(1), "holder", 0);
            } else if (words[0] == "config") {
                QCOMPARE(relays().configure({{words[1].section('=', 0, 0), words[1].section('=', 1)}}), QString());
            } else if (words[0] == "port") {
                FakePort::failNext("TXD(0)", failure("transient", LineTxd));
                FakePort::failNext("TXD(0)", failure("transient", LineTxd));
                QVERIFY(!relays().choosePort(2).isEmpty());
                QCOMPARE(relays().com(), 1);
            } else {
                QCOMPARE(words[0], "release");
                ScriptRequest::release(relays(), "holder");
            }
        }
        QTRY_COMPARE(FakePort::calls(), calls);
        QTest::qWait(150);  // and nothing after them
        QCOMPARE(FakePort::calls(), calls);
        QCOMPARE(fills(), shown);
        if (refused.isEmpty()) {
            QCOMPARE(reply.error, nullptr);
        } else {
            QCOMPARE(reply.error, ScriptInterface::ruleRefused);
            QVERIFY2(reply.message.contains(refused), qPrintable(reply.message));
        }
        // What the interlock's wait held back came no sooner than the wait.
        if (waited >= 0)
            QVERIFY2(at.value(waited) >= 79, qPrintable(QString("after %1 ms").arg(at.value(waited))));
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
