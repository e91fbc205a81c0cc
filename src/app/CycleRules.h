#pragma once
// Small text rules of the archive cycle, kept free of any object so they
// can be checked on their own.
#include <QString>

namespace CycleRules {

// The leading number of `text`: blanks, an optional sign, digits with an
// optional fraction. A text that does not start with a number gives 0 and
// sets *found to false.
double leadingNumber(const QString &text, bool *found = nullptr);

// The countdown's tick length for an interval text such as "2 minutes":
// its leading number (in minutes) times 600 ms, rounded to whole
// milliseconds. A negative, missing or zero number gives 0 (no ticks); a
// number too large for a timer is capped at the longest tick a timer takes.
int tickLengthMs(const QString &intervalText);

// The port a check hands to the POP3 client: the leading number of the
// port text, rounded to a whole number; 0 when it is not a usable port
// (none, or outside 1..65535).
int portNumber(const QString &portText);

// Length of the status log at which the next check starts with an empty log.
inline constexpr int kLogClearThreshold = 32000;

} // namespace CycleRules
