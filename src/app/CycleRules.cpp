/*
 * Turns the interval and port texts into numbers, both by way of leadingNumber, which ignores
 * whatever follows the number.
 */
#include "app/CycleRules.h"

#include <climits>
#include <cmath>

namespace CycleRules {

double leadingNumber(const QString &text, bool *found)
{
    int i = 0;
    const int n = int(text.size());
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    double value = 0;
    bool digits = false;
    while (i < n && text[i] >= u'0' && text[i] <= u'9') {
        value = value * 10 + (text[i].unicode() - u'0');
        digits = true;
        ++i;
    }
    if (i < n && text[i] == u'.') {
        ++i;
        double scale = 0.1;
        while (i < n && text[i] >= u'0' && text[i] <= u'9') {
            value += (text[i].unicode() - u'0') * scale;
            scale /= 10;
            digits = true;
            ++i;
        }
    }
    if (found)
        *found = digits;
    if (!digits)
        return 0;
    return negative ? -value : value;
}

int tickLengthMs(const QString &intervalText)
{
    const double minutes = leadingNumber(intervalText);
    // Also catches a text without a number, which reads as 0. For "2 minutes" the result is 1200
    // ms, so 100 ticks take two minutes.
    if (!(minutes > 0))
        return 0;
    const double ms = std::round(minutes * 600.0);
    // Capped before the cast, because converting a double beyond the int range is undefined.
    if (ms >= double(INT_MAX))
        return INT_MAX;
    return int(ms);
}

int portNumber(const QString &portText)
{
    const double value = leadingNumber(portText);
    // Halves go to the even neighbour, as the platform's integer conversion did.
    const double rounded = std::nearbyint(value);
    // Tested after rounding: "110.5" gives 110, "0.5" rounds to 0 and "65535.5" to 65536, so the
    // last two yield 0.
    if (rounded < 1 || rounded > 65535)
        return 0;
    return int(rounded);
}

} // namespace CycleRules
