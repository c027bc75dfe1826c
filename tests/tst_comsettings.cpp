// SPDX-License-Identifier: MIT
// The settings text OPENCOM reads: what it accepts and everything it turns down.
#include "ComSettings.h"

#include <QtTest/QtTest>

Q_DECLARE_METATYPE(ComSettings)

namespace {

ComSettings settings(int port, int baud, ComSettings::Parity parity, int data, ComSettings::StopBits stop)
{
    return {port, baud, parity, data, stop};
}

} // namespace

class ComSettingsTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<ComSettings>("expected");
        const ComSettings none;
        using P = ComSettings;

        QTest::newRow("program's COM1") << QByteArray("COM1:1200,N,8,1") << true
                                        << settings(1, 1200, P::NoParity, 8, P::OneStop);
        QTest::newRow("program's COM2") << QByteArray("COM2:1200,N,8,1") << true
                                        << settings(2, 1200, P::NoParity, 8, P::OneStop);
        QTest::newRow("lower case") << QByteArray("com2:9600,e,7,2") << true
                                    << settings(2, 9600, P::EvenParity, 7, P::TwoStop);
        QTest::newRow("odd, 5 bits, 1.5 stop") << QByteArray("COM3:110,O,5,1.5") << true
                                               << settings(3, 110, P::OddParity, 5, P::OneAndHalfStop);
        QTest::newRow("mark") << QByteArray("COM4:2400,M,6,1") << true
                              << settings(4, 2400, P::MarkParity, 6, P::OneStop);
        QTest::newRow("space") << QByteArray("COM5:4800,S,8,2") << true
                               << settings(5, 4800, P::SpaceParity, 8, P::TwoStop);
        QTest::newRow("COM255, fast") << QByteArray("COM255:115200,N,8,1") << true
                                      << settings(255, 115200, P::NoParity, 8, P::OneStop);

        const char *malformed[] = {
            "", "COM", "COM1", "COM1:", "COM1:1200", "COM1:1200,N,8", "COM1:1200,N,8,",
            "COM0:1200,N,8,1", "COM256:1200,N,8,1", "COM01:1200,N,8,1", "COM-1:1200,N,8,1",
            "COX1:1200,N,8,1", "LPT1:1200,N,8,1", "COM1;1200,N,8,1", "COM1 :1200,N,8,1",
            "COM1:1200,N,8,1,", "COM1:1200,N,8,1x", "COM1:1200,N,8,1.0", "COM1:1200,N,8,3",
            "COM1:1200,X,8,1", "COM1:1200,NN,8,1", "COM1:1200,,8,1", "COM1:1200,N,4,1",
            "COM1:1200,N,9,1", "COM1:1200,N,88,1", "COM1:0,N,8,1", "COM1:-1200,N,8,1",
            "COM1:+1200,N,8,1", "COM1:01200,N,8,1", "COM1:99999999999999999999,N,8,1",
            "COM1:100000001,N,8,1", "COM1: 1200,N,8,1", "COM1:1200, N,8,1", "COM1:12a0,N,8,1",
            "COM99999999999999999999:1200,N,8,1",
        };
        for (const char *text : malformed)
            QTest::newRow(qPrintable(QStringLiteral("malformed \"%1\"").arg(QLatin1String(text))))
                << QByteArray(text) << false << none;
    }
    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, valid);
        QFETCH(ComSettings, expected);
        const std::optional<ComSettings> parsed = parseComSettings(text.toStdString());
        QCOMPARE(parsed.has_value(), valid);
        if (valid)
            QVERIFY(*parsed == expected);
    }

};

QTEST_GUILESS_MAIN(ComSettingsTest)
#include "tst_comsettings.moc"
