// SPDX-License-Identifier: MIT
#include "PortStatus.h"

#include "Journal.h"

#include <QtCore/QStringList>
#include <QtGui/QGuiApplication>

namespace {

QString holderOf(const PortProblem &p)
{
    if (p.holderPid <= 0)
        return QStringLiteral("drugi program");
    const QString name = p.holder.isEmpty() ? QStringLiteral("drugi program") : plainText(p.holder);
    const QString holder = QStringLiteral("%1 (PID %2)").arg(name, QString::number(p.holderPid));
    // The PID took the lock and has ended or let go: its child has the port.
    return p.holderGone ? holder + QStringLiteral(" ili proces koji je on pokrenuo") : holder;
}

// How another device is chosen: a right-click in the window, or where the
// window is shown nowhere (the offscreen platform, as the user service runs
// it) dravelsundctl.
QString chooserFor(int com)
{
    if (QGuiApplication::platformName() == QLatin1String("offscreen"))
        return QStringLiteral("naredbom dravelsundctl device COM%1 UREĐAJ").arg(com);
    return QStringLiteral("desnim klikom na „Izaberi COM“");
}

QString reasonAndRemedy(const PortProblem &p, const RelayRules &rules)
{
    const QString user = p.user.isEmpty() ? QStringLiteral("$USER") : p.user;
    switch (p.reason) {
    case PortProblem::NoPermission:
        if (p.group.isEmpty())
            return QStringLiteral("nema dozvole za pristup. Zamolite administratora da vam omogući pristup uređaju.");
        if (p.inGroup)
            return QStringLiteral("nema dozvole za pristup. Korisnik %1 je već u grupi %2, ali to važi tek od "
                                  "sledeće prijave: odjavite se i ponovo prijavite.")
                .arg(user, p.group);
        return QStringLiteral("nema dozvole za pristup. Uključite korisnika u grupu %1: sudo usermod -aG %1 %2, "
                              "pa se odjavite i ponovo prijavite.")
            .arg(p.group, user);
    case PortProblem::Missing:
        // Where no window shows (a headless machine with no such port, the
        // user service), another device may be what is wanted.
        if (QGuiApplication::platformName() == QLatin1String("offscreen"))
            return QStringLiteral("uređaj nije priključen. Priključite ga (program će ga preuzeti čim se pojavi) "
                                  "ili izaberite drugi uređaj %1.")
                .arg(chooserFor(p.com));
        return QStringLiteral("uređaj nije priključen. Priključite ga; program će ga preuzeti čim se pojavi.");
    case PortProblem::Disconnected:
        return QStringLiteral("uređaj je isključen, releji su otpušteni. Priključite ga ponovo; program će ga "
                              "preuzeti čim se pojavi.");
    case PortProblem::NoUart:
        return QStringLiteral("ovaj računar nema serijski port pod tim imenom. Izaberite drugi uređaj %1.")
            .arg(chooserFor(p.com));
    case PortProblem::Held:
        return QStringLiteral("port drži %1. Zatvorite ga, pa pritisnite bilo koji relej.").arg(holderOf(p));
    case PortProblem::LineRefused: {
        // Relay n follows RTS, TXD (held as a break) or DTR.
        static const char *const lines[] = {"liniju RTS", "TXD kao break", "liniju DTR"};
        const int relay = p.line + 1;
        if (relay < 1 || relay > 3)
            break;
        if (p.line == LineTxd && !p.adapter.isEmpty())
            return QStringLiteral("adapter %1 ne može da drži TXD kao break: samo ga jednom kratko spusti (oko 0,2 s), "
                                  "pa se relej 2%2 preko njega ne može prebaciti. Ostala dva releja rade.")
                .arg(plainText(p.adapter),  // a USB device names itself
                     rules.name[1].isEmpty() ? QString() : QStringLiteral(" („%1“)").arg(rules.name[1]));  // a USB device names itself
        const QString name = rules.name[p.line].isEmpty() ? QString() : QStringLiteral(" („%1“)").arg(rules.name[p.line]);
        return QStringLiteral("ovaj uređaj ne može da drži %1, pa se relej %2%3 preko njega ne može prebaciti. "
                              "Ostala dva releja rade.")
            .arg(QLatin1String(lines[relay - 1]), QString::number(relay), name);
    }
    case PortProblem::BadName:
        if (p.fromEnvironment)
            return QStringLiteral("DRAVELSUND_COM%1 ne imenuje uređaj: %2. Ispravite ga u okruženju programa.")
                .arg(QString::number(p.com), p.systemText);
        return QStringLiteral("izabrani uređaj nema upotrebljivo ime: %1. Izaberite drugi %2.")
            .arg(p.systemText, chooserFor(p.com));
    case PortProblem::Console:
        return QStringLiteral("port je sistemska konzola. Izaberite drugi uređaj %1, ili sklonite konzolu s porta "
                              "(console= u komandnoj liniji kernela).")
            .arg(chooserFor(p.com));
    case PortProblem::Login:
        return QStringLiteral("na portu radi prijava: %1. Ugasite je (getty: sudo systemctl mask --now "
                              "serial-getty@%2.service), pa pritisnite bilo koji relej.")
            .arg(holderOf(p), p.terminal);
    case PortProblem::Other:
    case PortProblem::None:
        break;
    }
    // Windows's words end with a full stop of their own.
    QString words = p.systemText;
    while (words.endsWith(QLatin1Char('.')))
        words.chop(1);
    return QStringLiteral("%1. Pritisnite bilo koji relej za novi pokušaj.").arg(words);
}

QString comAndDevice(const PortProblem &p)
{
    return QStringLiteral("COM%1 (%2)").arg(QString::number(p.com), plainText(p.device));
}

} // namespace

