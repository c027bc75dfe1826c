// SPDX-License-Identifier: MIT
#include "Relays.h"

#include "Journal.h"
#include "PORTINC.h"
#include "PortChoice.h"
#include "PortStatus.h"
#include "PortWatch.h"
#include "SleepWatch.h"

#include <QtWidgets/QWidget>

#include <algorithm>
#include <utility>

namespace {

// Each COM's settings text, as OPENCOM takes it.
const char *const settings[] = {"COM1:1200,N,8,1", "COM2:1200,N,8,1"};

// Nothing tells when another program, a login or the console lets a port go.
bool isHeld(const PortProblem &problem)
{
    return problem.reason == PortProblem::Held || problem.reason == PortProblem::Login
        || problem.reason == PortProblem::Console;
}

} // namespace

Relays::Relays(QWidget *window)
    : QObject(window)
    , m_window(window)
{
    for (int relay = 0; relay < 3; ++relay) {
        QTimer &pulse = m_pulses[relay];
        pulse.setSingleShot(true);
        pulse.setTimerType(Qt::PreciseTimer);
        connect(&pulse, &QTimer::timeout, this, [this, relay] {
            // Its off is written whenever the port is open, whatever the
            // status says: a request on another line may have failed meanwhile.
            m_failure = {};
            std::array<std::optional<bool>, 3> off;
            off[relay] = false;
            write(off);
            update();
        });
        QTimer &longest = m_longest[relay];
        longest.setSingleShot(true);
        longest.setTimerType(Qt::PreciseTimer);
        connect(&longest, &QTimer::timeout, this, [this, relay] { longestReached(relay); });
    }
    m_pending.setSingleShot(true);
    m_pending.setTimerType(Qt::PreciseTimer);
    connect(&m_pending, &QTimer::timeout, this, [this] {
        // Every request on one of the interlock's relays since, a change of
        // the interlock and a port change have cancelled this, so the others
        // are still off.
        const int relay = std::exchange(m_pendingRelay, -1);
        const Then then = std::exchange(m_pendingThen, {});
        // A hold waits for this on no more than a second past the wait: where
        // the window was stopped or busy longer, its holder has given up.
        if (!then.holder.isEmpty() && m_pendingSince.elapsed() > m_pending.interval() + 1000) {
            update();
            return;
        }
        m_failure = {};
        std::array<std::optional<bool>, 3> on;
        on[relay] = true;
        write(on);
        thenOn(relay, then);
        update();
    });
}

bool Relays::portOpen() const
{
    return portIsOpen();
}

QString Relays::device() const
{
    return portDeviceShown();
}

void Relays::start()
{
    if (!std::exchange(m_startPending, false))
        return;
    openPort(1);
    // Watched from the first frame on, not before: nothing is open until now.
    m_watch = new PortWatch(m_window);
    connect(m_watch, &PortWatch::noticed, this, &Relays::devicesNoticed);
    connect(m_watch, &PortWatch::changed, this, &Relays::devicesChanged);
    m_sleep = new SleepWatch(m_window);
    connect(m_sleep, &SleepWatch::sleeping, this, &Relays::sleeping);
    update();
}

void Relays::exit()
{
    m_failure = {};
    stopPulses();
    lowerInExitOrder();
    update();
}

QString Relays::toggle(int relay)
{
    // One that waits to go on is on its way: a toggle stops it.
    std::array<std::optional<bool>, 3> flipped;
    flipped[relay] = !m_on[relay] && !isPending(relay);
    return set(flipped);
}

QString Relays::set(const std::array<std::optional<bool>, 3> &relays, bool *refused)
{
    return carryOut(relays, {}, refused);
}

QString Relays::hold(const std::array<bool, 3> &relays, const QString &holder, bool *refused)
{
    std::array<std::optional<bool>, 3> on;
    for (int relay = 0; relay < 3; ++relay) {
        if (relays[relay])
            on[relay] = true;
    }
    return carryOut(on, {0, holder}, refused);
}

void Relays::release(const QString &holder)
{
    // No one holds by no name: a press's pending on has none either.
    if (holder.isEmpty())
        return;
    const bool wasPending = m_pendingRelay >= 0;
    if (m_pendingThen.holder == holder)
        cancelPending();
    std::array<std::optional<bool>, 3> off;
    for (int relay = 0; relay < 3; ++relay) {
        if (m_holder[relay] == holder && m_on[relay])
            off[relay] = false;
    }
    if (off == decltype(off) {}) {
        // The window shows an on that waits for the interlock's wait.
        if (wasPending && m_pendingRelay < 0)
            emit changed();
        return;
    }
    m_failure = {};
    write(off);
    update();
}

