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

constexpr QChar breakHere(0x200B);  // a zero-width space: a line may break there

// Paths break after their slashes, so that a long path wraps instead of
// running out of the window; the part from `anywhereFrom` (a device's name,
// whose pieces may be long) may break after any character.
QString withBreaks(const QString &text, qsizetype anywhereFrom = 0, qsizetype anywhereLength = 0)
{
    QString shown;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        shown += c;
        if (c == u'/' || (i >= anywhereFrom && i < anywhereFrom + anywhereLength))
            shown += breakHere;
    }
    return shown;
}

// `part` with `keep` of its characters: its beginning and its end, where a
// device's own name and its interface stand.
QString shortened(const QString &part, qsizetype keep)
{
    const qsizetype head = keep * 3 / 5;
    return part.left(head) + QChar(0x2026) + part.right(keep - head);
}

} // namespace

TStatus::TStatus(QWidget *parent)
    : QLabel(parent)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleStatus), true);
    Q_UNUSED(factoryInstalled);
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    hide();
    QAccessible::installActivationObserver(this);
}

TStatus::~TStatus()
{
    QAccessible::removeActivationObserver(this);
}

void TStatus::say(const QString &text, const QString &shortenable)
{
    if (text == m_text && shortenable == m_shortenable)
        return;
    m_text = text;
    m_shortenable = shortenable;
    setToolTip(text);
    fit();
    if (text.isEmpty()) {
        hide();
    } else if (isVisible()) {
        announce();  // already showing: as if it had just appeared
    } else {
        show();
    }
}

// Screen readers are reached once Qt has found their bus, which it asks for
// after the window is up, or once that bus appears: a status shown before
// then was announced to no one. Queued: Qt tells of the change before it can
// carry events.
void TStatus::accessibilityActiveChanged(bool active)
{
    if (active)
        QMetaObject::invokeMethod(this, &TStatus::announce, Qt::QueuedConnection);
}

void TStatus::announce()
{
    if (!isVisible())
        return;
    QAccessibleEvent event(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&event);
}

void TStatus::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    fit();
}

void TStatus::fit()
{
    const qsizetype at = m_shortenable.isEmpty() ? -1 : m_text.indexOf(m_shortenable);
    const auto display = [&](qsizetype keep) {
        if (at < 0)
            return setText(withBreaks(m_text));
        const QString part = keep < m_shortenable.size() ? shortened(m_shortenable, keep) : m_shortenable;
        setText(withBreaks(QString(m_text).replace(at, m_shortenable.size(), part), at, part.size()));
    };
    const auto fits = [this] { return heightForWidth(width()) <= height(); };
    display(m_shortenable.size());
    if (at < 0 || fits())
        return;
    // The longest shortening that fits; at the least the part's first and
    // last few characters stay.
    qsizetype fitting = 6, tooLong = m_shortenable.size();
    while (tooLong - fitting > 1) {
        const qsizetype keep = (fitting + tooLong) / 2;
        display(keep);
        (fits() ? fitting : tooLong) = keep;
    }
    display(fitting);
}
