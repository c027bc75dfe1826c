// SPDX-License-Identifier: MIT
#include "Prog01.h"

#include "DeviceMenu.h"
#include "Relays.h"
#include "RulesDialog.h"
#include "Scripts.h"
#include "ui_Prog01.h"

#include <QtGui/QScreen>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace {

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

// Which relay an indicator is: the line it follows.
QString relayLine(int relay)
{
    static const char *const lines[] = {"RTS", "TXD (break)", "DTR"};
    return QStringLiteral("Relej %1 na liniji %2").arg(relay + 1).arg(QLatin1String(lines[relay]));
}

// The rules a relay follows, a line each.
QStringList ruleLines(const Relays &relays, int relay)
{
    const RelayRules &rules = relays.rules();
    QStringList lines;
    if (rules.longest[relay])
        lines << QStringLiteral("Najduže uključen %1, pa se sam isključuje").arg(durationText(rules.longest[relay]));
    if (rules.isInterlocked(relay)) {
        QStringList others;
        for (int other = 0; other < 3; ++other) {
            if (other != relay && rules.isInterlocked(other))
                others << relayCalled(rules, other);
        }
        lines << QStringLiteral("U blokadi (interlock) sa %1").arg(others.join(QStringLiteral(" i ")))
                + (rules.wait ? QStringLiteral(", čekanje %1").arg(durationText(rules.wait)) : QString());
    }
    if (rules.confirm[relay])
        lines << QStringLiteral("Pita pre uključenja");
    // A press now would cancel it, and its indicator is still white.
    if (relays.isPending(relay))
        lines << QStringLiteral("Uključuje se kada prođe čekanje blokade");
    return lines;
}

// What the pointer resting on an indicator shows. It is plain text, as a
// tooltip is taken to be where its first line has no markup (and this one's
// is the program's): a name is the user's text, shown as it is. A plain
// tooltip keeps its lines whole while they fit the screen.
QString indicatorToolTip(const Relays &relays, int relay)
{
    const QString name = relays.rules().name[relay];
    QStringList lines {relayLine(relay)};
    if (!name.isEmpty())
        lines << QStringLiteral("„%1“").arg(name);
    return (lines + ruleLines(relays, relay)).join(QLatin1Char('\n'));
}

// What a screen reader says after the caption and the state: the name
// first, which is what the caption does not tell.
QString indicatorDescription(const Relays &relays, int relay)
{
    const QString name = relays.rules().name[relay];
    QStringList sentences;
    if (!name.isEmpty())
        sentences << name;
    sentences << relayLine(relay);
    return (sentences + ruleLines(relays, relay)).join(QStringLiteral(". "));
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
    m_relays = new Relays(this);
    connect(m_relays, &Relays::changed, this, &TForm1::render);
    render();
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
    if (event->type() == QEvent::UpdateRequest && !m_scripts)
        QMetaObject::invokeMethod(this, &TForm1::FormCreate, Qt::QueuedConnection);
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
    if (m_scripts)
        return;
    // The icon is decoded once the first frame is out: reading the image
    // wakes Qt's image plugins, which costs the first frame a millisecond.
    setWindowIcon(QIcon(QStringLiteral(":/icons/Dravelsund.png")));
    m_relays->start();
    m_scripts = new Scripts(m_relays, this);
}

// What the relays are, shown: each indicator filled with its colour while its
// relay is on and telling of its relay and rules, the COM in use selected,
// and why the relays cannot be reached.
void TForm1::render()
{
    // The channels' on-colours, Re1 to Re3.
    static constexpr TColor onColours[] = {clRed, clLime, clYellow};
    const std::array<TShape *, 3> shapes {m_ui->Shape1, m_ui->Shape2, m_ui->Shape3};
    const std::array<bool, 3> pending {m_relays->isPending(0), m_relays->isPending(1), m_relays->isPending(2)};
    // The tooltips follow the rules and the waits alone: written anew only
    // when those change, so that a press does not spend its time on texts.
    const bool tipsShown = m_rulesShown == m_relays->rules() && m_pendingShown == pending;
    for (int relay = 0; relay < 3; ++relay) {
        shapes[relay]->setBrushColor(m_relays->isOn(relay) ? onColours[relay] : clWhite);
        if (tipsShown)
            continue;
        const QString tip = indicatorToolTip(*m_relays, relay);
        if (tip != shapes[relay]->toolTip()) {
            shapes[relay]->setToolTip(tip);
            shapes[relay]->setAccessibleDescription(indicatorDescription(*m_relays, relay));
        }
    }
    m_rulesShown = m_relays->rules();
    m_pendingShown = pending;
    m_ui->RadioButton1->setSelected(m_relays->com() == 1);
    m_ui->RadioButton2->setSelected(m_relays->com() == 2);
    m_ui->Label6->say(m_relays->status(), m_relays->device());
}