QString statusText(const PortProblem &problem, const RelayRules &rules)
{
    if (problem.reason == PortProblem::None)
        return {};
    return comAndDevice(problem) + QStringLiteral(": ") + reasonAndRemedy(problem, rules);
}

QString logLine(const PortProblem &problem)
{
    QString line = QStringLiteral("Dravelsund: %1: %2").arg(comAndDevice(problem), problem.systemText);
    // "Busy" alone sends the reader looking for a program; name what the
    // window names.
    switch (problem.reason) {
    case PortProblem::Console:
        line += QStringLiteral(" (sistemska konzola)");
        break;
    case PortProblem::Login:
        line += QStringLiteral(" (prijava: %1)").arg(holderOf(problem));
        break;
    case PortProblem::Held:
        if (problem.holderPid > 0)
            line += QStringLiteral(" (drži ga %1)").arg(holderOf(problem));
        break;
    default:
        break;
    }
    // A process's name is anyone's to set: it must not start a line of its
    // own in the journal, nor move the reader's terminal about.
    return plainText(line);
}

QString notKeptText(int com, const QString &place)
{
    return QStringLiteral("Izbor uređaja za COM%1 važi dok je program otvoren: ne može da se sačuva u %2.")
        .arg(QString::number(com), place);
}

QString rulesNotKeptText(int com, const QString &place)
{
    return QStringLiteral("Pravila releja za COM%1 važe dok je program otvoren: ne mogu da se sačuvaju u %2.")
        .arg(QString::number(com), place);
}

QString sleepText(bool allOff)
{
    if (!allOff)
        return QStringLiteral("Računar odlazi na spavanje: releji ne mogu da se uključe dok se ne probudi.");
    return QStringLiteral("Računar odlazi na spavanje: releji su isključeni i ne mogu se uključiti dok se ne "
                          "probudi.");
}

