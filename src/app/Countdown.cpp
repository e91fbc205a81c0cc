/*
 * Moves a value from 0 to 100 with a repeating timer and calls onCheck on the tick that finds it
 * full. The switch and the tick length both end in updateTimer, which alone starts or stops the
 * timer.
 */
#include "app/Countdown.h"

Countdown::Countdown(QObject *parent)
    : QObject(parent)
{
    m_timer.setObjectName(QStringLiteral("Timer1"));
    connect(&m_timer, &QTimer::timeout, this, &Countdown::tick);
    updateTimer();
}

void Countdown::setEnabled(bool enabled)
{
    m_enabled = enabled;
    if (!enabled)
        setValue(0);
    updateTimer();
}

void Countdown::setTickLength(int ms)
{
    m_tickMs = ms > 0 ? ms : 0;
    updateTimer();
}

void Countdown::setValue(int value)
{
    if (value == m_value)
        return;
    m_value = value;
    emit valueChanged(m_value);
}

void Countdown::tick()
{
    if (m_value < kBarMax) {
        setValue(m_value + 1);
        return;
    }
    // At 2000 ms, 100 ticks fill the bar and the 101st gets here, after 202 seconds. The bar stays
    // full until onCheck returns.
    if (onCheck)
        onCheck();
    setValue(0);
}

void Countdown::updateTimer()
{
    if (m_enabled && m_tickMs > 0)
        m_timer.start(m_tickMs);   // a new length starts a fresh tick
    else
        m_timer.stop();
}