// A request as the board's rules have it carried out: nothing where it asks
// two of the interlock's relays on at once; else the others off first, and
// the one asked on once they are, the interlock's wait after the last of
// them went off. `then` follows once a relay asked on is on.
QString Relays::carryOut(const std::array<std::optional<bool>, 3> &relays, const Then &then, bool *refused)
{
    if (refused)
        *refused = false;
    int up = -1;  // the interlock's relay asked on
    for (int relay = 0; relay < 3; ++relay) {
        if (!relays[relay].value_or(false) || !m_rules.isInterlocked(relay))
            continue;
        if (up >= 0) {
            if (refused)
                *refused = true;
            return interlockedText(m_rules, up, relay);
        }
        up = relay;
    }
    m_failure = {};
    if (!reachable()) {
        update();
        return m_status;
    }
    // From the system's word that it sleeps to its word that it woke nothing
    // goes up, and a line the device refuses is not asked to go up again. Of
    // such a request only its switch-offs are carried out: the relay that
    // cannot follow leaves the others as they were asked to be, off.
    std::array<std::optional<bool>, 3> carriedOut = relays;
    const PortProblem problem = portProblem();
    const bool lineRefused = (m_asleep && asksUp(relays))
        || (problem.reason == PortProblem::LineRefused && relays[problem.line].value_or(false));
    for (int relay = 0; relay < 3; ++relay) {
        if (lineRefused && carriedOut[relay].value_or(false))
            carriedOut[relay].reset();
        if (!relays[relay])
            continue;
        // The new state stands: no pulse's off, no hold, no pending on of
        // the interlock it is one of.
        const bool pulsing = m_pulses[relay].isActive();
        m_pulses[relay].stop();
        m_holder[relay].clear();
        if (m_rules.isInterlocked(relay))
            cancelPending();
        // A hold that finds a relay on for a pulse is what keeps it on now.
        if (pulsing && m_on[relay] && !then.holder.isEmpty())
            m_holder[relay] = then.holder;
    }

    std::array<bool, 3> wasOn = m_on;
    bool blocked = false;  // the one asked on cannot go on: another is not off
    bool waits = false;
    if (up >= 0 && carriedOut[up].value_or(false)) {
        std::array<std::optional<bool>, 3> othersOff;
        for (int relay = 0; relay < 3; ++relay) {
            if (relay == up || !m_rules.isInterlocked(relay) || !(m_on[relay] || carriedOut[relay]))
                continue;
            othersOff[relay] = false;
            carriedOut[relay].reset();
        }
        write(othersOff);
        for (int relay = 0; relay < 3; ++relay)
            blocked = blocked || (relay != up && m_rules.isInterlocked(relay) && m_on[relay]);
        // The wait is counted from the last off of another of them: the same
        // relay back on needs none.
        qint64 since = m_rules.wait;
        for (int relay = 0; relay < 3; ++relay) {
            if (relay != up && m_rules.isInterlocked(relay) && m_offAt[relay].isValid())
                since = std::min(since, m_offAt[relay].elapsed());
        }
        waits = !blocked && !m_on[up] && since < m_rules.wait;
        if (blocked || waits)
            carriedOut[up].reset();
        if (waits) {
            m_pendingRelay = up;
            m_pendingThen = then;
            m_pending.start(int(m_rules.wait - since));
            m_pendingSince.start();
        }
    }
    write(carriedOut);
    for (int relay = 0; relay < 3; ++relay) {
        if (carriedOut[relay].value_or(false) && (!wasOn[relay] || then.pulse))
            thenOn(relay, then);
    }
    update();
    std::array<std::optional<bool>, 3> shown = relays;
    if (waits)
        shown[up].reset();
    return answer(!lineRefused && !blocked && shows(shown));
}

// A relay asked on, now on: its pulse's off is timed, and a hold that
// switched it on holds it.
void Relays::thenOn(int relay, const Then &then)
{
    if (!m_on[relay])
        return;
    if (then.pulse)
        m_pulses[relay].start(then.pulse);
    if (!then.holder.isEmpty())
        m_holder[relay] = then.holder;
}

void Relays::cancelPending()
{
    m_pending.stop();
    m_pendingRelay = -1;
    m_pendingThen = {};
}

