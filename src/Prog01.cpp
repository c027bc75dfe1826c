// SPDX-License-Identifier: MIT
#include "Prog01.h"

#include "DeviceMenu.h"
#include "Journal.h"
#include "PortChoice.h"
#include "PortStatus.h"
#include "PortWatch.h"
#include "Scripts.h"
#include "SleepWatch.h"
#include "ui_Prog01.h"

#include <QtGui/QScreen>
#include <QtWidgets/QMenu>

namespace {

// The channels' on-colours, Re1 to Re3.
constexpr TColor onColours[] = {clRed, clLime, clYellow};

// Flips a channel by its indicator: white means off. The fill is written
// before the line, so the window never shows a state the line has not been
// asked for.
void toggle(TShape *indicator, TColor onColour, void (*line)(int))
{
    if (indicator->brushColor() == clWhite) {
        indicator->setBrushColor(onColour);
        line(1);
    } else {
        indicator->setBrushColor(clWhite);
        line(0);
    }
}

// The form is laid out in pixels at 96 dpi; its fonts are given in points at
// that density and are fixed here in pixels, so that text keeps to its place
// whatever density the screen reports.
void fixFontsInPixels(QWidget *form)
{
    QList<QWidget *> widgets = form->findChildren<QWidget *>();
    widgets.prepend(form);
    for (QWidget *w : widgets) {
        if (!w->testAttribute(Qt::WA_SetFont) || w->font().pointSizeF() <= 0)
            continue;
        QFont font = w->font();
        font.setPixelSize(qRound(font.pointSizeF() * 96 / 72));
        // Arial Black has one face, and it is black: ask the same of a
        // substitute, whatever weight the form gives.
        if (font.family() == QLatin1String("Arial Black"))
            font.setWeight(QFont::Black);
        w->setFont(font);
    }
}

void registerFontSubstitutes()
{
    // Where the original fonts are missing: Liberation Sans shares the
    // metrics of the Arial family, and its bold is the nearest free face to
    // Arial Black's weight; DejaVu Sans stands behind it.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Arial Black"),
                               {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                                QStringLiteral("DejaVu Sans")});
}

// The port is open, whether or not each line can be had.
bool isOpen(const PortProblem &problem)
{
    return problem.reason == PortProblem::None || problem.reason == PortProblem::LineRefused;
}

// Nothing tells when another program, a login or the console lets a port go.
bool isHeld(const PortProblem &problem)
{
    return problem.reason == PortProblem::Held || problem.reason == PortProblem::Login
        || problem.reason == PortProblem::Console;
}

} // namespace

QPalette TForm1::buttonFacePalette()
{
    const QColor face(239, 239, 239);
    const QColor light = face.lighter(150), mid = face.darker(130), dark = face.darker(150);
    const QColor shadow = dark.darker(135), greyedText(190, 190, 190);
    QColor placeholder(Qt::black);
    placeholder.setAlpha(128);

    QPalette p;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        const QColor text = disabled ? greyedText : QColor(Qt::black);
        p.setColor(group, QPalette::Window, face);
        p.setColor(group, QPalette::Button, face);
        p.setColor(group, QPalette::Light, light);
        p.setColor(group, QPalette::Midlight, mid.lighter(110));
        p.setColor(group, QPalette::Mid, mid);
        p.setColor(group, QPalette::Dark, disabled ? greyedText : dark);
        p.setColor(group, QPalette::Shadow, disabled ? shadow.lighter(150) : shadow);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::Base, disabled ? face : QColor(Qt::white));
        p.setColor(group, QPalette::AlternateBase, QColor(247, 247, 247));
        p.setColor(group, QPalette::Highlight, disabled ? QColor(145, 145, 145) : QColor(48, 140, 198));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, Qt::blue);
        p.setColor(group, QPalette::LinkVisited, Qt::magenta);
        p.setColor(group, QPalette::ToolTipBase, QColor(255, 255, 220));
        p.setColor(group, QPalette::ToolTipText, Qt::black);
        p.setColor(group, QPalette::PlaceholderText, placeholder);
        p.setColor(group, QPalette::NoRole, Qt::black);
    }
    return p;
}

