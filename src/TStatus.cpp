// SPDX-License-Identifier: MIT
#include "TStatus.h"

#include <QtGui/QAccessible>
#include <QtWidgets/QAccessibleWidget>

namespace {

// A notification, which Orca reads out as soon as it shows; a plain label is
// read only when it has the focus.
class AccessibleStatus : public QAccessibleWidget
{
public:
    explicit AccessibleStatus(TStatus *status)
        : QAccessibleWidget(status, QAccessible::Notification)
    {
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<TStatus *>(widget())->said();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *accessibleStatus(const QString &className, QObject *object)
{
    if (className == QLatin1String("TStatus") && object && object->isWidgetType())
        return new AccessibleStatus(static_cast<TStatus *>(object));
    return nullptr;
}

// Paths break after their separators, so that a long /dev/serial/by-id name
// wraps instead of running out of the window.
QString withBreaks(const QString &text)
{
    QString shown;
    for (const QChar c : text) {
        shown += c;
        if (c == u'/' || c == u'_')
            shown += QChar(0x200B);  // zero-width space
    }
    return shown;
}

} // namespace

TStatus::TStatus(QWidget *parent)
    : QLabel(parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleStatus), true);
    Q_UNUSED(factoryInstalled);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hide();
}

void TStatus::say(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    setText(withBreaks(text));
    if (text.isEmpty()) {
        hide();
    } else if (isVisible()) {
        // Already showing: announced as if it had just appeared.
        QAccessibleEvent event(this, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&event);
    } else {
        show();
    }
}
