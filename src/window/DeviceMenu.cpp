// SPDX-License-Identifier: MIT
#include "DeviceMenu.h"

#include "PortChoice.h"
#include "SerialPorts.h"

#include <QtGui/QActionGroup>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>

namespace {

// Menu texts take & for a mnemonic.
QString literal(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A long name (a by-id link, a description with a serial number) is
// shortened in the middle, which keeps the port's name at its start and the
// end of the serial number at its end, to a third of the screen: a submenu
// that wide fits beside its parent on one side or the other, wherever the
// chooser opens, and covers none of it. The whole name is the entry's tooltip.
void setName(const QMenu *menu, QAction *action, const QString &name, int width)
{
    const QString shown = QFontMetrics(action->font().resolve(menu->font())).elidedText(name, Qt::ElideMiddle, width);
    action->setText(literal(shown));
    if (shown != name)
        action->setToolTip(name);
}

QString entry(const SerialPortInfo &port)
{
    QString text = port.name;
    if (!port.description.isEmpty())
        text += QStringLiteral(": ") + port.description;
    if (port.device != port.name && !port.device.endsWith(QLatin1Char('/') + port.name))
        text += QStringLiteral(" (%1)").arg(port.device);
    if (port.console)
        text += QStringLiteral(" – sistemska konzola");
    return text;
}

// A name that cannot be used is refused as it is typed: the dialog says why,
// and it cannot be chosen. A pseudo-terminal can be (a set-up with ser2net,
// a test's), but the dialog says that no relay moves through it: the
// indicators would light all the same.
void askForDevice(QWidget *parent, int com, const QString &current,
                  const std::function<void(int, const QString &)> &chosen)
{
    auto *dialog = new QInputDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Drugi uređaj za COM%1").arg(com));
    // Qt's own words are English without a translation, which the window has none of.
    dialog->setOkButtonText(QStringLiteral("U redu"));
    dialog->setCancelButtonText(QStringLiteral("Otkaži"));
    const QString label = QStringLiteral("Uređaj za COM%1 (putanja ili ime):").arg(com);
    const auto check = [dialog, label](const QString &text) {
        QString why;
        const QString path = devicePath(text.trimmed(), &why);
        if (!path.isEmpty() && isPseudoTerminal(path))
            dialog->setLabelText(label + QStringLiteral("\n\nNapomena: to je pseudoterminal. On nema linije RTS i DTR "
                                                        "ni break,\npa se preko njega nijedan relej ne pomera, "
                                                        "iako indikatori pokazuju pritiske."));
        else if (path.isEmpty() && !text.trimmed().isEmpty())
            dialog->setLabelText(label + QStringLiteral("\n\nTo nije ime uređaja: %1.").arg(why));
        else
            dialog->setLabelText(label);
        if (auto *buttons = dialog->findChild<QDialogButtonBox *>())
            buttons->button(QDialogButtonBox::Ok)->setEnabled(!path.isEmpty());
    };
    QObject::connect(dialog, &QInputDialog::textValueChanged, dialog, check);
    dialog->setTextValue(current);
    check(current);
    QObject::connect(dialog, &QInputDialog::textValueSelected, parent, [com, chosen](const QString &text) {
        const QString path = devicePath(text.trimmed());
        if (!path.isEmpty())
            chosen(com, path);
    });
    dialog->open();
}

} // namespace

QMenu *openDeviceMenu(QWidget *parent, QPoint at, std::function<void(int com, const QString &device)> chosen,
                      const QList<SerialPortInfo> &present)
{
    auto *menu = new QMenu(parent);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setTitle(QStringLiteral("Izbor uređaja"));
    const QScreen *screen = QGuiApplication::screenAt(at);
    const int nameWidth = (screen ? screen : parent->screen())->availableGeometry().width() / 3;
    for (int com : {1, 2}) {
        QMenu *choices = menu->addMenu(QStringLiteral("COM%1").arg(com));
        choices->setToolTipsVisible(true);
        const QString current = chosenDevice(com);
        // The environment goes first: a choice made here would not count.
        const QString forced = environmentDevice(com);
        if (!forced.isEmpty()) {
            QAction *note = choices->addAction(QString());
            setName(choices, note, QStringLiteral("Važi DRAVELSUND_COM%1=%2").arg(QString::number(com), forced),
                    nameWidth);
            note->setEnabled(false);
            choices->addAction(QStringLiteral("Izbor je moguć kada se DRAVELSUND_COM%1 ukloni iz okruženja").arg(com))
                ->setEnabled(false);
            choices->addSeparator();
        }
        auto *group = new QActionGroup(choices);
        auto add = [&](const QString &name, const QString &device, bool usable = true) {
            QAction *action = choices->addAction(QString());
            setName(choices, action, name, nameWidth);
            action->setCheckable(true);
            action->setChecked(device == current);
            action->setEnabled(forced.isEmpty() && usable);
            group->addAction(action);
            // A screen reader's action on an entry leaves a menu open: every
            // choice closes it, as a click does.
            QObject::connect(action, &QAction::triggered, parent, [menu, com, device, chosen] {
                menu->close();
                chosen(com, device);
            });
        };
        bool listed = current.isEmpty();
        // The console is shown for what it is, and cannot be chosen.
        for (const SerialPortInfo &port : present) {
            add(entry(port), port.device, !port.console);
            listed = listed || port.device == current;
        }
        // A device that cannot be listed, or is not there now, stays in view.
        if (!listed)
            add(current, current);
        choices->addSeparator();
        add(QStringLiteral("Podrazumevano (%1)").arg(systemComDevice(com)), QString());
        QAction *other = choices->addAction(QStringLiteral("Drugi uređaj…"));
        other->setEnabled(forced.isEmpty());
        QObject::connect(other, &QAction::triggered, parent, [menu, parent, com, current, chosen] {
            menu->close();
            askForDevice(parent, com, current, chosen);
        });
    }
    menu->popup(at);
    return menu;
}
