// SPDX-License-Identifier: MIT
#include "RulesDialog.h"

#include "RelayRules.h"
#include "Relays.h"
#include "TStatus.h"

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QGroupBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <functional>

namespace {

// Texts that take & for a mnemonic.
QString literal(QString text)
{
    return text.replace(QLatin1Char('&'), QLatin1String("&&"));
}

// One rule as the dialog shows it: its key, the control's name, what it
// showed at the start, and what it shows now.
struct Field
{
    QString key;
    QString label;
    QWidget *widget;
    std::function<QString()> value;
    QString shown;
};

// What a rule's control is for, told where the pointer rests on it and where
// a screen reader comes to it, with the rule's key as dravelsundctl config
// knows it.
void describe(QWidget *widget, const QString &what, const QString &key)
{
    const QString description = QStringLiteral("%1 (pravilo %2)").arg(what, key);
    widget->setAccessibleDescription(description);
    widget->setToolTip(description);
}

// A rule's one control, named for screen readers by its label.
Field field(const QString &key, const QString &label, QWidget *widget, const QString &what,
            std::function<QString()> value)
{
    widget->setAccessibleName(label);
    describe(widget, what, key);
    return {key, label, widget, value, value()};
}

QLineEdit *lineEdit(const QString &text)
{
    auto *edit = new QLineEdit(text);
    // A name of some 30 characters shows whole.
    edit->setMinimumWidth(edit->fontMetrics().averageCharWidth() * 32);
    return edit;
}

} // namespace

void closeOnBoardChange(QDialog *dialog, Relays *relays)
{
    QObject::connect(relays, &Relays::changed, dialog,
                     [dialog, relays, com = relays->com(), device = relays->device()] {
                         if (relays->com() != com || relays->device() != device)
                             dialog->reject();
                     });
}

