// SPDX-License-Identifier: MIT
#pragma once

#include "PORTINC.h"
#include "TColor.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtWidgets/QWidget>

#include <array>
#include <memory>
#include <optional>

namespace Ui { class TForm1; }
class PortWatch;
class QMenu;
class SleepWatch;
class TShape;

// The one window: three relay indicators and the COM1/COM2 choice. Its
// handlers drive the relay board through the serial-line operations.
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

    // The longest pulse a script may ask for: a day.
    static constexpr int longestPulse = 24 * 60 * 60 * 1000;

signals:
    // What a script can see may have changed: an indicator, the port, its
    // device or the status.
    void stateChanged();

public slots:
    void FormCreate();
    void Relej1(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);
    void Relej2(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);
    void Relej3(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint pos);
    void Kraj_programa();
    void promeni_com1();
    void promeni_com21();
    void izbor_uredjaja(QPoint pos);

    // A script's requests, taken as presses are: the indicator changes and
    // the line follows, after a try of the port where the relays cannot be
    // reached. Where they still cannot, or not the line a relay needs, the
    // status text comes back and nothing was changed for the request; else
    // an empty text. Relays are 0 to 2 here (Re1 to Re3).
    QString postavi(const std::array<std::optional<bool>, 3> &relays);  // several in one step
    QString prebaci(int relay);
    QString impuls(int relay, int milliseconds);  // on at once, off after; a press on it cancels the off
    QString iskljuci_sve();                        // all off, in the exit order
    void izaberi_com(int com);                     // 1 or 2, as the port buttons choose

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    void portsNoticed();
    void portsChanged();
    void pred_spavanje();

private:
    void fitOuterSize();
    std::array<TShape *, 3> indicators() const;  // Re1 to Re3
    void stopPulse(int relay);
    void stopPulses();
    void startIfPending();
    void beforePress();
    void openSelectedPort();
    void lookAtPort();
    void showPortState();
    void deviceChosen(int com, const QString &device);

    std::unique_ptr<Ui::TForm1> m_ui;
    QSize m_frame;  // frame size the client size was last derived from
    bool m_startPending = true;
    PortProblem m_problem;  // what the window says, if anything
    QString m_notKept;      // where a device chosen in this session could not be kept
    PortWatch *m_watch;
    SleepWatch *m_sleep = nullptr;  // from the start sequence on
    std::array<QTimer, 3> m_pulses;  // a pulse's pending off, by relay
    QPointer<QMenu> m_deviceMenu;
};