QString notOffText(const PortProblem &problem, int com, const QString &device, const std::array<bool, 3> &notOff,
                   const RelayRules &rules)
{
    QStringList relays;
    for (int relay = 0; relay < 3; ++relay) {
        if (notOff[relay])
            relays << relayCalled(rules, relay);
    }
    const QString which = relays.size() == 1
        ? QStringLiteral("relej %1 nije isključen").arg(relays.first())
        : QStringLiteral("releji %1 i %2 nisu isključeni").arg(relays.mid(0, relays.size() - 1).join(QStringLiteral(", ")), relays.last());
    // Windows's words end with a full stop of their own.
    QString words = problem.reason == PortProblem::Other ? problem.systemText : QString();
    while (words.endsWith(QLatin1Char('.')))
        words.chop(1);
    return QStringLiteral("COM%1 (%2): %3%4. %5")
        .arg(QString::number(com), device, which, words.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(words),
             relays.size() == 1 ? QStringLiteral("Isključite ga ponovo.") : QStringLiteral("Isključite ih ponovo."));
}

QString portKeptText(int com)
{
    return QStringLiteral("Port nije promenjen: COM%1 ostaje u upotrebi dok se na njemu ne isključe svi releji.")
        .arg(QString::number(com));
}

QString ruleFaultText(const RuleFault &fault)
{
    const QString value = plainText(fault.value);
    switch (fault.kind) {
    case RuleFault::None:
        break;
    case RuleFault::UnknownKey:
        return QStringLiteral("nema pravila „%1“: pravila su ReN.name, ReN.longest, ReN.confirm (N od 1 do 3), "
                              "interlock i interlock.wait")
            .arg(plainText(fault.key));
    case RuleFault::RepeatedKey:
        return QStringLiteral("pravilo %1 je navedeno dvaput").arg(plainText(fault.key));
    case RuleFault::NameTooLong:
        return QStringLiteral("%1: ime je duže od %2 znaka").arg(fault.key).arg(RelayRules::longestName);
    case RuleFault::NameControl:
        return QStringLiteral("%1: ime sadrži kontrolni znak").arg(fault.key);
    case RuleFault::BadDuration:
        return QStringLiteral("%1: „%2“ nije trajanje od %3 do %4 (npr. 500ms, 2s, 1m, 1h)")
            .arg(fault.key, value, durationText(fault.least), durationText(fault.most));
    case RuleFault::NotYesNo:
        return QStringLiteral("%1: „%2“ nije yes ni no").arg(fault.key, value);
    case RuleFault::UnknownRelay:
        return QStringLiteral("%1: nema releja „%2“: releji su Re1, Re2 i Re3").arg(fault.key, plainText(fault.relay));
    case RuleFault::RelayTwice:
        return QStringLiteral("%1: relej %2 je naveden dvaput").arg(fault.key, plainText(fault.relay));
    case RuleFault::OneRelay:
        return QStringLiteral("%1: blokada veže dva ili tri releja (npr. Re1,Re3)").arg(fault.key);
    }
    return {};
}

QString interlockedText(const RelayRules &rules, int first, int second)
{
    return QStringLiteral("%1 i %2 su u blokadi (interlock) i nikad nisu uključeni zajedno: ništa nije promenjeno")
        .arg(relayCalled(rules, first), relayCalled(rules, second));
}

QString pulseTooLongText(const RelayRules &rules, int relay, qint64 milliseconds)
{
    return QStringLiteral("impuls od %1 je duži od %2, koliko %3 najduže sme da bude uključen: ništa nije promenjeno")
        .arg(durationText(milliseconds), durationText(rules.longest[relay]), relayCalled(rules, relay));
}

QString interlockedOnText(const RelayRules &rules, int first, int second)
{
    return QStringLiteral("%1 i %2 su sada oba uključena: isključite jedan pre blokade (interlock)")
        .arg(relayCalled(rules, first), relayCalled(rules, second));
}

QString longestReachedText(const RelayRules &rules, int relay)
{
    return QStringLiteral("Dravelsund: %1 se isključuje: bio je uključen %2, najduže koliko sme")
        .arg(relayCalled(rules, relay), durationText(rules.longest[relay]));
}
