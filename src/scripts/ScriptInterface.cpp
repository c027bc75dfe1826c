// SPDX-License-Identifier: MIT
#include "ScriptInterface.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QStringList>

namespace ScriptInterface {

quint64 monotonicMicroseconds()
{
    return quint64(QDeadlineTimer::current().deadlineNSecs() / 1000);
}

QString ruleProperty(const QString &key)
{
    // Re1.name -> Re1Name, interlock.wait -> InterlockWait.
    QString property;
    for (const QString &part : key.split(u'.'))
        property += part.left(1).toUpper() + part.mid(1);
    return property;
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
