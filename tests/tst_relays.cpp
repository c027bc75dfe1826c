// SPDX-License-Identifier: MIT
// The window's handlers against a recorder of the serial-line operations:
// which calls, in which order, and what the indicators show.
#include "FakePortinc.h"
#include "Prog01.h"
#include "TShape.h"
#include "ui_Prog01.h"

#include <QtTest/QtTest>

using Colours = QList<TColor>;

class RelayTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TForm1> form;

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

private slots:
    void init()
    {
        FakePort::reset();
        form = std::make_unique<TForm1>();
    }
    void cleanup()
    {
        FakePort::onCall = nullptr;
        form.reset();
        FakePort::reset();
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

    void failedOpen_togglesStillWork()
    {
        form.reset();
        FakePort::reset();
        FakePort::openResult = 0;
        form = std::make_unique<TForm1>();
        QCOMPARE(FakePort::calls().size(), 4);

        FakePort::calls().clear();
        press(1);
        press(2);
        press(1);
        QCOMPARE(FakePort::calls(), QStringList({"RTS(1)", "TXD(1)", "RTS(0)"}));
        QCOMPARE(fills(), Colours({clWhite, clLime, clWhite}));
    }
};

QTEST_MAIN(RelayTest)
#include "tst_relays.moc"
