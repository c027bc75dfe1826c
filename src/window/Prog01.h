// SPDX-License-Identifier: MIT
#pragma once

#include "RelayRules.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <array>
#include <memory>
#include <optional>

namespace Ui { class TForm1; }
class QDialog;
class QMenu;
class QMessageBox;
class Relays;
class Scripts;

// The one window: three relay indicators and the COM1/COM2 choice. Its
// handlers hand each event to the relays, and it shows what they are.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    // Outer size, frame included, at 96 dpi.
    static constexpr QSize outerSize {347, 319};

    // The light button-face palette the form was designed on (Qt's own light
    // colours), for the whole application: a dark desktop theme would put
    // the form's navy and green texts on dark grey.
    static QPalette buttonFacePalette();

    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    Ui::TForm1 &ui() { return *m_ui; }

public slots:
    void FormCreate();
    void Relej1(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);
    void Relej2(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);
    void Relej3(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);
    void Kraj_programa();
    void promeni_com1();
    void promeni_com21();
    void izbor_uredjaja(QPoint pos);
    void pravila_releja1(QPoint pos);
    void pravila_releja2(QPoint pos);
    void pravila_releja3(QPoint pos);

public:
    // The relays this window shows and switches.
    Relays &relays() { return *m_relays; }

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fitOuterSize();
    void render();
    void press(int relay);
    void openRules(int relay);

    std::unique_ptr<Ui::TForm1> m_ui;
    QSize m_frame;  // frame size the client size was last derived from
    Relays *m_relays;
    Scripts *m_scripts = nullptr;  // from the start sequence on
    QPointer<QMenu> m_deviceMenu;
    QPointer<QMessageBox> m_question;  // whether to switch on a relay that asks first
    QPointer<QDialog> m_rulesDialog;
    // What the indicators' tooltips were last written for.
    std::optional<RelayRules> m_rulesShown;
    std::array<bool, 3> m_pendingShown {};
};