TForm1::TForm1(QWidget *parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::TForm1>())
{
    registerFontSubstitutes();
    m_ui->setupUi(this);

    // The window is button-face coloured; labels draw on it with their own
    // text colour.
    QPalette facePalette = palette();
    facePalette.setColor(QPalette::Window, facePalette.color(QPalette::Button));
    setPalette(facePalette);
    setWindowIcon(QIcon(QStringLiteral(":/icons/Dravelsund.png")));
    fixFontsInPixels(this);
    for (QLabel *label : findChildren<QLabel *>()) {
        if (label != m_ui->Label6)  // the status wraps its text in its place
            label->adjustSize();
    }

    // Until the window system reports a frame, the window is taken to have
    // none (as under the offscreen platform and a bare X server); once it
    // does, the client area is shrunk so that the frame keeps the outer size.
    m_frame = QSize(0, 0);
    resize(outerSize);
    if (const QScreen *s = screen())
        move(s->availableGeometry().center() - QPoint(outerSize.width() / 2, outerSize.height() / 2));

    m_ui->RadioButton1->setFocus();
    for (int relay = 0; relay < 3; ++relay) {
        QTimer &pulse = m_pulses[relay];
        pulse.setSingleShot(true);
        pulse.setTimerType(Qt::PreciseTimer);
        connect(&pulse, &QTimer::timeout, this, [this, relay] {
            // Where the port has failed meanwhile, there is no line left to lower.
            if (!isOpen(m_problem))
                return;
            std::array<std::optional<bool>, 3> off;
            off[relay] = false;
            postavi(off);
        });
    }
    m_watch = new PortWatch(this);
    connect(m_watch, &PortWatch::noticed, this, &TForm1::portsNoticed);
    connect(m_watch, &PortWatch::changed, this, &TForm1::portsChanged);
}

TForm1::~TForm1()
{
    hide();
    Kraj_programa();
}

bool TForm1::event(QEvent *event)
{
    // A window manager frames the window after it is mapped, which shows up
    // as a move of the client area.
    if (event->type() == QEvent::Show || event->type() == QEvent::Move)
        fitOuterSize();
    const bool handled = QWidget::event(event);
    // The start sequence runs once the first frame is out: the held-port
    // checks before the open can take tens of milliseconds (the kernel waits
    // for an RCU grace period to list file locks). A press or port change
    // that comes first runs it first.
    if (event->type() == QEvent::UpdateRequest && m_startPending)
        QMetaObject::invokeMethod(this, &TForm1::startIfPending, Qt::QueuedConnection);
    return handled;
}

// The status takes the room down to the window's bottom edge: a long device
// name and the remedy after it need every line.
void TForm1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    QRect status = m_ui->Label6->geometry();
    status.setHeight(qMax(65, height() - status.top() - 8));
    m_ui->Label6->setGeometry(status);
}

void TForm1::startIfPending()
{
    if (m_startPending)
        FormCreate();
}

// COM1 or COM2, as chosen, opened anew with its lines driven to 0. Where it
// could not be reached before, nothing the indicators show is on the board
// now: they turn white, and a relay comes on again only by its own press.
void TForm1::openSelectedPort()
{
    const bool opened = OPENCOM(m_ui->RadioButton2->isChecked() ? "COM2:1200,N,8,1" : "COM1:1200,N,8,1");
    RTS(0);
    TXD(0);
    DTR(0);
    if (opened) {
        for (TShape *shape : indicators())
            shape->setBrushColor(clWhite);
    }
}

// A press while the relays cannot be reached tries the port first: nothing
// tells when another program lets it go.
void TForm1::beforePress()
{
    startIfPending();
    if (!isOpen(m_problem))
        openSelectedPort();
}

// Devices came, went or changed. At the first notice the open port is looked
// at, so that a device that has gone is let go at once.
void TForm1::portsNoticed()
{
    if (!m_startPending && isOpen(m_problem))
        lookAtPort();
}

