// SPDX-License-Identifier: MIT
#include "ScriptInterface.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QRegularExpression>

namespace ScriptInterface {

quint64 monotonicMicroseconds()
{
    return quint64(QDeadlineTimer::current().deadlineNSecs() / 1000);
}

int relayNumber(const QString &name)
{
    const QString n = name.toLower();
    const QString digit = n.startsWith(QLatin1String("re")) ? n.mid(2) : n;
    if (digit.size() == 1 && digit.at(0) >= u'1' && digit.at(0) <= u'3')
        return digit.at(0).unicode() - u'1';
    return -1;
}

int comNumber(const QString &name)
{
    const QString n = name.toUpper();
    return n == QLatin1String("COM1") ? 1 : n == QLatin1String("COM2") ? 2 : 0;
}

qint64 pulseMilliseconds(const QString &duration, DurationFault *fault)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]+)(?:\\.([0-9]+))?(ms|s|m|h)?$"),
                                         QRegularExpression::CaseInsensitiveOption);
    DurationFault ignored;
    fault = fault ? fault : &ignored;
    const QRegularExpressionMatch m = form.match(duration);
    *fault = !m.hasMatch() ? DurationFault::NotDuration : !m.hasCaptured(3) ? DurationFault::NoUnit
                                                                              : DurationFault::None;
    if (*fault != DurationFault::None)
        return 0;
    const QString unit = m.captured(3).toLower();
    const qint64 scale = unit == QLatin1String("ms") ? 1 : unit == QLatin1String("s") ? 1000
        : unit == QLatin1String("m") ? 60'000 : 3'600'000;
    // Ten whole digits are past a day in any unit; a fraction of more than
    // nine digits, its trailing zeros aside, is never a whole millisecond.
    const QString whole = m.captured(1);
    QString fraction = m.captured(2);
    while (fraction.endsWith(u'0'))
        fraction.chop(1);
    if (whole.size() > 9) {
        *fault = DurationFault::OutOfRange;
        return 0;
    }
    qint64 power = 1;  // ten to the fraction's digits
    for (qsizetype i = 0; i < fraction.size() && i < 10; ++i)
        power *= 10;
    const qint64 part = fraction.size() > 9 ? 0 : fraction.toLongLong() * scale;
    if (fraction.size() > 9 || part % power != 0) {
        *fault = DurationFault::NotWhole;
        return 0;
    }
    const qint64 milliseconds = whole.toLongLong() * scale + part / power;
    if (milliseconds < 1 || milliseconds > 24 * 3'600'000) {
        *fault = DurationFault::OutOfRange;
        return 0;
    }
    return milliseconds;
}

QString unknownRelayText(const QString &name)
{
    return QStringLiteral("nema releja „%1“: releji su Re1, Re2 i Re3 (ili 1, 2 i 3)").arg(name);
}

QString unknownPortText(const QString &name)
{
    return QStringLiteral("nema porta „%1“: izaberite COM1 ili COM2").arg(name);
}

QString badDurationText(const QString &duration)
{
    return QStringLiteral("trajanje „%1“ nije od 1 ms do 24 h (npr. 500ms, 2s, 1m, 1h)").arg(duration);
}

// As the chooser's dialog and menu say it.
QString badDeviceText(const QString &device, const QString &why)
{
    return QStringLiteral("„%1“ nije ime uređaja: %2").arg(device, why);
}

QString forcedDeviceText(int com, const QString &device)
{
    return QStringLiteral("važi DRAVELSUND_COM%1=%2: izbor je moguć kada se DRAVELSUND_COM%1 ukloni iz okruženja")
        .arg(QString::number(com), device);
}

QString repeatedRelayText(int relay)
{
    return QStringLiteral("relej Re%1 je naveden dvaput").arg(relay + 1);
}

QString otherPortText(int windowCom, int requestCom)
{
    return QStringLiteral("prozor radi na COM%1, a zahtev je za COM%2: ništa nije promenjeno")
        .arg(windowCom)
        .arg(requestCom);
}

QString tooLateText()
{
    return QStringLiteral("zahtev je stigao kada ga pozivalac više nije čekao: ništa nije promenjeno");
}

} // namespace ScriptInterface