QString Relays::pulse(int relay, int milliseconds, bool *refusedByRule)
{
    if (refusedByRule)
        *refusedByRule = false;
    if (m_rules.longest[relay] && milliseconds > m_rules.longest[relay]) {
        if (refusedByRule)
            *refusedByRule = true;
        return pulseTooLongText(m_rules, relay, milliseconds);
    }
    std::array<std::optional<bool>, 3> on;
    on[relay] = true;
    const QString refused = carryOut(on, {milliseconds, {}}, refusedByRule);
    if (refused.isEmpty() || (refusedByRule && *refusedByRule))
        return refused;
    // A raise that failed in passing may still have reached the line (a USB
    // control transfer that timed out after the adapter had it): its off is
    // written at once, so that the line is as the relay shows, off. Where
    // that fails too, it is written again at the pulse's end.
    if (m_failure.reason != PortProblem::Other || m_on[relay] || !portIsOpen())
        return refused;
    std::array<std::optional<bool>, 3> off;
    off[relay] = false;
    write(off);
    if (portIsOpen() && portProblem().reason == PortProblem::Other)
        m_pulses[relay].start(milliseconds);
    update();
    return m_status;
}

QString Relays::allOff()
{
    m_failure = {};
    stopPulses();
    if (!reachable()) {
        update();
        return m_status;
    }
    lowerInExitOrder();
    update();
    return answer(shows({false, false, false}));
}

QString Relays::choosePort(int com)
{
    if (m_asleep)
        return m_status;
    m_failure = {};
    start();
    // The port in use is only tried where it is not open.
    const bool opening = com != m_com || !portIsOpen();
    if (opening)
        openPort(com);
    update();
    return answer(portOpen() && (!opening || m_notOff == decltype(m_notOff) {}));
}

QString Relays::chooseDevice(int com, const QString &device)
{
    if (m_asleep)
        return m_status;
    // The choice holds for the session whether or not it can be kept.
    const QString place = keepChoice(com, device);
    const QString notKept = place.isEmpty() ? QString() : notKeptText(com, place);
    if (!notKept.isEmpty() && notKept != m_notKept)
        printLine(QStringLiteral("Dravelsund: ") + notKept);
    m_notKept = notKept;
    if (com != m_com) {
        update();
        return {};
    }
    start();
    openPort(com);
    update();
    // One not plugged in yet is what was asked for: it is taken when it appears.
    if (!portOpen() && portProblem().reason == PortProblem::Missing)
        return {};
    return answer(portOpen() && m_notOff == decltype(m_notOff) {});
}

// What a request is answered: nothing where it was carried out whole, else
// the status. A passing failure of one of its lines fails it even where its
// relay shows what was asked: the line may not have taken its value.
QString Relays::answer(bool carriedOut) const
{
    return carriedOut && m_failure.reason != PortProblem::Other ? QString() : m_status;
}

// A request where the port is not open tries it first: nothing tells when
// another program lets it go. Not while the computer goes to sleep: every
// open raises DTR and RTS.
bool Relays::reachable()
{
    start();
    if (!portIsOpen() && !m_asleep)
        openPort(m_com);
    return portIsOpen();
}

// COMn opened anew, the port before it let go with its lines at 0, and the
// new one's lines driven to 0: no relay is on now, whatever it was before.
// The open raises DTR and RTS; where they could not be lowered at once, a
// lower of either that fails now leaves its relay on. Where the port before
// cannot be let go so, it is kept, and nothing is opened.
void Relays::openPort(int com)
{
    m_portKept = !lowerBeforeLettingGo();
    if (m_portKept) {
        // Asked away from this port: nothing goes on here any more.
        cancelPending();
        return;
    }
    stopPulses();
    m_failure = {};
    OPENCOM(settings[com - 1]);
    m_com = com;
    // The board's rules come with the device behind its COM.
    useRules(keptRules(portDevice()));
    const bool raised = anyLineUp();
    showOn(0, raised);
    showOn(1, false);
    showOn(2, raised);
    m_notOff = {};
    note(0, false, RTS(0));
    note(1, false, TXD(0));
    note(2, false, DTR(0));
}

// Relays 1 and 3 asked for together move together; each relay then shows
// what its line took.
void Relays::write(const std::array<std::optional<bool>, 3> &relays)
{
    if (relays[0] && relays[2]) {
        const int took = RTSDTR(*relays[0], *relays[2]);
        note(0, *relays[0], took & RTSDTR_RTS);
        note(2, *relays[2], took & RTSDTR_DTR);
    } else if (relays[0]) {
        note(0, *relays[0], RTS(*relays[0]));
    }
    if (relays[1])
        note(1, *relays[1], TXD(*relays[1]));
    if (relays[2] && !relays[0])
        note(2, *relays[2], DTR(*relays[2]));
}

void Relays::lowerInExitOrder(const std::array<bool, 3> &relays)
{
    if (relays[1])
        note(1, false, TXD(0));
    if (relays[2])
        note(2, false, DTR(0));
    if (relays[0])
        note(0, false, RTS(0));
}

