#pragma once
// Labels of the message details window that show a value (the position in
// the list of messages, the search's note): assistive technology reads
// their fixed name as the name and the whole value as their value and
// description, whatever part of it the label has room to show.
#include <QString>

class QLabel;

// Makes `label` a value label. Call it before anything asks for the
// label's accessible interface.
void makeValueLabel(QLabel *label);

// The value label's value is `value` now: its description, and a value
// change told to assistive technology.
void publishValue(QLabel *label, const QString &value);
