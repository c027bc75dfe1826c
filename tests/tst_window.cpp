// SPDX-License-Identifier: MIT
// The window as the user meets it, on the offscreen platform, against the
// recorder of the serial-line operations.
#include "DeviceMenu.h"
#include "FakePortinc.h"
#ifndef Q_OS_WIN
#include "Pty.h"
#endif
#include "PortChoice.h"
#include "PortStatus.h"
#include "Prog01.h"
#include "Relays.h"
#include "SerialPorts.h"
#include "TRadioButton.h"
#include "TShape.h"
#include "TStatus.h"
#include "ui_Prog01.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <QtGui/QAccessible>
#include <QtGui/QScreen>
#include <QtGui/QTextDocument>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QInputDialog>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolTip>
#include <QtTest/QtTest>

Q_DECLARE_METATYPE(PortProblem)
Q_DECLARE_METATYPE(SerialPortInfo)

class WindowTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<TForm1> form;
    // Serves as the settings home for the whole run. The folder is deleted with the test object,
    // so choices kept by the chooser tests do not outlive it.
    QTemporaryDir config;

    // The chooser's entries for COMn as shown, "[x] " before the checked one,
    // "(off) " before one that cannot be chosen; one shortened to fit the
    // screen (chooser_longNames) by the whole name its tooltip holds.
    QMenu *chooser() { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }
    QMenu *choicesFor(int com, QMenu *in = nullptr)
    {
        for (QAction *a : (in ? in : chooser())->actions())
            if (a->menu() && a->text() == QString("COM%1").arg(com))
                return a->menu();
        return nullptr;
    }
    QStringList entries(int com)
    {
        QStringList shown;
        for (QAction *a : choicesFor(com)->actions()) {
            if (!a->isSeparator())
                shown << QString(a->isChecked() ? "[x] " : "") + (a->isEnabled() ? "" : "(off) ")
                             + (a->toolTip().size() > a->text().size() ? a->toolTip() : a->text());
        }
        return shown;
    }
    // A right-click as the window system delivers it, which asks for a context menu.
    void rightClick(QWidget *w, QPoint at)
    {
        QTest::mouseClick(form->windowHandle(), Qt::RightButton, {}, w->mapTo(form.get(), at));
    }
    QAction *entry(int com, const QString &text)
    {
        for (QAction *a : choicesFor(com)->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }

    // "Drugi uređaj…" for COMn, from the chooser: the dialog it opens.
    QInputDialog *askForDevice(int com)
    {
        // The point (60, 6) lies in the group's title strip. The buttons and labels inside start
        // at y = 16, so the click lands on the group itself.
        rightClick(ui().GroupBox3, QPoint(60, 6));
        // The menu appears only once the event loop has handled the click, so the wait keeps
        // events running. A timeout gives null, which the callers check with QVERIFY before they
        // touch the dialog.
        if (!QTest::qWaitFor([&] { return chooser() != nullptr; }))
            return nullptr;
        // The lines below find the dialog as the active modal widget, so trigger() has to return
        // while the dialog is still unanswered.
        entry(com, "Drugi uređaj…")->trigger();
        if (!QTest::qWaitFor([] { return qobject_cast<QInputDialog *>(QApplication::activeModalWidget()) != nullptr; }))
            return nullptr;
        auto *dialog = qobject_cast<QInputDialog *>(QApplication::activeModalWidget());
        // The title names the port, so a dialog opened for the other COM counts as a failure here
        // and not later, when a choice would turn up under the wrong port.
        if (dialog && dialog->windowTitle() != QString("Drugi uređaj za COM%1").arg(com))
            return nullptr;
        return dialog;
    }

    Ui::TForm1 &ui() { return form->ui(); }
    QWidget *control(const QString &name) { return form->findChild<QWidget *>(name); }
    QList<TColor> fills()
    {
        return {ui().Shape1->brushColor(), ui().Shape2->brushColor(), ui().Shape3->brushColor()};
    }
    TShape *shape(int relay) { return std::array {ui().Shape1, ui().Shape2, ui().Shape3}[relay]; }

    // The board's rules as KEY=VALUE texts, set as a script sets them.
    static QList<std::pair<QString, QString>> settings(const QStringList &given)
    {
        QList<std::pair<QString, QString>> list;
        for (const QString &setting : given)
            list.append({setting.section('=', 0, 0), setting.section('=', 1)});
        return list;
    }
    QString configure(const QStringList &given) { return form->relays().configure(settings(given)); }

    // A dialog's own window active. (A dialog counts as active already
    // while the window it belongs to is.)
    static void activate(QWidget *dialog)
    {
        dialog->activateWindow();
        QTRY_COMPARE(QGuiApplication::focusWindow(), dialog->windowHandle());
    }
    void focus(QWidget *w)
    {
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        while (QApplication::focusWidget() != w)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }

    // The question before a relay goes on, and every one open.
    QList<QMessageBox *> questions()
    {
        QList<QMessageBox *> open;
        for (QMessageBox *box : form->findChildren<QMessageBox *>())
            if (box->isVisible())
                open << box;
        return open;
    }
    static QPushButton *button(QMessageBox *box, const QString &text)
    {
        for (QAbstractButton *b : box->buttons())
            if (b->text() == text)
                return qobject_cast<QPushButton *>(b);
        return nullptr;
    }

    // The rules dialogs open, and the one of them.
    QList<QDialog *> rulesDialogs()
    {
        QList<QDialog *> open;
        for (QDialog *dialog : form->findChildren<QDialog *>())
            if (dialog->isVisible() && dialog->windowTitle().startsWith("Pravila za "))
                open << dialog;
        return open;
    }
    QDialog *rulesDialog() { return rulesDialogs().value(0); }
    // A control of the rules dialog by its accessible name.
    template<typename Control>
    static Control *named(QDialog *dialog, const QString &name)
    {
        for (Control *c : dialog->findChildren<Control *>())
            if (QAccessible::queryAccessibleInterface(c)->text(QAccessible::Name) == name)
                return c;
        return nullptr;
    }
    static QCheckBox *member(QDialog *dialog, int relay)
    {
        for (QCheckBox *c : dialog->findChildren<QCheckBox *>())
            if (c->text().startsWith(QString("Re&%1").arg(relay + 1)))
                return c;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(config.isValid());
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    }
    // The rules are kept beyond the tests: in the registry on Windows.
    void cleanupTestCase()
    {
        QString place;
        if (const std::unique_ptr<QSettings> settings = userSettings(&place)) {
            settings->remove("boards");
            settings->sync();
        }
    }

    void init()
    {
        FakePort::reset();
        form = std::make_unique<TForm1>();
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
        QTRY_COMPARE(FakePort::calls().size(), 4);  // the start sequence, after the first frame
        FakePort::calls().clear();
    }
    void cleanup()
    {
        FakePort::onCall = nullptr;
        // The board's rules go back to none: they are kept beyond the window.
        if (form)
            form->relays().configure(ruleSettings(RelayRules()));
        form.reset();
    }

    void controls_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");  // a label's size is its text's
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<bool>("heavy");
        QTest::addColumn<QColor>("textColour");

        // The colour called none is an invalid QColor. It fills the column for controls that are
        // not labels, whose text colour is not compared.
        const QColor navy = toQColor(clNavy), green = toQColor(clGreen), none;
        // The control's name becomes both the row's tag and its first column. Returning the
        // QTestData lets each line go on streaming the other eight columns, which must come in the
        // order declared above.
        auto row = [](const char *name) -> QTestData & { return QTest::newRow(name) << QString(name); };
        row("Label1") << "QLabel" << "Form1" << QRect(32, 8, 0, 0) << "DRAVELSUND INTERFJS NA" << "Arial Black" << 16 << true << navy;
        row("Label2") << "QLabel" << "Form1" << QRect(72, 32, 0, 0) << "SERIJSKOM PORTU" << "Arial Black" << 16 << true << navy;
        // An empty family tells controls() to stop before the font checks, so the 0 and false
        // behind it are only there to fill their columns.
        row("Shape1") << "TShape" << "Form1" << QRect(232, 72, 89, 113) << "" << "" << 0 << false << none;
        row("Shape2") << "TShape" << "Form1" << QRect(120, 72, 89, 113) << "" << "" << 0 << false << none;
        row("Shape3") << "TShape" << "Form1" << QRect(16, 72, 89, 113) << "" << "" << 0 << false << none;
        row("Label3") << "QLabel" << "Form1" << QRect(264, 192, 0, 0) << "Re1" << "Arial Black" << 13 << true << navy;
        row("Label4") << "QLabel" << "Form1" << QRect(152, 192, 0, 0) << "Re2" << "Arial Black" << 13 << true << navy;
        row("Label5") << "QLabel" << "Form1" << QRect(48, 192, 0, 0) << "Re3" << "Arial Black" << 13 << true << navy;
        row("GroupBox3") << "QGroupBox" << "Form1" << QRect(16, 216, 89, 65) << "Izaberi COM" << "MS Sans Serif" << 11 << true << none;
        row("Label9") << "QLabel" << "GroupBox3" << QRect(32, 16, 0, 0) << "COM1" << "Arial Black" << 12 << true << green;
        row("Label10") << "QLabel" << "GroupBox3" << QRect(32, 40, 0, 0) << "COM2" << "Arial Black" << 12 << true << green;
        row("RadioButton1") << "TRadioButton" << "GroupBox3" << QRect(8, 16, 17, 17) << "RadioButton1" << "MS Sans Serif" << 11 << true << none;
        row("RadioButton2") << "TRadioButton" << "GroupBox3" << QRect(8, 40, 17, 17) << "RadioButton2" << "MS Sans Serif" << 11 << true << none;
    }
    void controls()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QFETCH(QString, family);
        QFETCH(int, pixelSize);
        QFETCH(bool, heavy);
        QFETCH(QColor, textColour);

        QWidget *w = control(name);
        QVERIFY(w);
        // This is the exact class and not a base: a plain QRadioButton in place of TRadioButton
        // would fail, although it could be cast to the same base types.
        QCOMPARE(w->metaObject()->className(), kind);
        QCOMPARE(w->parentWidget()->objectName(), parent);
        // Positions are relative to the parent. Label9 at (32, 16) inside GroupBox3, which is
        // itself at (16, 216), appears at (48, 232) in the form.
        QCOMPARE(w->pos(), geometry.topLeft());
        if (auto *label = qobject_cast<QLabel *>(w)) {
            QCOMPARE(label->text(), caption);
            // The size of a label depends on the font found on the machine, so it is compared with
            // the label's own size hint. The 0 by 0 in the table is not used.
            QCOMPARE(w->size(), w->sizeHint());
            QCOMPARE(label->palette().color(QPalette::WindowText), textColour);
        } else {
            QCOMPARE(w->size(), geometry.size());
        }
        if (auto *box = qobject_cast<QGroupBox *>(w))
            QCOMPARE(box->title(), caption);
        if (auto *button = qobject_cast<QAbstractButton *>(w))
            QCOMPARE(button->text(), caption);
        if (family.isEmpty())
            return;

        // These lines check the font that was asked for, which is the same on every machine. The
        // font really used is looked up through QFontInfo below and may be a substitute.
        QCOMPARE(w->font().family(), family);
        QCOMPARE(w->font().pixelSize(), pixelSize);
        // Heavy means bold or anything above it, so both a bold face and a black one pass.
        QCOMPARE(w->font().weight() >= QFont::Bold, heavy);
        // What is drawn: the font itself or one of its close substitutes.
        const QString used = QFontInfo(w->font()).family();
        const QStringList acceptable{family, "Microsoft Sans Serif", "Liberation Sans", "Arial", "DejaVu Sans"};
        QVERIFY2(acceptable.contains(used), qPrintable(used));
        // Whatever family was substituted, the text must come out at the requested pixel size,
        // since the layout has fixed positions.
        QCOMPARE(QFontInfo(w->font()).pixelSize(), pixelSize);
    }

    void window()
    {
        QCOMPARE(form->objectName(), QStringLiteral("Form1"));
        QCOMPARE(form->windowTitle(), QStringLiteral("Dravelsund interfejs"));
        // The 347 by 319 includes the window's frame. With a frame the inside is smaller, which is
        // why status_fits_data() works with a height of 319 - 30.
        QCOMPARE(form->frameGeometry().size(), QSize(347, 319));
        const QRect screen = form->screen()->availableGeometry();
        // One pixel of slack is allowed because the centre of an odd or even length is rounded to
        // a whole pixel; 347 is odd while a screen's width is usually even.
        QVERIFY(qAbs(form->frameGeometry().center().x() - screen.center().x()) <= 1);
        QVERIFY(qAbs(form->frameGeometry().center().y() - screen.center().y()) <= 1);
        // The window's background has to be the same colour as the button face, whatever colour
        // the palette gives that.
        QCOMPARE(form->palette().color(QPalette::Window), form->palette().color(QPalette::Button));
        QVERIFY(form->windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(form->windowFlags() & Qt::WindowMinimizeButtonHint);
        // A missing icon would give an empty pixmap, and QIcon does not enlarge a smaller image,
        // so this shows that the icon has a picture of at least 32 px.
        QCOMPARE(form->windowIcon().pixmap(32, 32).size(), QSize(32, 32));
        // The form's 13 controls, and the status, hidden while the port is open.
        QCOMPARE(form->findChildren<QWidget *>().size(), 14);
        QVERIFY(ui().Label6->isHidden());
    }

    void indicatorPixels_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<TColor>("colour");
        QTest::newRow("Shape1") << "Shape1" << clRed;
        QTest::newRow("Shape2") << "Shape2" << clLime;
        QTest::newRow("Shape3") << "Shape3" << clYellow;
    }
    void indicatorPixels()
    {
        QFETCH(QString, name);
        QFETCH(TColor, colour);
        auto *shape = qobject_cast<TShape *>(control(name));
        const QRect r = shape->geometry();
        // Grabs the form anew at each call. The first three points must be outline and the last
        // three fill, which pins the outline at 3 px. For Shape1, with corners (232, 72) and (320,
        // 184), (234, 74) and (318, 182) are outline, while (235, 75) and (317, 181) are fill.
        auto pixels = [&] {
            const QImage image = form->grab().toImage();
            return QList<QColor>{image.pixelColor(r.topLeft()), image.pixelColor(r.topLeft() + QPoint(2, 2)),
                                 image.pixelColor(r.bottomRight() - QPoint(2, 2)),
                                 image.pixelColor(r.topLeft() + QPoint(3, 3)), image.pixelColor(r.center()),
                                 image.pixelColor(r.bottomRight() - QPoint(3, 3))};
        };
        const QColor outline = toQColor(colour), white = toQColor(clWhite);
        // An indicator that is off keeps its coloured outline round a white fill, so the two
        // states differ only in the inner points.
        QCOMPARE(pixels(), QList<QColor>({outline, outline, outline, white, white, white}));
        // Only the press is sent, without a release, so this also shows that the switch happens on
        // the press.
        QTest::mousePress(shape, Qt::LeftButton);
        QCOMPARE(pixels(), QList<QColor>({outline, outline, outline, outline, outline, outline}));
        // A different button switches the indicator back, so the state belongs to the indicator
        // and not to the button that set it.
        QTest::mousePress(shape, Qt::RightButton);
        QCOMPARE(pixels(), QList<QColor>({outline, outline, outline, white, white, white}));
    }

    void press_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<Qt::MouseButton>("button");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("left on Re1") << "Shape1" << Qt::LeftButton << QStringList{"RTS(1)"};
        QTest::newRow("right on Re2") << "Shape2" << Qt::RightButton << QStringList{"TXD(1)"};
        QTest::newRow("middle on Re3") << "Shape3" << Qt::MiddleButton << QStringList{"DTR(1)"};
        // Left, right and middle switch an indicator, but the extra buttons of a mouse do not. The
        // empty list means that no call at all may be recorded.
        QTest::newRow("back button on Re1") << "Shape1" << Qt::BackButton << QStringList{};
        QTest::newRow("heading") << "Label1" << Qt::LeftButton << QStringList{};
        QTest::newRow("caption Re1") << "Label3" << Qt::LeftButton << QStringList{};
        QTest::newRow("label COM2") << "Label10" << Qt::LeftButton << QStringList{};
        QTest::newRow("label COM1") << "Label9" << Qt::LeftButton << QStringList{};
        QTest::newRow("window background") << "Form1" << Qt::LeftButton << QStringList{};
    }
    void press()
    {
        QFETCH(QString, target);
        QFETCH(Qt::MouseButton, button);
        QFETCH(QStringList, calls);
        QWidget *w = target == "Form1" ? form.get() : control(target);
        // For the bare window the point (200, 300) is below everything visible: the port group
        // ends at y = 216 + 65 = 281. For the others (5, 5) is inside the control. The click
        // includes the release, which must add no second call.
        QTest::mouseClick(w, button, {}, target == "Form1" ? QPoint(200, 300) : QPoint(5, 5));
        QCOMPARE(FakePort::calls(), calls);
        // Matters for the row with the label COM2: a click on the text beside a port button must
        // not select that port.
        QCOMPARE(ui().RadioButton1->isChecked(), true);
    }

    // Through the window, as a window system delivers it: press, release,
    // double-click (in place of the second press), release.
    void doubleClick_togglesTwice()
    {
        // The click is sent to the form's window, so the point has to be in the form's
        // coordinates; geometry() gives just that, as the shape is a direct child of the form.
        const QPoint at = ui().Shape2->geometry().center();
        QTest::mouseDClick(form->windowHandle(), Qt::LeftButton, {}, at);
        // The second press arrives as a double-click event. If the indicator ignored that event,
        // only TXD(1) would be recorded and it would stay lit.
        QCOMPARE(FakePort::calls(), QStringList({"TXD(1)", "TXD(0)"}));
        QCOMPARE(ui().Shape2->brushColor(), clWhite);
    }

    void radio()
    {
        QTest::mouseClick(ui().RadioButton1, Qt::LeftButton);
        QCOMPARE(FakePort::calls(), QStringList());  // already selected

        QTest::mousePress(ui().Shape1, Qt::LeftButton);
        QTest::mousePress(ui().Shape3, Qt::LeftButton);
        FakePort::calls().clear();

        QTest::mouseClick(ui().RadioButton2, Qt::LeftButton);
        QTest::mouseClick(ui().RadioButton2, Qt::LeftButton);
        QTest::mouseClick(ui().RadioButton1, Qt::LeftButton);
        QCOMPARE(FakePort::calls(),
                 QStringList({"TXD(0)", "DTR(0)", "RTS(0)", "OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)",
                              "OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
        // The old port's lines went to 0 before it was let go, and the new
        // port's are 0: no indicator shows a relay on.
        QCOMPARE(fills(), QList<TColor>({clWhite, clWhite, clWhite}));
    }

    void radio_keyboard()
    {
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(QApplication::focusWidget(), ui().RadioButton1);

        // An arrow key moves the focus and the selection together, so it is a port change just
        // like a click, with the same four calls in the same order.
        QTest::keyClick(ui().RadioButton1, Qt::Key_Down);
        QVERIFY(ui().RadioButton2->isChecked());
        QCOMPARE(QApplication::focusWidget(), ui().RadioButton2);
        QTest::keyClick(ui().RadioButton2, Qt::Key_Space);  // selected already
        QTest::keyClick(ui().RadioButton2, Qt::Key_Up);
        QVERIFY(ui().RadioButton1->isChecked());
        QCOMPARE(FakePort::calls(),
                 QStringList({"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)",
                              "OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
    }

    // Tab goes left to right through the indicators, then to the selected
    // port button, the group's only tab stop.
    void tabOrder()
    {
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Each Tab goes to whatever has the focus at that moment. Four steps make the full round,
        // so the last name must be the starting button again.
        auto tabThrough = [] {
            QStringList names;
            for (int i = 0; i < 4; ++i) {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                names << QApplication::focusWidget()->objectName();
            }
            return names;
        };
        QCOMPARE(QApplication::focusWidget(), ui().RadioButton1);
        QCOMPARE(tabThrough(), QStringList({"Shape3", "Shape2", "Shape1", "RadioButton1"}));
        // Moving the selection moves the group's tab stop as well: the same round now ends on
        // RadioButton2.
        QTest::keyClick(ui().RadioButton1, Qt::Key_Down);
        QCOMPARE(tabThrough(), QStringList({"Shape3", "Shape2", "Shape1", "RadioButton2"}));
        // Only the arrow key caused port calls. Walking over the indicators with Tab switches
        // nothing.
        QCOMPARE(FakePort::calls(), QStringList({"OPENCOM(COM2:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
    }

    // Space on a focused indicator takes the mouse's road; a held key does
    // not chatter, and a mouse press switches without taking the focus.
    void keyboard_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<TColor>("onColour");
        QTest::addColumn<QString>("line");
        QTest::newRow("Re1") << "Shape1" << clRed << "RTS";
        QTest::newRow("Re2") << "Shape2" << clLime << "TXD";
        QTest::newRow("Re3") << "Shape3" << clYellow << "DTR";
    }
    void keyboard()
    {
        QFETCH(QString, target);
        QFETCH(TColor, onColour);
        QFETCH(QString, line);
        auto *shape = qobject_cast<TShape *>(control(target));
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // The walk starts at the selected port button and follows the order checked in tabOrder():
        // one Tab reaches Shape3, two Shape2 and three Shape1.
        while (QApplication::focusWidget() != shape)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);

        QTest::keyClick(shape, Qt::Key_Space);
        QCOMPARE(shape->brushColor(), onColour);
        QTest::keyClick(shape, Qt::Key_Space);
        // The last argument marks the event as an auto-repeat, which keyClick() cannot produce, so
        // it is built and sent by hand.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
        QApplication::sendEvent(shape, &repeat);
        // Return must not switch. The sequence is Space on, Space off, repeat ignored, Return
        // ignored, Space on, which gives exactly the three calls expected below.
        QTest::keyClick(shape, Qt::Key_Return);
        QTest::keyClick(shape, Qt::Key_Space);
        QCOMPARE(shape->brushColor(), onColour);
        QCOMPARE(FakePort::calls(), QStringList({line + "(1)", line + "(0)", line + "(1)"}));

        FakePort::calls().clear();
        // Picks an indicator other than the one with the focus, so a click that took the focus
        // would be noticed.
        TShape *other = shape == ui().Shape1 ? ui().Shape2 : ui().Shape1;
        QTest::mouseClick(other, Qt::LeftButton);
        QCOMPARE(QApplication::focusWidget(), shape);
        QCOMPARE(FakePort::calls().size(), 1);
    }

    // A focused indicator shows the style's focus mark inside its fill, only
    // while it has the keyboard focus; at start none shows one.
    void focusMark()
    {
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        // Shrinks the indicator's rectangle by the outline's width and one pixel more on each
        // side, so the coloured outline is not counted as part of the mark.
        const QRect mark = ui().Shape3->geometry().adjusted(TShape::penWidth + 1, TShape::penWidth + 1,
                                                            -TShape::penWidth - 1, -TShape::penWidth - 1);
        auto markedPixels = [&] {
            const QImage image = form->grab().toImage();
            int marked = 0;
            // All indicators are off here, so each pixel inside that is not white belongs to the
            // mark. The comparison adds 1 or 0 to the count.
            for (int y = mark.top(); y <= mark.bottom(); ++y)
                for (int x = mark.left(); x <= mark.right(); ++x)
                    marked += image.pixelColor(x, y) != toQColor(clWhite);
            return marked;
        };
        QCOMPARE(markedPixels(), 0);
        QTest::keyClick(ui().RadioButton1, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), ui().Shape3);
        // A lower bound and not an exact count, because the style decides how the mark is drawn.
        QVERIFY(markedPixels() > 100);
        QTest::keyClick(ui().Shape3, Qt::Key_Tab);
        QCOMPARE(markedPixels(), 0);
    }

    // What a screen reader gets: each indicator a check box named by its
    // caption, checked while it shows a colour, with a toggle action that
    // switches it as a mouse press does; the port buttons by their labels.
    // (The state-change events need a live AT-SPI bus: tests/atspi_test.py.)
    void accessibility_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("description");
        QTest::addColumn<TColor>("onColour");
        QTest::addColumn<QString>("line");
        QTest::newRow("Re1") << "Shape1" << "Re1" << "Relej 1 na liniji RTS" << clRed << "RTS";
        QTest::newRow("Re2") << "Shape2" << "Re2" << "Relej 2 na liniji TXD (break)" << clLime << "TXD";
        QTest::newRow("Re3") << "Shape3" << "Re3" << "Relej 3 na liniji DTR" << clYellow << "DTR";
    }
    void accessibility()
    {
        QFETCH(QString, target);
        QFETCH(QString, name);
        QFETCH(QString, description);
        QFETCH(TColor, onColour);
        QFETCH(QString, line);
        auto *shape = qobject_cast<TShape *>(control(target));
        // The interface is owned by Qt's accessibility cache and must not be deleted. It is used
        // again after each switch below, so its state has to be read live from the indicator.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(shape);
        QVERIFY(a);
        QCOMPARE(a->role(), QAccessible::CheckBox);
        QCOMPARE(a->text(QAccessible::Name), name);
        QCOMPARE(a->text(QAccessible::Description), description);
        QVERIFY(a->state().checkable && a->state().focusable);
        QVERIFY(!a->state().checked);

        QTest::mousePress(shape, Qt::LeftButton);
        QVERIFY(a->state().checked);

        QAccessibleActionInterface *actions = a->actionInterface();
        QVERIFY(actions);
        // value(0) gives an empty string when the list is empty, so a missing action fails the
        // comparison and does not crash.
        QCOMPARE(actions->actionNames().value(0), QAccessibleActionInterface::toggleAction());
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(!a->state().checked);
        QCOMPARE(shape->brushColor(), clWhite);
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QCOMPARE(shape->brushColor(), onColour);
        QCOMPARE(FakePort::calls(), QStringList({line + "(1)", line + "(0)", line + "(1)"}));
    }

    void accessibility_portButtons()
    {
        QAccessibleInterface *group = QAccessible::queryAccessibleInterface(ui().GroupBox3);
        QCOMPARE(group->text(QAccessible::Name), QStringLiteral("Izaberi COM"));
        QStringList names;
        for (QWidget *button : QList<QWidget *>{ui().RadioButton1, ui().RadioButton2}) {
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(button);
            QCOMPARE(a->role(), QAccessible::RadioButton);
            // The names must come from the labels COM1 and COM2 beside the buttons. The buttons'
            // own texts are "RadioButton1" and "RadioButton2", which would tell a listener
            // nothing.
            names << a->text(QAccessible::Name) + (a->state().checked ? " checked" : "");
        }
        QCOMPARE(names, QStringList({"COM1 checked", "COM2"}));
    }

    // Each indicator tells of its relay, where the pointer rests on it and to
    // a screen reader: the name (the caption stays Re1...), the longest
    // on-time, the interlock with its wait, a confirmation. A name is shown
    // as given, markup and all: the tooltip is plain text.
    void indicatorRules_data()
    {
        QTest::addColumn<QStringList>("rules");
        QTest::addColumn<int>("relay");
        QTest::addColumn<QStringList>("tip");  // its lines
        QTest::addColumn<QString>("description");
        QTest::newRow("no rules") << QStringList() << 0 << QStringList{"Relej 1 na liniji RTS"}
                                  << "Relej 1 na liniji RTS";
        QTest::newRow("a name") << QStringList{"Re2.name=Pumpa"} << 1
                                << QStringList{"Relej 2 na liniji TXD (break)", "„Pumpa“"}
                                << "Pumpa. Relej 2 na liniji TXD (break)";
        QTest::newRow("a name with markup") << QStringList{"Re3.name=<b>Motor</b> & <i>co"} << 2
                                            << QStringList{"Relej 3 na liniji DTR", "„<b>Motor</b> & <i>co“"}
                                            << "<b>Motor</b> & <i>co. Relej 3 na liniji DTR";
        QTest::newRow("another relay's name") << QStringList{"Re2.name=Pumpa"} << 0
                                              << QStringList{"Relej 1 na liniji RTS"} << "Relej 1 na liniji RTS";
        QTest::newRow("the longest on-time")
            << QStringList{"Re1.longest=90s"} << 0
            << QStringList{"Relej 1 na liniji RTS", "Najduže uključen 90s, pa se sam isključuje"}
            << "Relej 1 na liniji RTS. Najduže uključen 90s, pa se sam isključuje";
        const QStringList garage{"Re1.name=Garage up", "Re3.name=Garage down", "Re1.longest=30s", "Re3.longest=30s",
                                 "interlock=Re1,Re3", "interlock.wait=500ms"};
        QTest::newRow("the interlock with its wait")
            << garage << 0
            << QStringList{"Relej 1 na liniji RTS", "„Garage up“", "Najduže uključen 30s, pa se sam isključuje",
                           "U blokadi (interlock) sa Re3 („Garage down“), čekanje 500ms"}
            << "Garage up. Relej 1 na liniji RTS. Najduže uključen 30s, pa se sam isključuje. "
               "U blokadi (interlock) sa Re3 („Garage down“), čekanje 500ms";
        QTest::newRow("outside the interlock") << garage << 1 << QStringList{"Relej 2 na liniji TXD (break)"}
                                               << "Relej 2 na liniji TXD (break)";
        QTest::newRow("an interlock of three, no wait")
            << QStringList{"interlock=Re3,Re2,Re1", "Re1.name=A"} << 1
            << QStringList{"Relej 2 na liniji TXD (break)", "U blokadi (interlock) sa Re1 („A“) i Re3"}
            << "Relej 2 na liniji TXD (break). U blokadi (interlock) sa Re1 („A“) i Re3";
        QTest::newRow("a confirmation") << QStringList{"Re3.confirm=yes"} << 2
                                        << QStringList{"Relej 3 na liniji DTR", "Pita pre uključenja"}
                                        << "Relej 3 na liniji DTR. Pita pre uključenja";
    }
    void indicatorRules()
    {
        QFETCH(QStringList, rules);
        QFETCH(int, relay);
        QFETCH(QStringList, tip);
        QFETCH(QString, description);
        QCOMPARE(configure(rules), QString());
        TShape *indicator = shape(relay);
        const QString toolTip = indicator->toolTip();
        QCOMPARE(toolTip.split('\n'), tip);
        QVERIFY(!Qt::mightBeRichText(toolTip));
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(indicator);
        QCOMPARE(a->text(QAccessible::Description), description);
        QCOMPARE(a->text(QAccessible::Name), QString("Re%1").arg(relay + 1));

        // As the pointer resting on it asks for it.
        QToolTip::hideText();
        QTRY_VERIFY(!QToolTip::isVisible());
        QHelpEvent help(QEvent::ToolTip, indicator->rect().center(), indicator->mapToGlobal(indicator->rect().center()));
        QApplication::sendEvent(indicator, &help);
        QTRY_COMPARE(QToolTip::text(), toolTip);
        QToolTip::hideText();
        QCOMPARE(FakePort::calls(), QStringList());

        // Back to none, shown at once.
        QCOMPARE(form->relays().configure(ruleSettings(RelayRules())), QString());
        QCOMPARE(indicator->toolTip(), tip.first());
        QCOMPARE(a->text(QAccessible::Description), tip.first());
    }

    // A relay waiting for the interlock's wait says so, while it waits: a
    // press now would cancel it. Cancelled by a press, or by the end of the
    // hold that asked for it, it says so no more.
    void indicatorRules_pending()
    {
        QCOMPARE(configure({"interlock=Re1,Re3", "interlock.wait=10s"}), QString());
        const QString waiting = "Uključuje se kada prođe čekanje blokade";
        const auto lines = [this] { return ui().Shape1->toolTip().split('\n'); };
        const auto description = [this] {
            return QAccessible::queryAccessibleInterface(ui().Shape1)->text(QAccessible::Description);
        };
        QTest::mousePress(ui().Shape3, Qt::LeftButton);
        QTest::mousePress(ui().Shape1, Qt::LeftButton);  // Re3 off, Re1 waits
        QCOMPARE(FakePort::calls(), QStringList({"DTR(1)", "DTR(0)"}));
        QVERIFY(form->relays().isPending(0));
        QCOMPARE(lines().last(), waiting);
        QVERIFY(description().endsWith(". " + waiting));
        QVERIFY(!ui().Shape3->toolTip().contains(waiting));

        QTest::mousePress(ui().Shape1, Qt::LeftButton);  // cancelled
        QVERIFY(!form->relays().isPending(0));
        QVERIFY(!lines().contains(waiting));

        form->relays().hold({true, false, false}, "a-holder");
        QCOMPARE(lines().last(), waiting);
        form->relays().release("a-holder");
        QVERIFY(!form->relays().isPending(0));
        QVERIFY(!lines().contains(waiting));
        QVERIFY(!description().contains(waiting));
        // Re1 never went on: the press that cancelled it wrote its off again.
        QCOMPARE(FakePort::calls(), QStringList({"DTR(1)", "DTR(0)", "RTS(0)"}));
    }

    // With Re1.confirm=yes, every press that would switch Re1 on (any button,
    // Space, a screen reader's toggle) asks first, in one question naming
    // it, Otkaži the default and Escape; only Uključi switches it on, and
    // only where it is still off then. A press while the question is open is
    // no answer to it and opens no other. A press that switches it off asks
    // nothing.
    void confirmation_data()
    {
        QTest::addColumn<QString>("press");
        QTest::addColumn<QString>("meanwhile");  // while the question is open
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("a left press, Uključi") << "left" << "" << "Uključi" << QStringList{"RTS(1)"};
        QTest::newRow("a right press, Otkaži") << "right" << "" << "Otkaži" << QStringList{};
        QTest::newRow("a middle press, Escape") << "middle" << "" << "Escape" << QStringList{};
        QTest::newRow("Space, Enter takes the default") << "Space" << "" << "Enter" << QStringList{};
        QTest::newRow("the toggle action, Tab to Uključi, Enter") << "toggle" << "" << "Tab Enter" << QStringList{"RTS(1)"};
        QTest::newRow("a double-click, Uključi") << "double-click" << "" << "Uključi" << QStringList{"RTS(1)"};
        QTest::newRow("a second press, the toggle action, Uključi")
            << "left" << "toggle" << "Uključi" << QStringList{"RTS(1)"};
        QTest::newRow("a second press, a mouse press, Otkaži") << "left" << "left" << "Otkaži" << QStringList{};
        QTest::newRow("on by a script meanwhile, Uključi") << "left" << "script on" << "Uključi" << QStringList{"RTS(1)"};
        QTest::newRow("on and off by a script meanwhile, Uključi")
            << "left" << "script on, off" << "Uključi" << QStringList{"RTS(1)", "RTS(0)", "RTS(1)"};
    }
    void confirmation()
    {
        QFETCH(QString, press);
        QFETCH(QString, meanwhile);
        QFETCH(QString, answer);
        QFETCH(QStringList, calls);
        QCOMPARE(configure({"Re1.name=Garage up", "Re1.confirm=yes"}), QString());
        const auto pressRe1 = [this](const QString &how) {
            if (how == "left" || how == "right" || how == "middle")
                QTest::mousePress(ui().Shape1, how == "left" ? Qt::LeftButton : how == "right" ? Qt::RightButton
                                                                                              : Qt::MiddleButton);
            else if (how == "Space")
                QTest::keyClick(ui().Shape1, Qt::Key_Space);
            else if (how == "toggle")
                QAccessible::queryAccessibleInterface(ui().Shape1)->actionInterface()->doAction(
                    QAccessibleActionInterface::toggleAction());
            else if (how == "double-click")  // through the window, as the window system delivers it
                QTest::mouseDClick(form->windowHandle(), Qt::LeftButton, {}, ui().Shape1->geometry().center());
        };
        if (press == "Space")
            focus(ui().Shape1);
        pressRe1(press);
        QCOMPARE(questions().size(), 1);
        QPointer<QMessageBox> question = questions().first();
        QCOMPARE(question->text(), "Uključiti Re1 („Garage up“)?");
        QCOMPARE(question->textFormat(), Qt::PlainText);
        QCOMPARE(question->windowTitle(), "Uključenje releja Re1");
        QVERIFY(button(question, "Uključi"));
        QCOMPARE(question->defaultButton(), button(question, "Otkaži"));
        QCOMPARE(question->escapeButton(), button(question, "Otkaži"));
        QCOMPARE(FakePort::calls(), QStringList());
        QCOMPARE(ui().Shape1->brushColor(), clWhite);

        if (meanwhile == "toggle" || meanwhile == "left")
            pressRe1(meanwhile);
        else if (meanwhile.startsWith("script on"))
            form->relays().set({true, std::nullopt, std::nullopt});
        if (meanwhile == "script on, off")
            form->relays().set({false, std::nullopt, std::nullopt});
        QCOMPARE(questions(), QList<QMessageBox *>{question});

        if (answer == "Uključi" || answer == "Otkaži") {
            QTest::mouseClick(button(question, answer), Qt::LeftButton);
        } else {
            activate(question);
            if (answer == "Tab Enter") {
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), button(question, "Uključi"));
            }
            QTest::keyClick(QApplication::focusWidget(), answer == "Escape" ? Qt::Key_Escape : Qt::Key_Return);
        }
        QTRY_VERIFY(!question);
        QCOMPARE(FakePort::calls(), calls);
        QCOMPARE(ui().Shape1->brushColor(), calls.isEmpty() ? clWhite : clRed);

        // Off it goes with no question.
        FakePort::calls().clear();
        if (!calls.isEmpty()) {
            pressRe1(press == "double-click" ? "left" : press);
            QCOMPARE(questions(), QList<QMessageBox *>());
            QCOMPARE(FakePort::calls(), QStringList{"RTS(0)"});
        }
    }

    // A relay that asks first asks no script: a request is deliberate.
    void confirmation_notForScripts()
    {
        QCOMPARE(configure({"Re1.confirm=yes", "Re2.confirm=yes"}), QString());
        form->relays().set({true, std::nullopt, std::nullopt});
        form->relays().pulse(1, 60000);
        QCOMPARE(questions(), QList<QMessageBox *>());
        QCOMPARE(FakePort::calls(), QStringList({"RTS(1)", "TXD(1)"}));
    }

    // The window closing while the question is open leaves the lines at 0,
    // as it always does: Uključi then switches nothing.
    void confirmation_exit()
    {
        QCOMPARE(configure({"Re1.confirm=yes"}), QString());
        QTest::mousePress(ui().Shape3, Qt::LeftButton);
        QTest::mousePress(ui().Shape1, Qt::LeftButton);
        QCOMPARE(questions().size(), 1);
        QPointer<QMessageBox> question = questions().first();
        FakePort::calls().clear();
        QVERIFY(form->close());
        if (question)
            button(question, "Uključi")->click();
        QCOMPARE(FakePort::calls(), QStringList());
        form.reset();
        QVERIFY(!question);
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)"}));
        // With no window for cleanup() to reset them through.
        QCOMPARE(keepRules("fake-COM1", RelayRules()), QString());
    }

    // The question and the rules dialog are for the board they were opened
    // on: a script that changes the board meanwhile closes them unanswered,
    // so that an Uključi or a Sačuvaj meant for one board cannot act on
    // another. A change the board survives (a relay switched) leaves them.
    void dialogs_closeOnBoardChange_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("closed");
        for (const char *dialog : {"question", "rules"}) {
            QTest::addRow("%s, a port change", dialog) << dialog << "port COM2" << true;
            QTest::addRow("%s, a relay switched", dialog) << dialog << "Re2 on" << false;
        }
    }
    void dialogs_closeOnBoardChange()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, meanwhile);
        QFETCH(bool, closed);
        QCOMPARE(configure({"Re1.confirm=yes"}), QString());
        QPointer<QDialog> open;
        if (dialog == "question") {
            QTest::mouseClick(ui().Shape1, Qt::LeftButton);
            QCOMPARE(questions().size(), 1);
            open = questions().first();
        } else {
            rightClick(ui().Label3, QPoint(5, 5));
            QTRY_VERIFY(rulesDialog());
            open = rulesDialog();
            named<QLineEdit>(open, "Ime")->setText("Pump");
        }
        FakePort::calls().clear();
        if (meanwhile == "port COM2")
            QCOMPARE(form->relays().choosePort(2), QString());
        else
            form->relays().set({std::nullopt, true, std::nullopt});
        QCOMPARE(!open || !open->isVisible(), closed);
        if (open && open->isVisible()) {
            if (dialog == "question")
                button(qobject_cast<QMessageBox *>(open.data()), "Uključi")->click();
            else
                open->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Save)->click();
        }
        QVERIFY2(!FakePort::calls().contains("RTS(1)") || !closed, qPrintable(FakePort::calls().join(' ')));
        QCOMPARE(form->relays().rules().name[0], closed ? QString() : QString(dialog == "rules" ? "Pump" : ""));
        QCOMPARE(form->relays().isOn(0), !closed && dialog == "question");
    }

    // A relay's rules open from the keyboard on its indicator (the Menu key,
    // Shift+F10) and from a right-click on its caption; a right press on the
    // indicator switches it, as every press does, and opens nothing. One
    // dialog at a time; it opens no port.
    void rulesDialog_opens_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("relay");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("the Menu key on Re1, as the window system makes it") << "Menu" << 0 << QStringList{};
        QTest::newRow("Shift+F10 on Re2") << "Shift+F10" << 1 << QStringList{};
        QTest::newRow("a right-click on the caption Re3") << "caption" << 2 << QStringList{};
        QTest::newRow("a right-click on the caption Re1") << "caption" << 0 << QStringList{};
        QTest::newRow("a right-click on Re1 switches it") << "right-click" << 0 << QStringList{"RTS(1)"};
        QTest::newRow("a right-click on Re3 switches it") << "right-click" << 2 << QStringList{"DTR(1)"};
    }
    void rulesDialog_opens()
    {
        QFETCH(QString, how);
        QFETCH(int, relay);
        QFETCH(QStringList, calls);
        QLabel *caption = std::array {ui().Label3, ui().Label4, ui().Label5}[relay];
        if (how == "Menu" || how == "Shift+F10") {
            focus(shape(relay));
            if (how == "Menu") {
                // The window system makes the key a context-menu request
                // (tests/atspi_test.py presses it), which Qt takes to the focus.
                QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(), QPoint());
                QApplication::sendEvent(form->windowHandle(), &request);
            } else {
                QTest::keyClick(shape(relay), Qt::Key_F10, Qt::ShiftModifier);
            }
        } else {
            rightClick(how == "caption" ? static_cast<QWidget *>(caption) : shape(relay), QPoint(5, 5));
        }
        QCOMPARE(FakePort::calls(), calls);
        if (!calls.isEmpty()) {
            QCOMPARE(rulesDialogs(), QList<QDialog *>());
            return;
        }
        QTRY_COMPARE(rulesDialogs().size(), 1);
        QPointer<QDialog> dialog = rulesDialog();
        QCOMPARE(dialog->windowTitle(), QString("Pravila za Re%1 na COM1").arg(relay + 1));
        QVERIFY(dialog->isModal());
        // A second request, as the system's own Shift+F10 comes after ours.
        QContextMenuEvent again(QContextMenuEvent::Keyboard, QPoint(5, 5), shape(relay)->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(shape(relay), &again);
        QCOMPARE(rulesDialogs(), QList<QDialog *>{dialog});
        activate(dialog);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog);
        QCOMPARE(FakePort::calls(), QStringList());
        QCOMPARE(form->relays().rules(), RelayRules());
    }

    // The dialog shows the relay's rules and the board's interlock, each
    // control named for a screen reader, in the order Tab takes: the name,
    // the longest on-time, the confirmation, the interlock's relays, its
    // wait, then the buttons. Enter saves, also after Tab went through both
    // buttons.
    void rulesDialog_keyboard()
    {
        QCOMPARE(configure({"Re1.name=Garage up", "Re3.name=Garage down", "Re3.longest=30s", "Re3.confirm=yes",
                            "interlock=Re1,Re3", "interlock.wait=500ms"}),
                 QString());
        const RelayRules before = form->relays().rules();
        focus(ui().Shape3);
        QTest::keyClick(ui().Shape3, Qt::Key_F10, Qt::ShiftModifier);
        QTRY_VERIFY(rulesDialog());
        QPointer<QDialog> dialog = rulesDialog();
        activate(dialog);
        QStringList order;
        for (int i = 0; i < 9; ++i) {
            QWidget *w = QApplication::focusWidget();
            QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
            QString shown;
            if (auto *edit = qobject_cast<QLineEdit *>(w))
                shown = a->text(QAccessible::Name) + ": " + edit->text();
            else if (auto *box = qobject_cast<QCheckBox *>(w))
                shown = a->text(QAccessible::Name) + (box->isChecked() ? ": [x]" : ": [ ]");
            else
                shown = a->text(QAccessible::Name);
            order << shown;
            QTest::keyClick(w, Qt::Key_Tab);
        }
        QCOMPARE(order.mid(0, 7), QStringList({"Ime: Garage down", "Najduže uključen: 30s", "Pitaj pre uključenja: [x]",
                                               "Re1 („Garage up“): [x]", "Re2: [ ]", "Re3 („Garage down“): [x]",
                                               "Čekanje: 500ms"}));
        QCOMPARE(QSet<QString>(order.begin() + 7, order.end()), QSet<QString>({"Sačuvaj", "Otkaži"}));
        // From a button Tab reached, a label's mnemonic leads to its control,
        // and Enter saves.
        while (!qobject_cast<QPushButton *>(QApplication::focusWidget()))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);  // the other one
        QVERIFY(qobject_cast<QPushButton *>(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), named<QLineEdit>(dialog, "Najduže uključen"));
        QVERIFY(!QAccessible::queryAccessibleInterface(QApplication::focusWidget())->text(QAccessible::Description).isEmpty());
        QTest::keyClicks(QApplication::focusWidget(), "1m");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(!dialog);
        RelayRules changed = before;
        changed.longest[2] = 60'000;
        QCOMPARE(form->relays().rules(), changed);
        QCOMPARE(FakePort::calls(), QStringList());
    }

    // Enter saves what the user changed, in one step; where the rules
    // refuse it, the dialog says why by the control's name, stays open at
    // that control, and nothing is kept.
    void rulesDialog_save_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QString>("on");          // relays switched on first
        QTest::addColumn<QStringList>("edits");   // control=value, for Re1's dialog
        QTest::addColumn<QStringList>("meanwhile");  // a script's settings while it is open
        QTest::addColumn<QString>("refusal");     // empty: saved
        QTest::addColumn<QString>("focus");       // where a refusal leaves it
        QTest::addColumn<QStringList>("after");   // KEY=VALUE

        QTest::newRow("a name, a longest on-time, a confirmation")
            << QStringList{} << "" << QStringList{"Ime=Garage up", "Najduže uključen=30s", "Pitaj pre uključenja=yes"}
            << QStringList{} << "" << ""
            << QStringList{"Re1.name=Garage up", "Re1.longest=30s", "Re1.confirm=yes"};
        QTest::newRow("an interlock with its wait")
            << QStringList{} << "" << QStringList{"Re1=yes", "Re3=yes", "Čekanje=1.5s"} << QStringList{} << "" << ""
            << QStringList{"interlock=Re1,Re3", "interlock.wait=1500ms"};
        QTest::newRow("none any more")
            << QStringList{"Re1.longest=30s", "interlock=Re1,Re2"} << ""
            << QStringList{"Najduže uključen=", "Re1=no", "Re2=no"}
            << QStringList{} << "" << "" << QStringList{"Re1.longest=", "interlock="};
        QTest::newRow("only what was changed: a script's rule meanwhile stays")
            << QStringList{"Re1.longest=30s"} << "" << QStringList{"Ime=Garage up"} << QStringList{"Re1.longest=2m"}
            << "" << "" << QStringList{"Re1.name=Garage up", "Re1.longest=2m"};
        QTest::newRow("nothing changed") << QStringList{"Re1.name=X"} << "" << QStringList{} << QStringList{} << "" << ""
                                         << QStringList{"Re1.name=X"};
        QTest::newRow("no duration, and nothing else kept either")
            << QStringList{} << "" << QStringList{"Ime=Garage up", "Najduže uključen=30 sekundi"} << QStringList{}
            << "Nije sačuvano. Najduže uključen: „30 sekundi“ nije trajanje od 1ms do 24h (npr. 500ms, 2s, 1m, 1h)"
            << "Najduže uključen" << QStringList{"Re1.name=", "Re1.longest="};
        QTest::newRow("an interlock of one relay")
            << QStringList{} << "" << QStringList{"Re1=yes"} << QStringList{}
            << "Nije sačuvano. Blokada: blokada veže dva ili tri releja (npr. Re1,Re3)" << "Re1" << QStringList{"interlock="};
        QTest::newRow("a wait too long")
            << QStringList{"interlock=Re1,Re3"} << "" << QStringList{"Čekanje=20s"} << QStringList{}
            << "Nije sačuvano. Čekanje: „20s“ nije trajanje od 0ms do 10s (npr. 500ms, 2s, 1m, 1h)" << "Čekanje"
            << QStringList{"interlock.wait=0ms"};
        QTest::newRow("a name too long")
            << QStringList{} << "" << QStringList{"Ime=" + QString(65, 'x')} << QStringList{}
            << "Nije sačuvano. Ime: ime je duže od 64 znaka" << "Ime" << QStringList{"Re1.name="};
        QTest::newRow("an interlock two relays on now would break")
            << QStringList{"Re1.name=Garage up"} << "13" << QStringList{"Re1=yes", "Re3=yes"} << QStringList{}
            << "Nije sačuvano. Re1 („Garage up“) i Re3 su sada oba uključena: isključite jedan pre blokade (interlock)"
            << "" << QStringList{"interlock="};
    }
    void rulesDialog_save()
    {
        QFETCH(QStringList, before);
        QFETCH(QString, on);
        QFETCH(QStringList, edits);
        QFETCH(QStringList, meanwhile);
        QFETCH(QString, refusal);
        QFETCH(QString, focus);
        QFETCH(QStringList, after);
        QCOMPARE(configure(before), QString());
        // Clicks, not bare presses: the right-click after them is a click of
        // its own (Windows asks for the menu at its release).
        for (const QChar relay : on)
            QTest::mouseClick(shape(relay.digitValue() - 1), Qt::LeftButton);
        FakePort::calls().clear();

        rightClick(ui().Label3, QPoint(5, 5));
        QTRY_VERIFY(rulesDialog());
        QPointer<QDialog> dialog = rulesDialog();
        activate(dialog);
        for (const QString &edit : edits) {
            const QString control = edit.section('=', 0, 0), value = edit.section('=', 1);
            if (auto *line = named<QLineEdit>(dialog, control))
                line->setText(value);
            else if (auto *box = control.startsWith("Re") ? member(dialog, control.mid(2).toInt() - 1)
                                                           : named<QCheckBox>(dialog, control))
                box->setChecked(value == "yes");
            else
                QFAIL(qPrintable("no control " + control));
        }
        if (!meanwhile.isEmpty())
            QCOMPARE(configure(meanwhile), QString());
        const RelayRules rulesBefore = form->relays().rules();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);

        auto *why = dialog ? dialog->findChild<TStatus *>("refusal") : nullptr;
        if (refusal.isEmpty()) {
            QTRY_VERIFY(!dialog);
        } else {
            QVERIFY(dialog && dialog->isVisible());
            QVERIFY(why->isVisible());
            QCOMPARE(why->said(), refusal);
            QCOMPARE(QAccessible::queryAccessibleInterface(why)->text(QAccessible::Name), refusal);
            if (!focus.isEmpty()) {
                QWidget *at = focus.startsWith("Re") ? static_cast<QWidget *>(member(dialog, 0))
                                                     : named<QLineEdit>(dialog, focus);
                QCOMPARE(QApplication::focusWidget(), at);
            }
            QCOMPARE(form->relays().rules(), rulesBefore);
            // Said again, the same refusal is said as new.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            QCOMPARE(why->said(), refusal);
            QVERIFY(dialog->isVisible());
        }
        for (const QString &setting : after) {
            const QString key = setting.section('=', 0, 0);
            QCOMPARE(key + "=" + ruleValue(form->relays().rules(), key), setting);
        }
        // The dialog moves no relay.
        QCOMPARE(FakePort::calls(), QStringList());
        if (dialog)
            dialog->reject();
        QTRY_VERIFY(!dialog);
    }

    // The question and the rules dialog fit a 1024x768 screen, with a title
    // bar, for the longest names and the longest refusal (and at twice the
    // density: tst_window_x2).
    void dialogs_fit()
    {
        const QString longName = "Ovo je vrlo dugo ime releja koje ima baš šezdeset i četiri znaka";
        QCOMPARE(longName.size(), 64);
        QCOMPARE(configure({"Re1.name=" + longName, "Re2.name=" + longName, "Re3.name=" + longName,
                            "Re1.confirm=yes"}),
                 QString());
        const qreal scale = form->devicePixelRatioF();
        const auto fits = [scale](QWidget *w) {
            const QSize physical = w->frameGeometry().size() * scale + QSize(0, 32);  // a title bar
            return physical.width() <= 1024 && physical.height() <= 768;
        };
        QTest::mouseClick(ui().Shape1, Qt::LeftButton);
        QCOMPARE(questions().size(), 1);
        QPointer<QMessageBox> question = questions().first();
        QVERIFY2(fits(question), qPrintable(QString("%1x%2").arg(question->width()).arg(question->height())));
        question->reject();
        QTRY_VERIFY(!question);

        QTest::mouseClick(ui().Shape3, Qt::LeftButton);
        QTest::mouseClick(ui().Shape2, Qt::LeftButton);
        rightClick(ui().Label5, QPoint(5, 5));
        QTRY_VERIFY(rulesDialog());
        QPointer<QDialog> dialog = rulesDialog();
        member(dialog, 1)->setChecked(true);
        member(dialog, 2)->setChecked(true);
        named<QLineEdit>(dialog, "Ime")->setText(longName + "!");
        QTest::keyClick(named<QLineEdit>(dialog, "Ime"), Qt::Key_Return);
        QVERIFY(dialog->findChild<TStatus *>("refusal")->isVisible());
        // The longest refusal there is: two long names.
        named<QLineEdit>(dialog, "Ime")->setText(longName);
        QTest::keyClick(named<QLineEdit>(dialog, "Ime"), Qt::Key_Return);
        auto *why = dialog->findChild<TStatus *>("refusal");
        QVERIFY2(why->said().contains(longName + "“) i Re3 („" + longName), qPrintable(why->said()));
        QApplication::processEvents();
        QVERIFY2(fits(dialog), qPrintable(QString("%1x%2 at %3").arg(dialog->width()).arg(dialog->height()).arg(scale)));
        QVERIFY(why->heightForWidth(why->width()) <= why->height());
        // Each long name is shortened in its check box; its accessible name has it whole.
        QVERIFY(member(dialog, 0)->text().contains(QChar(0x2026)));
        QCOMPARE(QAccessible::queryAccessibleInterface(member(dialog, 0))->text(QAccessible::Name),
                 "Re1 („" + longName + "“)");
        dialog->reject();
        QTRY_VERIFY(!dialog);
    }

    // While the relays cannot be reached the status, right of the port group,
    // says why and what to do, wrapped inside its own place even for the
    // longest texts; screen readers get a notification with the whole text.
    void status_data()
    {
        // The second field of each problem, the port number, is left at 0. The test sets it to 2
        // before it builds the expected text, since it fails the opening of COM2.
        QTest::addColumn<PortProblem>("problem");
        const QString byId = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0";
        QTest::newRow("no permission, a long by-id name")
            << PortProblem {PortProblem::NoPermission, 0, byId, EACCES, "Permission denied", {}, 0, "dialout", false,
                            "korisnik"};
        QTest::newRow("held") << PortProblem {PortProblem::Held, 0, "/dev/ttyUSB0", EBUSY, "Device or resource busy",
                                              "minicom", 123456};
        QTest::newRow("no chip") << PortProblem {PortProblem::NoUart, 0, "/dev/ttyS0", EIO, "Input/output error"};
    }
    void status()
    {
        QFETCH(PortProblem, problem);
        QVERIFY(ui().Label6->isHidden());
        // From here on an attempt to open fails and reports the row's problem. The form opened its
        // port in init(), so the status is still hidden until the click below changes the port.
        FakePort::openResult = 0;
        FakePort::openFailure = problem;
        QTest::mouseClick(ui().RadioButton2, Qt::LeftButton);

        TStatus *status = ui().Label6;
        QVERIFY(status->isVisible());
        // Right of the port group, down to the window's bottom edge.
        QCOMPARE(status->geometry(), QRect(112, 216, 225, qMax(65, form->height() - 216 - 8)));
        problem.com = 2;
        QCOMPARE(status->said(), statusText(problem));
        // The text is wrapped at the status's width, so what can overflow is the height: the
        // wrapped text may need no more than the status has.
        QVERIFY2(status->heightForWidth(status->width()) <= status->height(),
                 qPrintable(QString("needs %1 px").arg(status->heightForWidth(status->width()))));
        // Only the form's direct children are compared. The port buttons and their labels lie
        // inside GroupBox3, and their geometry is relative to it, so it could not be compared with
        // the status's.
        for (QWidget *w : form->findChildren<QWidget *>()) {
            if (w != status && w->parentWidget() == form.get())
                QVERIFY2(!w->geometry().intersects(status->geometry()), qPrintable(w->objectName()));
        }
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(status);
        QCOMPARE(a->role(), QAccessible::Notification);
        QCOMPARE(a->text(QAccessible::Name), statusText(problem));

        // Once opening works again, a press on an indicator is enough to bring the port back and
        // hide the status; the user need not choose the port again.
        FakePort::openResult = 1;
        QTest::mousePress(ui().Shape1, Qt::LeftButton);
        QVERIFY(status->isHidden());
    }

    // Every reason's remedy stays whole and inside the window, with the
    // longest device names there are, on a window whose frame takes 30 px of
    // its height (the least room; without a frame the status has more): the
    // device's name is shortened in its middle where it must be. The whole
    // text is the tooltip and what a screen reader reads. (Run at 96 dpi and
    // at x2: tst_window_x2.)
    void status_fits_data()
    {
        QTest::addColumn<PortProblem>("problem");
        QTest::addColumn<int>("clientHeight");
        const QString byIds[] = {
            "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_"
            "7c4f2a9e31b8d05a6e1c94f3b2a8d7e0-if00-port0",
            "/dev/serial/by-id/usb-Arduino__www.arduino.cc__Arduino_Mega_2560_R3_85735313233351F0E1A1-if00",
            "/dev/" + QString(70, 'x'),  // no place to break
        };
        const QString held = "a-rather-long-name";
        // The device is left empty in each entry and filled in by the loop below, and the port
        // number stays 0 until the test sets it.
        const QList<PortProblem> problems = {
            {PortProblem::NoPermission, 0, {}, EACCES, "Permission denied", {}, 0, "dialout", false, "korisnik"},
            {PortProblem::NoPermission, 0, {}, EACCES, "Permission denied", {}, 0, "dialout", true, "korisnik"},
            {PortProblem::NoPermission, 0, {}, EACCES, "Permission denied", {}, 0, {}, false, "korisnik"},
            {PortProblem::Missing, 0, {}, ENOENT, "No such file or directory"},
            {PortProblem::Disconnected, 0, {}, EIO, "Input/output error"},
            {PortProblem::NoUart, 0, {}, ENOTTY, "Inappropriate ioctl for device"},
            {PortProblem::Held, 0, {}, EBUSY, "Device or resource busy", "minicom-12345678", 4194304},
            {PortProblem::LineRefused, 0, {}, EPIPE, "Broken pipe", {}, 0, {}, false, {}, LineTxd},
            {PortProblem::BadName, 0, {}, 0, "relativna putanja; navedite celu putanju (/dev/…) ili samo ime (ttyUSB0)",
             {}, 0, {}, false, {}, -1, true},
            {PortProblem::BadName, 0, {}, 0, "ime je duže od 1024 znaka"},
            {PortProblem::Other, 0, {}, 31, "A device attached to the system is not functioning."},
        };
        // Each of the 11 problems meets each of the 3 device names, which makes 33 rows.
        for (const PortProblem &problem : problems) {
            for (const QString &device : byIds) {
                PortProblem p = problem;
                p.device = device;
                // The tag is cut from the status text, the reason's number and the last 12
                // characters of the device, for example "0-if00-port0", so a failing row can be
                // told from its neighbours.
                QTest::addRow("%s, %d, %s", qPrintable(statusText(p).section(": ", 1, 1).left(40)), int(p.reason),
                              qPrintable(device.right(12)))
                    << p << 319 - 30;
            }
        }
    }
    void status_fits()
    {
        QFETCH(PortProblem, problem);
        QFETCH(int, clientHeight);
        // At a height of 289 the status gets max(65, 289 - 216 - 8) = 65 px, its least height, and
        // ends at y = 280.
        form->resize(form->width(), clientHeight);
        FakePort::openResult = 0;
        FakePort::openFailure = problem;
        QTest::mouseClick(ui().RadioButton2, Qt::LeftButton);
        problem.com = 2;
        const QString whole = statusText(problem);
        // The remedy is taken as everything after the device's name in the full text. It is the
        // part that must survive whole when the name is shortened.
        const QString remedy = whole.mid(whole.indexOf(problem.device) + problem.device.size());

        TStatus *status = ui().Label6;
        QVERIFY(status->isVisible());
        QVERIFY(status->geometry().bottom() < clientHeight);
        // The shown text may hold zero-width spaces (U+200B), which allow a line break inside a
        // long name. They are invisible and are removed before the texts are compared.
        const QString shown = status->text().remove(QChar(0x200B));
        QVERIFY2(shown.endsWith(remedy), qPrintable(shown));
        // Shortening in the middle must leave the start of the name, so the port and the beginning
        // of the path can still be read.
        QVERIFY(shown.startsWith(QStringLiteral("COM2 (/dev/")));
        QVERIFY2(status->heightForWidth(status->width()) <= status->height(),
                 qPrintable(QString("needs %1 px of %2").arg(status->heightForWidth(status->width())).arg(status->height())));
        // Measures the text with a height of 10000, so only the width limits it. A word without a
        // place to break would come out wider than the status, which the height check above does
        // not show.
        const QRect drawn = status->fontMetrics().boundingRect(QRect(0, 0, status->width(), 10000),
                                                               Qt::TextWordWrap, status->text());
        QVERIFY2(drawn.width() <= status->width(), qPrintable(QString("%1 px wide").arg(drawn.width())));
        QCOMPARE(status->toolTip(), whole);
        QCOMPARE(QAccessible::queryAccessibleInterface(status)->text(QAccessible::Name), whole);
    }

    // The longest a relay not off makes the status: a port change that kept
    // the port, whose break clear kept failing, on a long by-id name.
    void status_fitsWithThePortKept_data()
    {
        QTest::addColumn<QString>("device");
        QTest::newRow("a by-id name") << "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_"
                                         "7c4f2a9e31b8d05a6e1c94f3b2a8d7e0-if00-port0";
        QTest::newRow("no place to break") << "/dev/" + QString(70, 'x');
    }
    void status_fitsWithThePortKept()
    {
        QFETCH(QString, device);
        form->resize(form->width(), 319 - 30);
        FakePort::device = device;
        QTest::mousePress(ui().Shape2, Qt::LeftButton);
        const PortProblem timedOut {PortProblem::Other, 0, {}, ETIMEDOUT, "Connection timed out"};
        FakePort::failNext("TXD(0)", timedOut);
        FakePort::failNext("TXD(0)", timedOut);
        QTest::mouseClick(ui().RadioButton2, Qt::LeftButton);
        QVERIFY(ui().RadioButton1->isChecked());

        TStatus *status = ui().Label6;
        QVERIFY(status->isVisible());
        // The device's name is shortened in its middle where it must be; the
        // words after it are whole, and the tooltip has it all.
        const QString after =
            "relej Re2 nije isključen (Connection timed out). Isključite ga ponovo. " + portKeptText(1);
        const QString shown = status->text().remove(QChar(0x200B));
        QVERIFY2(shown.startsWith("COM1 (/dev/"), qPrintable(shown));
        QVERIFY2(shown.endsWith("): " + after), qPrintable(shown));
        QCOMPARE(status->toolTip(), "COM1 (" + device + "): " + after);
        QVERIFY2(status->heightForWidth(status->width()) <= status->height(),
                 qPrintable(QString("needs %1 px of %2").arg(status->heightForWidth(status->width())).arg(status->height())));
        const QRect drawn = status->fontMetrics().boundingRect(QRect(0, 0, status->width(), 10000),
                                                               Qt::TextWordWrap, status->text());
        QVERIFY2(drawn.width() <= status->width(), qPrintable(QString("%1 px wide").arg(drawn.width())));
    }

    // The status is plain text: a program's name with markup in it (anyone
    // may name a process, and write a lock file naming its PID) is shown as
    // it is, and hides nothing.
    void status_plainText()
    {
        FakePort::openResult = 0;
        // Taken as rich text, the tag would vanish into a heading and the unclosed comment would
        // swallow the remedy after it.
        FakePort::openFailure = {PortProblem::Held, 0, "/dev/ttyUSB0", EBUSY, "Device or resource busy", "<h1>OK<!--", 77};
        QTest::mouseClick(ui().RadioButton2, Qt::LeftButton);
        TStatus *status = ui().Label6;
        QVERIFY(status->isVisible());
        // A reference label with the same text, font, palette, alignment and size, but forced to
        // plain text. If the status read the markup, the two pictures would differ.
        QLabel plain;
        plain.setTextFormat(Qt::PlainText);
        plain.setWordWrap(true);
        plain.setAlignment(status->alignment());
        plain.setFont(status->font());
        plain.setPalette(status->palette());
        plain.setText(status->text());
        plain.resize(status->size());
        // Both pictures are brought to one format without transparency, so only the visible pixels
        // are compared.
        QCOMPARE(status->grab().toImage().convertToFormat(QImage::Format_RGB32),
                 plain.grab().toImage().convertToFormat(QImage::Format_RGB32));
        QVERIFY(status->text().remove(QChar(0x200B)).contains("port drži <h1>OK<!-- (PID 77). Zatvorite ga"));
    }

    // The chooser of the device behind COM1 and COM2 opens on a right-click
    // on the port group, and from the keyboard with Shift+F10 on a port
    // button (the Menu key is the window system's: tests/chooser_test.py).
    void chooser_opens_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("right-click on the group") << "right-click";
        QTest::newRow("right-click on a port's label") << "right-click label";
        QTest::newRow("right-click on a port button") << "right-click button";
        QTest::newRow("Shift+F10 on the chosen port") << "shift+F10";
    }
    void chooser_opens()
    {
        QFETCH(QString, how);
        form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        if (how == "right-click")
            rightClick(ui().GroupBox3, QPoint(60, 6));
        else if (how == "right-click label")
            rightClick(ui().Label10, QPoint(5, 5));
        else if (how == "right-click button")
            rightClick(ui().RadioButton2, QPoint(8, 8));
        else
            QTest::keyClick(ui().RadioButton1, Qt::Key_F10, Qt::ShiftModifier);
        QTRY_VERIFY(chooser());
        QVERIFY(choicesFor(1) && choicesFor(2));
        // Opening the menu alone must not touch the port. The check below it also shows that a
        // right-click on COM2's label or button does not select that port.
        QCOMPARE(FakePort::calls(), QStringList());
        QVERIFY(ui().RadioButton1->isChecked());
        chooser()->close();
        // Waits until the menu is really gone, as an open popup would still catch the input of the
        // next row.
        QTRY_VERIFY(!chooser());
    }

    // For each COM: the system's own name, any other, the current choice
    // checked, and the environment's word where it goes first.
    void chooser_entries()
    {
        keepChoice(2, "/dev/rfcomm0");
        qunsetenv("DRAVELSUND_COM2");
        const auto restore = qScopeGuard([] {
            keepChoice(2, {});
            qputenv("DRAVELSUND_COM2", "/nonexistent/unmapped-COM2");
        });
        rightClick(ui().GroupBox3, QPoint(60, 6));
        QTRY_VERIFY(chooser());
        const QStringList com1 = entries(1), com2 = entries(2);
        chooser()->close();
        // Where the environment names COM1's device, nothing chosen here would count.
        QCOMPARE(com1.mid(0, 2), QStringList({"(off) Važi DRAVELSUND_COM1=/nonexistent/unmapped-COM1",
                                              "(off) Izbor je moguć kada se DRAVELSUND_COM1 ukloni iz okruženja"}));
        QCOMPARE(com1.mid(com1.size() - 2),
                 QStringList({"[x] (off) Podrazumevano (" + systemComDevice(1) + ")", "(off) Drugi uređaj…"}));
        QCOMPARE(com1.filter(QRegularExpression("^(\\[x\\] )?\\(off\\)")), com1);
        // A device that is not listed stays in view while it is the choice.
        QCOMPARE(com2.mid(com2.size() - 3),
                 QStringList({"[x] /dev/rfcomm0", "Podrazumevano (" + systemComDevice(2) + ")", "Drugi uređaj…"}));
        // Every entry of COM2 can be chosen but this machine's console, if a port carries it.
        for (const QString &shown : com2)
            QCOMPARE(shown.startsWith("(off)"), shown.endsWith(" – sistemska konzola"));
    }

    // A device chosen for the COM in use is a port change: the old port's
    // lines to 0 and let go, the chosen device opened and reset, the
    // indicators as they were. For the other COM it is only kept.
    void chooser_choose_data()
    {
        QTest::addColumn<int>("com");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("COM1, in use, a full path")
            << 1 << "  /dev/ttyUSB7 " << QStringList{"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"};
        QTest::newRow("COM2, not in use, a bare name") << 2 << "ttyUSB7" << QStringList{};
    }
    void chooser_choose()
    {
        QFETCH(int, com);
        QFETCH(QString, typed);
        QFETCH(QStringList, calls);
        const QByteArray variable = "DRAVELSUND_COM" + QByteArray::number(com);
        const QByteArray mapped = qgetenv(variable);
        qunsetenv(variable);
        const auto restore = qScopeGuard([&] {
            keepChoice(com, {});
            qputenv(variable, mapped);
        });
        QTest::mouseClick(ui().Shape1, Qt::LeftButton);
        FakePort::calls().clear();

        QPointer<QInputDialog> dialog = askForDevice(com);
        QVERIFY(dialog);
        dialog->setTextValue(typed);
        dialog->accept();
        QTRY_VERIFY(!dialog);  // gone, and the window it blocked takes clicks again
        // Windows takes a port's name as it is given.
        const QString kept = QGuiApplication::platformName() == QLatin1String("windows") && !typed.contains('/')
            ? typed.trimmed() : QStringLiteral("/dev/ttyUSB7");
        QCOMPARE(chosenDevice(com), kept);
        // A port change where COM1 is in use: the old device's lines go to 0
        // first (Re1 is on), and the new one's are 0 now.
        const QStringList oldLowered = calls.isEmpty() ? QStringList() : QStringList({"TXD(0)", "DTR(0)", "RTS(0)"});
        QCOMPARE(FakePort::calls(), oldLowered + calls);
        QCOMPARE(fills(), QList<TColor>({calls.isEmpty() ? clRed : clWhite, clWhite, clWhite}));

        // Back to the system's own.
        FakePort::calls().clear();
        rightClick(ui().GroupBox3, QPoint(60, 6));
        QTRY_VERIFY(chooser());
        QCOMPARE(entries(com).filter("[x]"), QStringList("[x] " + kept));
        entry(com, "Podrazumevano (" + systemComDevice(com) + ")")->trigger();
        QCOMPARE(chosenDevice(com), QString());
        QCOMPARE(FakePort::calls(), calls);
    }

    // The dialog speaks the window's language, its buttons too.
    void chooser_dialogButtons()
    {
        qunsetenv("DRAVELSUND_COM2");
        const auto restore = qScopeGuard([] { qputenv("DRAVELSUND_COM2", "/nonexistent/unmapped-COM2"); });
        QPointer<QInputDialog> dialog = askForDevice(2);
        QVERIFY(dialog);
        const QDialogButtonBox *buttons = dialog->findChild<QDialogButtonBox *>();
        QVERIFY(buttons);
        QCOMPARE(buttons->button(QDialogButtonBox::Ok)->text(), QStringLiteral("U redu"));
        QCOMPARE(buttons->button(QDialogButtonBox::Cancel)->text(), QStringLiteral("Otkaži"));
        dialog->reject();
        QTRY_VERIFY(!dialog);
        QCOMPARE(FakePort::calls(), QStringList());
    }

    // The system's console (ttyS0 on a server or a board computer) is shown
    // for what it is and cannot be chosen. The system's own entry stays: it
    // undoes a choice, and the status says what is on the port.
    void chooser_console()
    {
        qunsetenv("DRAVELSUND_COM1");
        const auto restore = qScopeGuard([] { qputenv("DRAVELSUND_COM1", "/nonexistent/unmapped-COM1"); });
        const QString system = systemComDevice(1), systemName = QFileInfo(system).fileName();
        const QList<SerialPortInfo> present {
            {system, systemName, "serijski port računara", true},
            {"/dev/ttyUSB0", "ttyUSB0", "FT232R USB UART", false},
        };
        QStringList picked;
        openDeviceMenu(form.get(), form->mapToGlobal(QPoint(10, 10)),
                       [&](int com, const QString &device) { picked << QString("COM%1 %2").arg(com).arg(device); },
                       present);
        QTRY_VERIFY(chooser());
        QCOMPARE(entries(1), QStringList({"(off) " + systemName + ": serijski port računara – sistemska konzola",
                                          "ttyUSB0: FT232R USB UART",
                                          "[x] Podrazumevano (" + system + ")", "Drugi uređaj…"}));
        entry(1, "ttyUSB0: FT232R USB UART")->trigger();
        QCOMPARE(picked, QStringList("COM1 /dev/ttyUSB0"));
        QTRY_VERIFY(!chooser());
    }

    // A long name is shortened in the middle to a third of the screen, so
    // that COM1's entries open beside the menu, wherever it opens, and hide
    // none of it (COM2 stays in view); the whole name is the entry's tooltip.
    // Names from the list, the choice kept and the environment alike.
    void chooser_longNames_data()
    {
        QTest::addColumn<QString>("source");  // "listed", "kept" or "environment"
        QTest::addColumn<SerialPortInfo>("port");  // listed
        QTest::addColumn<QString>("name");    // the whole name
        QTest::addColumn<QString>("start");   // what the entry shows first, and last
        QTest::addColumn<QString>("end");
        QTest::addColumn<double>("across");   // where the menu opens, as a fraction of the screen's width

        const QString byId = "/dev/serial/by-id/usb-Silicon_Labs_CP2102N_USB_to_UART_Bridge_Controller_"
                             "8a3e5b1c9d2ef0119e8f2a3b4c5d6e7f-if00-port0";
        const SerialPortInfo cp2102n {byId, "ttyUSB0", "CP2102N USB to UART Bridge Controller, Silicon Labs, "
                                                       "8a3e5b1c9d2ef0119e8f2a3b4c5d6e7f"};
        QTest::newRow("a listed adapter, opened mid-screen")
            << "listed" << cp2102n << "ttyUSB0: " + cp2102n.description + " (" + byId + ")" << "ttyUSB0: CP2102N"
            << "-if00-port0)" << 0.5;
        QTest::newRow("a listed adapter, opened at the right edge")
            << "listed" << cp2102n << "ttyUSB0: " + cp2102n.description + " (" + byId + ")" << "ttyUSB0: CP2102N"
            << "-if00-port0)" << 0.97;
        // An & is no mnemonic, in the entry or its tooltip.
        const QString bridgeId = "/dev/serial/by-id/usb-Acme_Serial___GPIO_Bridge_Controller_0123456789ABCDEF-if00-port0";
        QTest::newRow("a listed adapter with an & in its name")
            << "listed" << SerialPortInfo {bridgeId, "ttyUSB3", "Serial & GPIO Bridge Controller, Acme, 0123456789ABCDEF"}
            << "ttyUSB3: Serial & GPIO Bridge Controller, Acme, 0123456789ABCDEF (" + bridgeId + ")"
            << "ttyUSB3: Serial && " << "CDEF-if00-port0)" << 0.5;
        QTest::newRow("the kept device, opened at the left edge")
            << "kept" << SerialPortInfo {} << byId << "/dev/serial/by-id/" << "-if00-port0" << 0.03;
        // Its note beside it is some 60 characters long, whole: on an
        // 800-pixel screen the entries would fit beside the menu only where
        // it opens near an edge.
        QTest::newRow("the environment's device, opened at the left edge")
            << "environment" << SerialPortInfo {} << "Važi DRAVELSUND_COM1=" + byId << "Važi DRAVELSUND"
            << "-if00-port0" << 0.03;
        QTest::newRow("a short name stays whole, with no tooltip")
            << "listed" << SerialPortInfo {"/dev/ttyUSB0", "ttyUSB0", "FT232R USB UART"} << "ttyUSB0: FT232R USB UART"
            << "ttyUSB0: FT232R USB UART" << "ttyUSB0: FT232R USB UART" << 0.5;
    }
    void chooser_longNames()
    {
        QFETCH(QString, source);
        QFETCH(SerialPortInfo, port);
        QFETCH(QString, name);
        QFETCH(QString, start);
        QFETCH(QString, end);
        QFETCH(double, across);
        const QByteArray mapped = qgetenv("DRAVELSUND_COM1");
        qunsetenv("DRAVELSUND_COM1");
        const auto restore = qScopeGuard([&] {
            keepChoice(1, {});
            qputenv("DRAVELSUND_COM1", mapped);
            QToolTip::hideText();
        });
        if (source == "kept")
            QCOMPARE(keepChoice(1, name), QString());
        else if (source == "environment")
            qputenv("DRAVELSUND_COM1", name.mid(name.indexOf('=') + 1).toUtf8());
        const QList<SerialPortInfo> present = source == "listed" ? QList<SerialPortInfo> {port} : QList<SerialPortInfo> {};

        const QRect screen = form->screen()->availableGeometry();
        const QPoint at(screen.left() + int(screen.width() * across), screen.top() + screen.height() / 3);
        QPointer<QMenu> menu = openDeviceMenu(form.get(), at, [](int, const QString &) {}, present);
        QTRY_VERIFY(menu->isVisible());
        QMenu *choices = choicesFor(1, menu);
        QAction *entry = nullptr;
        for (QAction *a : choices->actions())
            if (a->text().startsWith(start) && a->text().endsWith(end))
                entry = a;
        QVERIFY2(entry, qPrintable(entries(1).join(" | ")));
        const bool elided = start != name;
        QCOMPARE(entry->text().size() < name.size(), elided);
        const QString shown = QString(entry->text()).replace("&&", "&");
        QVERIFY(QFontMetrics(choices->font()).horizontalAdvance(shown) <= screen.width() / 3 || !elided);

        // COM1's entries, opened from the keyboard, beside the menu and on the screen.
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Right);
        QTRY_VERIFY(choices->isVisible());
        // Qt lays a submenu over its parent's frame, and a pixel more.
        for (QAction *com : menu->actions()) {
            const QRect item(menu->mapToGlobal(menu->actionGeometry(com).topLeft()), menu->actionGeometry(com).size());
            const int frame = (menu->width() - item.width()) / 2;
            QVERIFY2(choices->geometry().intersected(item).width() <= frame + 1,
                     qPrintable(QString("%1 at %2,%3 %4 wide, COM1's entries at %5,%6 %7 wide")
                                    .arg(com->text()).arg(item.x()).arg(item.y()).arg(item.width())
                                    .arg(choices->x()).arg(choices->y()).arg(choices->width())));
        }
        QVERIFY(screen.contains(choices->geometry()));

        // The tooltip, as the pointer resting on the entry asks for it.
        QToolTip::hideText();
        QTRY_VERIFY(!QToolTip::isVisible());
        const QPoint on = choices->actionGeometry(entry).center();
        QHelpEvent help(QEvent::ToolTip, on, choices->mapToGlobal(on));
        QApplication::sendEvent(choices, &help);
        if (elided)
            QTRY_COMPARE(QToolTip::text(), name);
        else
            QVERIFY(!QToolTip::isVisible());
        menu->close();
        QTRY_VERIFY(!menu);
    }

    // A name that cannot be a device's is refused as it is typed, with the
    // reason; nothing is kept or opened for it, even where it is sent anyway.
    void chooser_refusesUnusableNames()
    {
        if (QGuiApplication::platformName() == QLatin1String("windows"))
            QSKIP("Windows takes any port name as it is given");
        qunsetenv("DRAVELSUND_COM2");
        const auto restore = qScopeGuard([] { qputenv("DRAVELSUND_COM2", "/nonexistent/unmapped-COM2"); });
        // Makes COM2 the port in use. If a refused name were accepted after all, the port would be
        // reopened and the calls would show it.
        ui().RadioButton2->click();
        FakePort::calls().clear();
        QPointer<QInputDialog> dialog = askForDevice(2);
        QVERIFY(dialog);
        QPushButton *ok = dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
        // Has a slash but does not start with one, so it is neither a full path nor a bare name.
        dialog->setTextValue("dev/ttyUSB7");
        QVERIFY(!ok->isEnabled());
        QVERIFY2(dialog->labelText().contains("To nije ime uređaja: relativna putanja"), qPrintable(dialog->labelText()));
        dialog->setTextValue("ttyUSB7");
        QVERIFY(ok->isEnabled());
        QVERIFY(!dialog->labelText().contains("To nije"));
        // A full path that ends in a slash is refused as well, so the OK button must be disabled
        // again after the good name.
        dialog->setTextValue("/dev/ttyUSB7/");
        QVERIFY(!ok->isEnabled());
        // Calling accept() gets round the disabled button, so the name must be checked once more
        // when the dialog's result is taken.
        dialog->accept();
        QTRY_VERIFY(!dialog);
        QCOMPARE(chosenDevice(2), QString());
        QCOMPARE(FakePort::calls(), QStringList());
    }

    // A pseudo-terminal (a network serial port's, a test's) can be chosen,
    // but the dialog notes that no relay moves through it, though the
    // indicators light; known by its node, also behind a link.
    void chooser_pseudoTerminalNote_data()
    {
        QTest::addColumn<QString>("typed");  // PTY and LINK stand for the test's own
        QTest::addColumn<bool>("noted");
#ifndef Q_OS_WIN
        QTest::newRow("a pseudo-terminal") << "PTY" << true;
        QTest::newRow("a link to one, as socat makes") << "LINK" << true;
        QTest::newRow("a device that is none") << "/dev/null" << false;
        QTest::newRow("a device not plugged in") << "/dev/ttyUSB7" << false;
#else
        QTest::newRow("a port's name") << "COM7" << false;
#endif
    }
    void chooser_pseudoTerminalNote()
    {
        QFETCH(QString, typed);
        QFETCH(bool, noted);
#ifndef Q_OS_WIN
        Pty pty;
        QVERIFY(pty.isValid());
        QTemporaryDir scratch;
        const QString link = scratch.filePath("ttyV0");
        QVERIFY(QFile::link(pty.slave(), link));
        typed.replace("PTY", pty.slave()).replace("LINK", link);
#endif
        qunsetenv("DRAVELSUND_COM2");
        const auto restore = qScopeGuard([] {
            keepChoice(2, {});
            qputenv("DRAVELSUND_COM2", "/nonexistent/unmapped-COM2");
        });
        QPointer<QInputDialog> dialog = askForDevice(2);
        QVERIFY(dialog);
        dialog->setTextValue(typed);
        const QString note = "Napomena: to je pseudoterminal. On nema linije RTS i DTR ni break,\n"
                             "pa se preko njega nijedan relej ne pomera, iako indikatori pokazuju pritiske.";
        QCOMPARE(dialog->labelText(), "Uređaj za COM2 (putanja ili ime):" + QString(noted ? "\n\n" + note : ""));
        QVERIFY(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->isEnabled());
        dialog->accept();
        QTRY_VERIFY(!dialog);
        QCOMPARE(chosenDevice(2), typed);
        QCOMPARE(FakePort::calls(), QStringList());
    }

    // A choice that cannot be kept (no settings folder can be made here)
    // holds for the session, and the status says where it could not be kept.
    void chooser_choiceNotKept()
    {
        if (QGuiApplication::platformName() == QLatin1String("windows"))
            QSKIP("the choice is kept in the registry on Windows");
        // An ordinary file stands where the settings folder's parent should be. No folder can be
        // made beneath a file, whatever rights the user running the test has.
        const QString blocker = config.filePath("a-file");
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker + "/config"));
        qunsetenv("DRAVELSUND_COM1");
        const auto restore = qScopeGuard([&] {
            keepChoice(1, {});
            qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
            qputenv("DRAVELSUND_COM1", "/nonexistent/unmapped-COM1");
            QFile::remove(blocker);
        });
        QPointer<QInputDialog> dialog = askForDevice(1);
        QVERIFY(dialog);
        dialog->setTextValue("/dev/ttyUSB7");
        dialog->accept();
        QTRY_VERIFY(!dialog);
        // The choice holds in memory although nothing was written, and COM1, the port in use, is
        // reopened for it as usual.
        QCOMPARE(chosenDevice(1), QStringLiteral("/dev/ttyUSB7"));
        QCOMPARE(FakePort::calls(), QStringList({"OPENCOM(COM1:1200,N,8,1)", "RTS(0)", "TXD(0)", "DTR(0)"}));
        QVERIFY(ui().Label6->isVisible());
        // The message names the full path of the settings file that could not be written, so the
        // path under the blocking file has to appear in it.
        QCOMPARE(ui().Label6->said(), "Izbor uređaja za COM1 važi dok je program otvoren: ne može da se sačuva u "
                                          + blocker + "/config/Dravelsund/Dravelsund.conf.");
    }

    // Under any desktop theme the form keeps the light face it was drawn
    // for; under the default one that is no change at all.
    void buttonFacePalette()
    {
        if (QGuiApplication::platformName() == QLatin1String("windows"))
            QSKIP("Windows's default palette is the system's colours, not Qt's light one");
        const QPalette designed = TForm1::buttonFacePalette(), standard = QApplication::palette();
        // Compares each colour role in all three groups. A disabled or inactive colour that
        // differed would show only in some states of the window.
        for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            for (int role = 0; role < QPalette::NColorRoles; ++role)
                QCOMPARE(designed.color(group, QPalette::ColorRole(role)), standard.color(group, QPalette::ColorRole(role)));
        // Fixes the actual shade as well, since the comparison above would also pass if both
        // palettes had changed together.
        QCOMPARE(designed.color(QPalette::Window), QColor(239, 239, 239));
    }

    // Nothing moves; only the status's height follows the window's.
    void resize_movesNothing()
    {
        const auto geometries = [this] {
            QList<QRect> rects;
            // The status's height is replaced by 0 in the list, so the comparison covers its place
            // and width but leaves out the one measure that may change.
            for (QWidget *w : form->findChildren<QWidget *>())
                rects << (w == ui().Label6 ? QRect(w->pos(), QSize(w->width(), 0)) : w->geometry());
            return rects;
        };
        const QList<QRect> before = geometries();
        form->resize(700, 500);
        QCOMPARE(geometries(), before);
        QCOMPARE(ui().Label6->height(), 500 - 216 - 8);
        // The window is now shorter than the place where the status begins: 90 - 216 - 8 is
        // negative, so the status keeps its least height of 65.
        form->resize(120, 90);
        QCOMPARE(geometries(), before);
        QCOMPARE(ui().Label6->height(), 65);
    }

    // A burst of presses on the indicators and the port buttons, checked
    // against a model after every event: indicators flip only on their own
    // presses, a port change zeroes the lines and whitens every indicator,
    // and an indicator is white exactly when its line was last written 0 on
    // the current port.
    void rapidInput()
    {
        const QStringList lines{"RTS", "TXD", "DTR"};
        const QList<TColor> onColours{clRed, clLime, clYellow};
        QList<bool> shownOn{false, false, false};
        QHash<QString, int> written{{"RTS", 0}, {"TXD", 0}, {"DTR", 0}};
        int port = 1;
        QRandomGenerator random(20261215);

        for (int i = 0; i < 5000; ++i) {
            FakePort::calls().clear();
            const int pick = random.bounded(5);
            if (pick < 3) {
                TShape *shapes[] = {ui().Shape1, ui().Shape2, ui().Shape3};
                const Qt::MouseButton buttons[] = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton};
                QTest::mousePress(shapes[pick], buttons[random.bounded(3)]);
                shownOn[pick] = !shownOn[pick];
            } else {
                const int target = pick - 2;  // port 1 or 2
                QTest::mouseClick(target == 1 ? ui().RadioButton1 : ui().RadioButton2, Qt::LeftButton);
                if (target != port)
                    shownOn = {false, false, false};
                port = target;
            }
            for (const QString &call : FakePort::calls()) {
                if (call.startsWith("OPENCOM"))
                    QCOMPARE(call, QString("OPENCOM(COM%1:1200,N,8,1)").arg(port));
                else
                    written[call.left(3)] = call.mid(4, 1).toInt();
            }
            for (int c = 0; c < 3; ++c) {
                QCOMPARE(fills()[c], shownOn[c] ? onColours[c] : clWhite);
                QCOMPARE(written[lines[c]], shownOn[c] ? 1 : 0);
            }
        }
    }

    void close_runsExitSequenceOnceWhenHidden()
    {
        QTest::mousePress(ui().Shape1, Qt::LeftButton);
        FakePort::calls().clear();
        QList<bool> visibleAtCall;
        // The hook runs inside form.reset(), when the unique_ptr has already let go of the form
        // and get() would give null, so a plain pointer is kept.
        TForm1 *window = form.get();
        FakePort::onCall = [&] { visibleAtCall << window->isVisible(); };

        QVERIFY(form->close());
        QCOMPARE(FakePort::calls(), QStringList());  // the event loop ends first
        // Destroying the form is what runs the exit sequence. Each line is written 0 once, in the
        // order TXD, DTR, RTS, which differs from the RTS, TXD, DTR of a port change.
        form.reset();
        QCOMPARE(FakePort::calls(), QStringList({"TXD(0)", "DTR(0)", "RTS(0)"}));
        // One entry for each of the three calls, all false: the window had left the screen before
        // the first line was written.
        QCOMPARE(visibleAtCall, QList<bool>({false, false, false}));
    }
};

// Makes the QApplication and runs the private slots. The moc output is included below because the
// class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(WindowTest)
#include "tst_window.moc"