QDialog *openRulesDialog(QWidget *parent, Relays *relays, int relay)
{
    const RelayRules &rules = relays->rules();
    const QString re = QStringLiteral("Re%1").arg(relay + 1);
    const auto key = [&re](const char *rule) { return re + QLatin1Char('.') + QLatin1String(rule); };
    auto *dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // They are the board's, on the COM in use.
    dialog->setWindowTitle(QStringLiteral("Pravila za %1 na COM%2").arg(re).arg(relays->com()));
    QList<Field> fields;

    auto *form = new QFormLayout;
    auto *name = lineEdit(ruleValue(rules, key("name")));
    form->addRow(QStringLiteral("&Ime:"), name);
    fields << field(key("name"), QStringLiteral("Ime"), name,
                    QStringLiteral("Do %1 znaka, prikazuje se uz %2").arg(RelayRules::longestName).arg(re),
                    [name] { return name->text(); });

    auto *longest = lineEdit(ruleValue(rules, key("longest")));
    longest->setPlaceholderText(QStringLiteral("bez ograničenja"));
    form->addRow(QStringLiteral("&Najduže uključen:"), longest);
    fields << field(key("longest"), QStringLiteral("Najduže uključen"), longest,
                    QStringLiteral("Trajanje (npr. 30s, 500ms, 1m) posle kog se relej sam isključuje; "
                                   "prazno: bez ograničenja"),
                    [longest] { return longest->text().trimmed(); });

    auto *confirm = new QCheckBox(QStringLiteral("&Pitaj pre uključenja"));
    confirm->setChecked(rules.confirm[relay]);
    form->addRow(QString(), confirm);
    fields << field(key("confirm"), QStringLiteral("Pitaj pre uključenja"), confirm,
                    QStringLiteral("Pritisak u prozoru koji bi ga uključio prvo pita; skripte i MQTT ne pitaju"),
                    [confirm] { return confirm->isChecked() ? QStringLiteral("yes") : QStringLiteral("no"); });

    // The interlock is the board's, whichever relay's rules are open.
    auto *interlock = new QGroupBox(QStringLiteral("Blokada (interlock): nikad uključeni zajedno"));
    interlock->setToolTip(QStringLiteral("Uključenje jednog releja blokade prvo isključuje ostale"));
    interlock->setAccessibleDescription(interlock->toolTip());
    auto *interlockLayout = new QVBoxLayout(interlock);
    // One under another, each name shortened to the name field's width: three
    // long names side by side would not fit a screen. The whole name is in
    // its accessible name.
    std::array<QCheckBox *, 3> members;
    for (int r = 0; r < 3; ++r) {
        members[r] = new QCheckBox;
        const QString shownName = members[r]->fontMetrics().elidedText(rules.name[r], Qt::ElideMiddle,
                                                                        name->minimumWidth());
        members[r]->setText(QStringLiteral("Re&%1").arg(r + 1)  // Alt+1 to Alt+3
                            + (shownName.isEmpty() ? QString() : literal(QStringLiteral(" („%1“)").arg(shownName))));
        members[r]->setChecked(rules.isInterlocked(r));
        members[r]->setAccessibleName(relayCalled(rules, r));
        describe(members[r], QStringLiteral("U blokadi"), QStringLiteral("interlock"));
        interlockLayout->addWidget(members[r]);
    }
    const auto interlocked = [members] {
        QStringList chosen;
        for (int r = 0; r < 3; ++r) {
            if (members[r]->isChecked())
                chosen << QStringLiteral("Re%1").arg(r + 1);
        }
        return chosen.join(QLatin1Char(','));
    };
    // A refusal of the interlock goes on at its first relay.
    fields << Field {QStringLiteral("interlock"), QStringLiteral("Blokada"), members[0], interlocked, interlocked()};

    auto *waitRow = new QFormLayout;
    auto *wait = lineEdit(ruleValue(rules, QStringLiteral("interlock.wait")));
    waitRow->addRow(QStringLiteral("Č&ekanje:"), wait);
    interlockLayout->addLayout(waitRow);
    fields << field(QStringLiteral("interlock.wait"), QStringLiteral("Čekanje"), wait,
                    QStringLiteral("Od isključenja jednog releja blokade do uključenja drugog, od 0ms do %1")
                        .arg(durationText(RelayRules::longestWait)),
                    [wait] { return wait->text().trimmed(); });

    // Why the rules were not saved: read out as it appears.
    auto *refusal = new TStatus;
    refusal->setObjectName(QStringLiteral("refusal"));
    refusal->setMinimumWidth(name->minimumWidth());

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    // Qt's own words are English without a translation, which the window has none of.
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("Sačuvaj"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Otkaži"));

    auto *layout = new QVBoxLayout(dialog);
    layout->addLayout(form);
    layout->addWidget(interlock);
    layout->addWidget(refusal);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // Enter saves, wherever the focus has been since: made the default once
    // it is the dialog's, else the last button Tab reached would stay it.
    buttons->button(QDialogButtonBox::Save)->setDefault(true);

    // Only what the user changed is asked for: a rule a script set meanwhile stays.
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, [dialog, relays, fields, refusal] {
        QList<std::pair<QString, QString>> changed;
        for (const Field &f : fields) {
            if (f.value() != f.shown)
                changed.append({f.key, f.value()});
        }
        const QString why = changed.isEmpty() ? QString() : relays->configure(changed);
        if (why.isEmpty()) {
            dialog->accept();
            return;
        }
        // The rule it names, by the name the user sees, is where to go on.
        QString said = why;
        for (const Field &f : fields) {
            if (!why.startsWith(f.key + QLatin1Char(':')))
                continue;
            said = f.label + why.mid(f.key.size());
            f.widget->setFocus(Qt::OtherFocusReason);
            if (auto *edit = qobject_cast<QLineEdit *>(f.widget))
                edit->selectAll();
        }
        // Said again as new, where the same refusal comes a second time.
        refusal->say({});
        refusal->say(QStringLiteral("Nije sačuvano. ") + said);
    });
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    name->setFocus();
    name->selectAll();
    closeOnBoardChange(dialog, relays);
    dialog->open();
    return dialog;
}
