#pragma once
// The controls of the message details window, named as in its design and
// made from its layout table (DetailsControls::makeControls), with the
// small control of its own they use: the navigation bar of the record set.
#include <QLabel>
#include <QRect>
#include <QWidget>

class QAbstractItemModel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QToolButton;
class QTreeWidget;

// Navigation bar of the record set: first, previous, caption, next, last.
// The buttons are reached with Tab (a click leaves the focus where it is;
// the style draws the focus frame) and pressed with Space, Enter or Return.
// The caption keeps its text; the position in the list ("Message 2 of 3")
// is its value to assistive technology.
class DataNavigator : public QWidget
{
    Q_OBJECT
public:
    explicit DataNavigator(QWidget *parent = nullptr);
    QString caption() const;
    QLabel *captionLabel() const { return m_caption; }
    // The position told: `row` (from 0; -1 for none) of `count` rows.
    void setPosition(int row, int count);
    static QString positionText(int row, int count);
    QString position() const;
    QToolButton *firstButton = nullptr;
    QToolButton *previousButton = nullptr;
    QToolButton *nextButton = nullptr;
    QToolButton *lastButton = nullptr;

signals:
    void moveFirst();
    void movePrevious();
    void moveNext();
    void moveLast();

private:
    QLabel *m_caption = nullptr;
};

// A twips rectangle in pixels that tolerates negative sizes (a very small
// window). Its edges are rounded, not its size: panes that meet in twips
// meet in pixels, without a gap or an overlap.
QRect twipsEdges(double left, double top, double width, double height);

// Every control of the window, as its layout table makes them.
struct DetailsControls {
    QWidget *LeftBorder = nullptr;
    QLabel *SendLabel = nullptr;
    QLabel *ZarvoIcon = nullptr;
    QPushButton *ExitButton = nullptr;
    QWidget *Picture1 = nullptr;
    QToolButton *Toolbar[2] = {nullptr, nullptr};
    QLabel *lblGeneric[5] = {};
    QLineEdit *MailDate = nullptr;
    QLineEdit *MailTo = nullptr;
    QLineEdit *MailFrom = nullptr;
    QLineEdit *MailCopy = nullptr;
    QLineEdit *Subject = nullptr;
    QWidget *Underline[4] = {};
    QWidget *lneBorder2 = nullptr;
    // The current message's attachments under the header, with the
    // buttons that save and open the one chosen.
    QTreeWidget *lstAttachments = nullptr;
    QPushButton *cmdSaveAttachment = nullptr;
    QPushButton *cmdOpenAttachment = nullptr;
    QPlainTextEdit *MessageText = nullptr;
    // The search box above the list and the note beside it.
    QLineEdit *txtSearch = nullptr;
    QLabel *lblSearchCount = nullptr;
    QTableView *DBGrid1 = nullptr;
    DataNavigator *Data1 = nullptr;

protected:
    // Makes every row of the table on `window`, in the order of the rows
    // (later rows lie over earlier ones, a holder comes before what it
    // holds), the grid showing `rows`; then dresses them.
    void makeControls(QWidget *window, QAbstractItemModel *rows);

private:
    // What some controls have beyond their row: pictures, the search box's
    // frame and hints, the attachment list's columns.
    void dressControls();
};
