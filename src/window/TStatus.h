// SPDX-License-Identifier: MIT
#pragma once

#include <QtGui/QAccessible>
#include <QtWidgets/QLabel>

// Why the relays cannot be reached, shown only while they cannot (and in the
// rules dialog, why the rules were not saved). The text is plain: it holds
// names other users choose (a program's name, a device's path, a relay's). Screen readers see a notification named with the whole text,
// announced when it appears or changes, and when they come to it showing.
class TStatus : public QLabel, private QAccessible::ActivationObserver
{
    Q_OBJECT

public:
    explicit TStatus(QWidget *parent = nullptr);
    ~TStatus() override;

    // Shows `text`, whole where it fits; where it does not, `shortenable` (a
    // part of it, such as a long device name) is shortened in its middle
    // until it does. The whole text is also the tooltip. An empty text hides
    // the status.
    void say(const QString &text, const QString &shortenable = {});
    QString said() const { return m_text; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void accessibilityActiveChanged(bool active) override;
    void announce();
    void fit();

    QString m_text;
    QString m_shortenable;
};