// Once the notices have settled (udev gives a new node its group a moment
// after the kernel made it), a port that could not be had is tried again;
// not a held one: nothing tells when its holder lets go, and root's open of a
// port held exclusively would pulse its lines at every notice.
void TForm1::portsChanged()
{
    if (m_startPending)
        return;
    if (isOpen(m_problem)) {
        lookAtPort();
    } else if (!isHeld(m_problem)) {
        openSelectedPort();
        showPortState();
    }
}

// Where the open port's device has gone, it is tried again at once: an
// adapter that went and came back within a burst of notices (a USB reset)
// sends no notice after it. Until it opens, the window says it went away.
void TForm1::lookAtPort()
{
    if (checkPort())
        return;
    showPortState();
    openSelectedPort();
    if (portProblem().reason == PortProblem::None)
        showPortState();
}

void TForm1::showPortState()
{
    PortProblem problem = portProblem();
    if (problem.reason == PortProblem::Disconnected && m_problem.reason != PortProblem::Disconnected) {
        // The board has lost its drive: no relay is on any more.
        stopPulses();
        for (TShape *shape : indicators())
            shape->setBrushColor(clWhite);
    }
    // Looked for again and not there yet: still the device that went away.
    if (problem.reason == PortProblem::Missing && m_problem.reason == PortProblem::Disconnected
        && problem.device == m_problem.device)
        problem = m_problem;
    if (problem.reason != PortProblem::None && !(problem == m_problem))
        printLine(logLine(problem));
    m_problem = problem;
    QString text = statusText(problem);
    if (!m_notKept.isEmpty())
        text += (text.isEmpty() ? QString() : QStringLiteral("\n")) + m_notKept;
    m_ui->Label6->say(text, problem.device);
    m_watch->watch(portDevice());
    if (m_sleep)
        m_sleep->holdWhile(isOpen(m_problem));
    emit stateChanged();
}

void TForm1::fitOuterSize()
{
    const QSize frame = frameGeometry().size() - geometry().size();
    if (frame == m_frame || isMaximized() || isFullScreen())
        return;
    m_frame = frame;
    resize(outerSize - frame);
}

void TForm1::FormCreate()
{
    m_startPending = false;
    OPENCOM("COM1:1200,N,8,1");
    RTS(0);
    TXD(0);
    DTR(0);
    m_sleep = new SleepWatch(this);
    connect(m_sleep, &SleepWatch::sleeping, this, &TForm1::pred_spavanje);
    new Scripts(this);
    showPortState();
}

// The computer is about to sleep: the exit sequence, and every indicator
// white, as the board loses its drive. After the sleep a relay comes on
// again only by its own press.
void TForm1::pred_spavanje()
{
    Kraj_programa();
    for (TShape *shape : indicators())
        shape->setBrushColor(clWhite);
    if (isOpen(m_problem))
        printLine(QStringLiteral("Dravelsund: releji su isključeni jer računar odlazi na spavanje"));
    emit stateChanged();
}

void TForm1::Relej1(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    stopPulse(0);
    beforePress();
    toggle(m_ui->Shape1, clRed, RTS);
    showPortState();
}

void TForm1::Relej2(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    stopPulse(1);
    beforePress();
    toggle(m_ui->Shape2, clLime, TXD);
    showPortState();
}

void TForm1::Relej3(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    stopPulse(2);
    beforePress();
    toggle(m_ui->Shape3, clYellow, DTR);
    showPortState();
}

void TForm1::Kraj_programa()
{
    stopPulses();
    TXD(0);
    DTR(0);
    RTS(0);
}

void TForm1::promeni_com1()
{
    stopPulses();
    startIfPending();
    OPENCOM("COM1:1200,N,8,1");
    RTS(0);
    TXD(0);
    DTR(0);
    showPortState();
}

void TForm1::promeni_com21()
{
    stopPulses();
    startIfPending();
    OPENCOM("COM2:1200,N,8,1");
    RTS(0);
    TXD(0);
    DTR(0);
    showPortState();
}

