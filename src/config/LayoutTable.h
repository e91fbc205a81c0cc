#pragma once
// Building a window's controls from a layout table: one row per control,
// read top to bottom, each naming the member it fills (whose type is the
// control's kind), its object name, caption, and place and size in twips.
// The windows keep what is special to one control beside their table.
#include "common/Twips.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include <type_traits>
#include <variant>

namespace LayoutTable {

// The member a row fills; its type says which control is made.
using Slot = std::variant<QFrame **, QGroupBox **, QLabel **, QLineEdit **, QPlainTextEdit **, QCheckBox **,
                          QPushButton **, QProgressBar **, QComboBox **>;

// One row of a window's layout table. `Member` is the window's variant of the
// members it fills (Slot, or one of its own); `Where` names what the control
// sits on (the window's own enum or a member of it; std::monostate when all
// sit on one widget); `Start` is the window's start state and look (flags, or
// an enum of its own). The columns after `start` have defaults, so a window
// whose table does not use them leaves them out.
template <class Member, class Where = std::monostate, class Start = unsigned>
struct Control
{
    Member control;                   // the member it fills; its type is the kind
    const char *name;                 // object name
    const char *caption;              // title of a group box, text of a label or button
    const char *accessible;           // accessible name; null: the caption without "&"
    Where in;                         // what it sits on
    double left, top, width, height;  // twips within that; what a side of 0 means is the window's
    Start start{};                    // start state and look
    Qt::Alignment align{};            // of a label's text or picture; {}: Qt's own
    const char *tip = "";             // tool tip
    double points = 0;                // Arial size; 0: the window's font
    bool bold = false;                // with points
};

// A caption without its access-key marker, as accessible names take it.
inline QString plainCaption(QString caption)
{
    return caption.remove(QLatin1Char('&'));
}

// Makes the control of `slot` under `parent`, stores it in the slot, and
// gives it its object name, its caption (title of a group box, text of a
// label or button) and its accessible name (`accessible`, or the caption
// without its access-key marker when null).
inline QWidget *make(const Slot &slot, QWidget *parent, const char *objectName, const char *caption,
                     const char *accessible)
{
    const QString text = QString::fromUtf8(caption ? caption : "");
    QWidget *made = std::visit(
        [&](auto **member) -> QWidget * {
            using Control = std::remove_pointer_t<std::remove_pointer_t<decltype(member)>>;
            auto *control = new Control(parent);
            if constexpr (std::is_same_v<Control, QGroupBox>)
                control->setTitle(text);
            else if constexpr (std::is_same_v<Control, QLabel> || std::is_base_of_v<QAbstractButton, Control>)
                control->setText(text);
            *member = control;
            return control;
        },
        slot);
    made->setObjectName(QLatin1String(objectName));
    made->setAccessibleName(accessible ? QString::fromUtf8(accessible) : plainCaption(text));
    return made;
}

// The control of a table row whose member variant is the window's own
// (any of Slot's kinds), made as make() does.
template <class Row>
QWidget *makeRow(const Row &row, QWidget *parent)
{
    return std::visit(
        [&](auto **member) -> QWidget * { return make(member, parent, row.name, row.caption, row.accessible); },
        row.control);
}

// Places a control; a label of width 0 is sized to its caption instead.
inline void place(QWidget *control, double left, double top, double width, double height)
{
    if (width == 0) {
        control->adjustSize();
        control->move(Twips::toPx(left), Twips::toPx(top));
    } else {
        control->setGeometry(Twips::rect(left, top, width, height));
    }
}

} // namespace LayoutTable
