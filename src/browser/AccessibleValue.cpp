/*
 * Gives marked labels an accessible interface of their own: makeValueLabel sets a property on the
 * label, the factory recognises it and builds the interface, and publishValue changes the
 * description that this interface reports as the value.
 */
#include "browser/AccessibleValue.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QLabel>

namespace {

const char kValueLabel[] = "ordenixDetailsValue";

class ValueLabelAccessible final : public QAccessibleWidget
{
public:
    explicit ValueLabelAccessible(QWidget *w)
        : QAccessibleWidget(w, QAccessible::StaticText)
    {
    }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value || t == QAccessible::Description)
            return widget()->accessibleDescription();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *valueLabelAccessible(const QString &key, QObject *object)
{
    // Null for other objects leaves them to Qt's remaining factories.
    if (key == QLatin1String("QLabel") && object && object->isWidgetType() && object->property(kValueLabel).toBool())
        return new ValueLabelAccessible(static_cast<QWidget *>(object));
    return nullptr;
}

} // namespace

void makeValueLabel(QLabel *label)
{
    // A static local, so the factory is installed once however many labels are marked.
    static const bool installed = [] {
        QAccessible::installFactory(valueLabelAccessible);
        return true;
    }();
    Q_UNUSED(installed);
    // Marked before the query below, which may itself create the interface through the factory.
    label->setProperty(kValueLabel, true);
    // An interface made for the plain label before (naming it may make one)
    // is dropped, so that the next question gets the value label's.
    if (QAccessibleInterface *made = QAccessible::queryAccessibleInterface(label);
        made && !dynamic_cast<ValueLabelAccessible *>(made))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

void publishValue(QLabel *label, const QString &value)
{
    // An unchanged value is not announced again.
    if (label->accessibleDescription() == value)
        return;
    label->setAccessibleDescription(value);
    QAccessibleValueChangeEvent event(label, value);
    QAccessible::updateAccessibility(&event);
}