// The chooser of the device behind COM1 and COM2: a right-click on the port
// group, or the Menu key or Shift+F10 on a port button.
void TForm1::izbor_uredjaja(QPoint pos)
{
    // A keyboard's request may come twice (Shift+F10, and the system's own).
    if (m_deviceMenu && m_deviceMenu->isVisible())
        return;
    m_deviceMenu = openDeviceMenu(this, m_ui->GroupBox3->mapToGlobal(pos),
                                  [this](int com, const QString &device) { deviceChosen(com, device); });
}

// A device chosen for the COM in use is a port change: the old port's lines
// to 0 and let go, the chosen device opened and reset, the indicators as they
// were. For the other COM the choice is only kept.
void TForm1::deviceChosen(int com, const QString &device)
{
    // The choice holds for the session whether or not it can be kept.
    const QString place = keepChoice(com, device);
    const QString notKept = place.isEmpty() ? QString() : notKeptText(com, place);
    if (!notKept.isEmpty() && notKept != m_notKept)
        printLine(QStringLiteral("Dravelsund: ") + notKept);
    m_notKept = notKept;
    if (com == 2 && m_ui->RadioButton2->isChecked())
        promeni_com21();
    else if (com == 1 && m_ui->RadioButton1->isChecked())
        promeni_com1();
    else
        showPortState();
}

std::array<TShape *, 3> TForm1::indicators() const
{
    return {m_ui->Shape1, m_ui->Shape2, m_ui->Shape3};
}

void TForm1::stopPulse(int relay)
{
    m_pulses[relay].stop();
}

void TForm1::stopPulses()
{
    for (QTimer &pulse : m_pulses)
        pulse.stop();
}

QString TForm1::postavi(const std::array<std::optional<bool>, 3> &relays)
{
    beforePress();
    const auto refused = [&](const PortProblem &problem) {
        return !isOpen(problem) || (problem.reason == PortProblem::LineRefused && relays[problem.line]);
    };
    if (refused(portProblem())) {
        showPortState();
        return statusText(m_problem);
    }
    const std::array<TShape *, 3> shapes = indicators();
    std::array<TColor, 3> before {};
    for (int relay = 0; relay < 3; ++relay) {
        before[relay] = shapes[relay]->brushColor();
        if (relays[relay]) {
            stopPulse(relay);
            shapes[relay]->setBrushColor(*relays[relay] ? onColours[relay] : clWhite);
        }
    }
    // Relays 1 and 3 asked for together move together.
    if (relays[0] && relays[2]) {
        RTSDTR(*relays[0], *relays[2]);
    } else if (relays[0]) {
        RTS(*relays[0]);
    }
    if (relays[1])
        TXD(*relays[1]);
    if (relays[2] && !relays[0])
        DTR(*relays[2]);
    showPortState();
    if (!refused(m_problem))
        return {};
    // The line a relay needs is refused: its indicator shows what it was.
    if (m_problem.reason == PortProblem::LineRefused) {
        shapes[m_problem.line]->setBrushColor(before[m_problem.line]);
        emit stateChanged();
    }
    return statusText(m_problem);
}

QString TForm1::prebaci(int relay)
{
    std::array<std::optional<bool>, 3> flipped;
    flipped[relay] = !indicators()[relay]->isOn();
    return postavi(flipped);
}

QString TForm1::impuls(int relay, int milliseconds)
{
    std::array<std::optional<bool>, 3> on;
    on[relay] = true;
    QString refused = postavi(on);
    if (refused.isEmpty())
        m_pulses[relay].start(milliseconds);
    return refused;
}

QString TForm1::iskljuci_sve()
{
    beforePress();
    if (!isOpen(portProblem())) {
        showPortState();
        return statusText(m_problem);
    }
    for (TShape *shape : indicators())
        shape->setBrushColor(clWhite);
    Kraj_programa();
    showPortState();
    return isOpen(m_problem) ? QString() : statusText(m_problem);
}

void TForm1::izaberi_com(int com)
{
    (com == 2 ? m_ui->RadioButton2 : m_ui->RadioButton1)->setChecked(true);
}