// The open port is let go only with its lines at 0: ftdi_sio, ch341, cp210x
// and cdc_acm keep a held break past the last close, and the line guard goes
// with the port. Where a line may be up, the exit sequence runs first, and a
// lower that fails is asked once more, as at the exit. Where one still
// fails, the port is kept with its relay shown on and named, so that a later
// off, press or the exit can reach it once the adapter answers again.
bool Relays::lowerBeforeLettingGo()
{
    if (!anyLineUp())
        return true;
    lowerInExitOrder();
    // A device that went has taken its lines with it.
    if (!portIsOpen())
        return true;
    lowerInExitOrder(m_notOff);
    return !portIsOpen() || m_notOff == decltype(m_notOff) {};
}

bool Relays::asksUp(const std::array<std::optional<bool>, 3> &relays)
{
    for (const std::optional<bool> &relay : relays) {
        if (relay.value_or(false))
            return true;
    }
    return false;
}

// Whether every relay asked for shows what it was asked.
bool Relays::shows(const std::array<std::optional<bool>, 3> &relays) const
{
    for (int relay = 0; relay < 3; ++relay) {
        if (relays[relay] && *relays[relay] != m_on[relay])
            return false;
    }
    return true;
}

// A relay shows what its line took. One whose line failed stays as it was:
// a failed raise may not have reached the line, and a failed lower leaves
// the relay on as far as anyone can tell. Why it failed is kept for the
// status until the next request: a later line that took its value in the
// same request clears the port's own record of it.
void Relays::note(int relay, bool wanted, bool done)
{
    if (done) {
        showOn(relay, wanted);
        m_notOff[relay] = false;
        return;
    }
    if (!wanted && m_on[relay])
        m_notOff[relay] = true;
    if (const PortProblem problem = portProblem(); problem.reason != PortProblem::None)
        m_failure = problem;
}

// Devices came, went or changed. At the first notice the open port is looked
// at, so that a device that has gone is let go at once.
void Relays::devicesNoticed()
{
    if (portIsOpen())
        lookAtPort();
}

// Once the notices have settled (udev gives a new node its group a moment
// after the kernel made it), a port that could not be had is tried again;
// not a held one: nothing tells when its holder lets go, and root's open of a
// port held exclusively would pulse its lines at every notice.
void Relays::devicesChanged()
{
    if (portIsOpen()) {
        lookAtPort();
    } else if (!isHeld(portProblem()) && !m_asleep) {
        openPort(m_com);
        update();
    }
}

// Where the open port's device has gone, it is tried again at once: an
// adapter that went and came back within a burst of notices (a USB reset)
// sends no notice after it. Until it opens, the status says it went away.
void Relays::lookAtPort()
{
    if (checkPort())
        return;
    update();
    if (m_asleep)
        return;  // taken again once the computer has woken
    openPort(m_com);
    update();
}

// The computer is about to sleep, or has woken. Each word that it sleeps
// runs the exit sequence (which changes nothing where the lines are down):
// at resume the kernel's serial driver raises DTR and RTS by itself. Until
// it has woken, nothing is switched on.
void Relays::sleeping(bool start)
{
    if (!start) {
        m_asleep = false;
        // A device that went or came meanwhile (a USB adapter at resume) was
        // left alone; it is taken now.
        if (!portIsOpen() && !isHeld(portProblem()))
            openPort(m_com);
        update();
        return;
    }
    const bool first = !std::exchange(m_asleep, true);
    m_failure = {};
    stopPulses();
    lowerInExitOrder();
    if (first && portIsOpen()) {
        printLine(m_notOff == decltype(m_notOff) {}
                      ? QStringLiteral("Dravelsund: releji su isključeni jer računar odlazi na spavanje")
                      : QStringLiteral("Dravelsund: računar odlazi na spavanje, a ")
                            + notOffText(m_failure, m_com, device(), m_notOff, m_rules));
    }
    update();
}

void Relays::stopPulses()
{
    for (QTimer &pulse : m_pulses)
        pulse.stop();
    cancelPending();
}

// Every change of a relay's state goes through here: its longest on-time is
// counted from the moment it goes on, and a relay that goes off leaves any
// hold on it, and starts the interlock's wait.
void Relays::showOn(int relay, bool on)
{
    if (m_on[relay] == on)
        return;
    m_on[relay] = on;
    m_overdue[relay] = false;
    if (on) {
        m_onSince[relay].start();
        if (m_rules.longest[relay])
            m_longest[relay].start(int(m_rules.longest[relay]));
        return;
    }
    m_longest[relay].stop();
    m_onSince[relay].invalidate();
    m_holder[relay].clear();
    m_offAt[relay].start();
}