void TForm1::Relej1(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    press(0);
}

void TForm1::Relej2(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    press(1);
}

void TForm1::Relej3(Qt::MouseButton, Qt::KeyboardModifiers, QPoint)
{
    press(2);
}

// Every press, of any button, Space or a screen reader's toggle: a relay
// whose rules say so asks before a press switches it on. Off it goes at once.
void TForm1::press(int relay)
{
    // A press while the question is open (a double-click's second press, a
    // screen reader's action) is not an answer to it.
    if (m_question && m_question->isVisible()) {
        m_question->activateWindow();
        return;
    }
    if (!m_relays->rules().confirm[relay] || m_relays->isOn(relay) || m_relays->isPending(relay)) {
        m_relays->toggle(relay);
        return;
    }
    const RelayRules &rules = m_relays->rules();
    m_question = new QMessageBox(QMessageBox::Question, QStringLiteral("Uključenje releja Re%1").arg(relay + 1),
                                 QStringLiteral("Uključiti %1?").arg(relayCalled(rules, relay)), QMessageBox::NoButton,
                                 this);
    m_question->setAttribute(Qt::WA_DeleteOnClose);
    m_question->setTextFormat(Qt::PlainText);  // the name is the user's text
    QPushButton *on = m_question->addButton(QStringLiteral("Uključi"), QMessageBox::AcceptRole);
    QPushButton *cancel = m_question->addButton(QStringLiteral("Otkaži"), QMessageBox::RejectRole);
    // Enter as Escape: an important load goes on only by the button that says so.
    m_question->setDefaultButton(cancel);
    m_question->setEscapeButton(cancel);
    connect(on, &QPushButton::clicked, this, [this, relay] {
        // A script may have switched it meanwhile: on only where it is still
        // off, and never once the window is closing.
        if (!isVisible() || m_relays->isOn(relay) || m_relays->isPending(relay))
            return;
        std::array<std::optional<bool>, 3> wanted;
        wanted[relay] = true;
        m_relays->set(wanted);
    });
    closeOnBoardChange(m_question, m_relays);
    m_question->open();
}

void TForm1::Kraj_programa()
{
    m_relays->exit();
}

// A port change turns every indicator white: the new port's lines are 0. A
// change the relays refuse (the computer is going to sleep) puts the
// selection back.
void TForm1::promeni_com1()
{
    m_relays->choosePort(1);
    render();
}

void TForm1::promeni_com21()
{
    m_relays->choosePort(2);
    render();
}

// The chooser of the device behind COM1 and COM2: a right-click on the port
// group, or the Menu key or Shift+F10 on a port button.
void TForm1::izbor_uredjaja(QPoint pos)
{
    // A keyboard's request may come twice (Shift+F10, and the system's own).
    if (m_deviceMenu && m_deviceMenu->isVisible())
        return;
    m_deviceMenu = openDeviceMenu(this, m_ui->GroupBox3->mapToGlobal(pos),
                                  [this](int com, const QString &device) { m_relays->chooseDevice(com, device); });
}

// A relay's rules: the Menu key or Shift+F10 on its indicator, or a
// right-click on its caption (a right press on the indicator switches it).
void TForm1::pravila_releja1(QPoint)
{
    openRules(0);
}

void TForm1::pravila_releja2(QPoint)
{
    openRules(1);
}

void TForm1::pravila_releja3(QPoint)
{
    openRules(2);
}

void TForm1::openRules(int relay)
{
    // A keyboard's request may come twice (Shift+F10, and the system's own).
    if (m_rulesDialog && m_rulesDialog->isVisible())
        return;
    m_rulesDialog = openRulesDialog(this, m_relays, relay);
}