// Its off is written as a pulse's is, whenever the port is open, whatever
// switched it on; one that fails is asked again every second while the port
// is open.
void Relays::longestReached(int relay)
{
    if (!m_on[relay])
        return;
    if (!std::exchange(m_overdue[relay], true))
        printLine(longestReachedText(m_rules, relay));
    m_failure = {};
    m_pulses[relay].stop();
    std::array<std::optional<bool>, 3> off;
    off[relay] = false;
    write(off);
    if (m_on[relay] && portIsOpen())
        m_longest[relay].start(1000);
    update();
}

// The rules in force from now on: a relay on has its longest on-time counted
// from when it went on, so that a limit set or shortened now can end it at once.
void Relays::useRules(const RelayRules &rules)
{
    // A relay waits only on the interlock it was asked under: the relays
    // that went off for it are not a new interlock's.
    const bool sameInterlock = rules.interlocked == m_rules.interlocked;
    m_rules = rules;
    if (m_pendingRelay >= 0 && (!sameInterlock || !m_rules.isInterlocked(m_pendingRelay)))
        cancelPending();
    for (int relay = 0; relay < 3; ++relay) {
        if (!m_on[relay] || m_overdue[relay])
            continue;
        if (!m_rules.longest[relay]) {
            m_longest[relay].stop();
            continue;
        }
        const qint64 left = m_rules.longest[relay] - m_onSince[relay].elapsed();
        m_longest[relay].start(int(std::max<qint64>(left, 0)));
    }
}

QString Relays::configure(const QList<std::pair<QString, QString>> &settings)
{
    start();
    RuleFault fault;
    const std::optional<RelayRules> rules = withSettings(m_rules, settings, &fault);
    if (!rules)
        return ruleFaultText(fault);
    // Two of a new interlock's relays on now would break it from its start;
    // neither is switched off unasked.
    for (int first = 0; first < 3; ++first) {
        for (int second = first + 1; second < 3; ++second) {
            if (rules->isInterlocked(first) && rules->isInterlocked(second) && m_on[first] && m_on[second])
                return interlockedOnText(*rules, first, second);
        }
    }
    const QString place = keepRules(portDevice(), *rules);
    m_rulesNotKept = place.isEmpty() ? QString() : rulesNotKeptText(m_com, place);
    if (!m_rulesNotKept.isEmpty())
        printLine(QStringLiteral("Dravelsund: ") + m_rulesNotKept);
    useRules(*rules);
    update();
    return {};
}

// What the port is now, told once: the status, a line on stderr for each new
// failure, the device watched, the sleep held back while a line may be up.
void Relays::update()
{
    if (!portIsOpen()) {
        // The board has lost its drive, or never had it: no relay is on.
        stopPulses();
        for (int relay = 0; relay < 3; ++relay)
            showOn(relay, false);
        m_notOff = {};
    }
    PortProblem problem = portProblem();
    // A request's failure that a later line's success cleared from the port.
    if (problem.reason == PortProblem::None && portIsOpen())
        problem = m_failure;
    // Looked for again and not there yet: still the device that went away.
    if (problem.reason == PortProblem::Missing && m_problem.reason == PortProblem::Disconnected
        && problem.device == m_problem.device)
        problem = m_problem;
    if (problem.reason != PortProblem::None && !(problem == m_problem))
        printLine(logLine(problem));
    m_problem = problem;

    QStringList parts;
    // A relay that could not be switched off is named, with the system's
    // words for why where it was a passing failure, asleep or not.
    const bool notOff = m_notOff != decltype(m_notOff) {};
    if (m_asleep)
        parts << sleepText(!notOff);
    else if (problem.reason != PortProblem::None && !(notOff && problem.reason == PortProblem::Other))
        parts << statusText(problem, m_rules);
    m_portKept = m_portKept && notOff;
    if (notOff)
        parts << notOffText(problem, m_com, device(), m_notOff, m_rules)
                + (m_portKept ? QLatin1Char(' ') + portKeptText(m_com) : QString());
    if (!m_notKept.isEmpty())
        parts << m_notKept;
    if (!m_rulesNotKept.isEmpty())
        parts << m_rulesNotKept;
    m_status = parts.join(QLatin1Char('\n'));

    if (m_watch)
        m_watch->watch(portDevice());
    // Held while the port is open, so that the lines can go before a sleep,
    // and through the sleep while one of them may still be up.
    if (m_sleep)
        m_sleep->holdWhile(portIsOpen() && (!m_asleep || anyLineUp()));
    emit changed();
}
