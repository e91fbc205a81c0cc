// Measures the message details window on a big archive.
//   bench_browser --generate PATH ROWS   fills a new archive with ROWS messages
//   bench_browser --measure PATH         opens the window on it, moves to the
//                                        last row, prints times and memory
#include "browser/MessageRecordSet.h"
#include "browser/newFrmMail.h"
#include "config/MailSettings.h"
#include "store/ArchiveDatabase.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTextStream>
#include <QToolButton>

#include <cstdio>

namespace {

// Buffered: text reaches standard output when the buffer fills or when the stream is destroyed at
// exit, so a line can appear well after the step it reports.
QTextStream out(stdout);

// Peak and current resident set size of this process, in MiB.
double statusMiB(const char *key)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The colon keeps a key from matching a longer one that starts the same way. A line "VmRSS:
    // 20480 kB" leaves "20480 kB" after the trim; its first word divided by 1024 gives 20. A
    // missing key or file gives -1.
    const QByteArray wanted = QByteArray(key) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(wanted))
            return line.mid(wanted.size()).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return -1;
}

const char *kWords[] = {"archive", "server", "invoice", "meeting", "report", "quarter", "please", "review",
                        "attached", "schedule", "project", "budget", "update", "customer", "order", "delivery",
                        "thanks", "regards", "question", "the", "and", "for", "with", "about", "from", "this",
                        "that", "will", "have", "next", "week", "team", "draft", "final", "notes", "call"};

// Random words, with CR LF after the word that takes a line past 70 characters. The result has at
// least `chars` characters and at most `chars` + 9: the last word starts below the limit and adds
// up to 8 letters and a two-character line end, which the spare 16 of the reserve cover.
QString words(QRandomGenerator &rng, int chars)
{
    QString s;
    s.reserve(chars + 16);
    int line = 0;
    while (s.size() < chars) {
        const QString w = QLatin1String(kWords[rng.bounded(int(std::size(kWords)))]);
        s += w;
        line += int(w.size()) + 1;
        if (line > 70) {
            s += QLatin1String("\r\n");
            line = 0;
        } else {
            s += QLatin1Char(' ');
        }
    }
    return s;
}

QString address(QRandomGenerator &rng)
{
    return QStringLiteral("user%1@host%2.example.org").arg(rng.bounded(5000)).arg(rng.bounded(300));
}

int generate(const QString &path, int rows)
{
    if (QFileInfo::exists(path)) {
        out << "archive exists, left as it is: " << path << "\n";
        return 0;
    }
    if (createArchiveCommand(path) != 0)
        return 1;
    QString error;
    QSqlDatabase db = openArchiveConnection(path, QStringLiteral("generate"), &error);
    if (!db.isOpen()) {
        out << error << "\n";
        return 1;
    }
    QSqlQuery q(db);
    // Without syncs the fill is faster, and a crash costs no more than a file that can be
    // generated again. SQLite does not change this setting inside a transaction, so it comes
    // before BEGIN.
    q.exec(QStringLiteral("PRAGMA synchronous = OFF"));
    // One transaction for all the rows; otherwise every INSERT would be a commit of its own.
    q.exec(QStringLiteral("BEGIN"));
    // Prepared once, executed per row. The placeholders are filled by position, so the
    // addBindValue() calls below must keep the order of this column list.
    q.prepare(QStringLiteral("INSERT INTO Messages (MailTo, MailFrom, MailCC, Subject, MessageHeader, Category,"
                             " DomainTo, DomainFrom, MessageBody, MessageRecvDate, MessageSendDate, ReturnPath,"
                             " Attachment, RecvDate) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    // The fixed seed gives the same messages at each run. A draw added or removed below changes
    // everything generated after it.
    QRandomGenerator rng(20261215);
    qint64 bytes = 0;
    for (int i = 0; i < rows; ++i) {
        QStringList to;
        for (int n = 1 + rng.bounded(4); n > 0; --n)
            to << address(rng);
        const QString from = address(rng);
        // simplified() turns the line ends from words() into single blanks and trims the end, so
        // the subject stays on one line.
        const QString subject = words(rng, 20 + rng.bounded(60)).simplified();
        // Headers of 1 to 3 KB, bodies of 0.5 to 8 KB (about 3 KB on average).
        const QString header = words(rng, 1000 + rng.bounded(2000));
        // The product of two draws from 0 to 1 leans towards small values. Its mean is 1/4, so the
        // length asked for averages about 500 + 1875 = 2375 characters and stays below 8000.
        const int bodyChars = 500 + int(rng.bounded(1.0) * rng.bounded(1.0) * 7500);
        const QString body = words(rng, bodyChars);
        // Row 30 gives "Tue, 3 Dec 2026 06:30:00 +0000": day 1 + 30 % 28, hour 30 % 24, minute 30.
        const QString date = QStringLiteral("Tue, %1 Dec 2026 %2:%3:00 +0000")
                                 .arg(1 + i % 28)
                                 .arg(i % 24, 2, 10, QLatin1Char('0'))
                                 .arg(i % 60, 2, 10, QLatin1Char('0'));
        q.addBindValue(to.join(QStringLiteral(", ")));
        q.addBindValue(from);
        // About one row in three has a CC address; the null variant stores NULL, not an empty
        // string.
        q.addBindValue(rng.bounded(3) == 0 ? QVariant(address(rng)) : QVariant());
        q.addBindValue(subject);
        q.addBindValue(header);
        q.addBindValue(QStringLiteral("No Category"));
        q.addBindValue(QStringLiteral("example.org"));
        q.addBindValue(QStringLiteral("example.com"));
        q.addBindValue(body);
        q.addBindValue(date);
        q.addBindValue(date);
        q.addBindValue(QStringLiteral("<") + from + QStringLiteral(">"));
        q.addBindValue(rng.bounded(8) == 0 ? QVariant(QStringLiteral("Multi")) : QVariant());
        q.addBindValue(QStringLiteral("2026-12-%1 10:00:00").arg(1 + i % 28, 2, 10, QLatin1Char('0')));
        if (!q.exec()) {
            out << q.lastError().text() << "\n";
            return 1;
        }
        bytes += header.size() + body.size();
    }
    q.exec(QStringLiteral("COMMIT"));
    // Moves what a write-ahead log still holds into the main file, so that the size printed below
    // is that of the whole archive.
    q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // The query lets go of the connection before it is closed.
    q = QSqlQuery();
    db.close();
    out << "generated " << rows << " rows, " << bytes / rows << " characters of header and body per row, file "
        << QFileInfo(path).size() / (1024 * 1024) << " MiB\n";
    return 0;
}

int measure(const QString &path)
{
    out << "archive: " << path << " (" << QFileInfo(path).size() / (1024 * 1024) << " MiB)\n";
    out << "memory before opening: " << statusMiB("VmRSS") << " MiB\n";
    // The window is given no path of its own, so the setting has to name the archive before the
    // window is made.
    mailSettings().DatabasePath = path;

    QElapsedTimer t;
    t.start();
    auto *form = new newFrmMail;
    form->show();
    QApplication::processEvents();
    // The grid's pages come from the record set's reader thread.
    form->DBGrid1->viewport()->repaint();
    // The first repaint asks for the rows in view, this takes in the reader thread's answers, and
    // the second repaint paints them. Without the last two steps the time could leave out the
    // loading of the grid.
    form->recordSet()->takeAnswers();
    form->DBGrid1->viewport()->repaint();
    form->repaint();
    const qint64 openMs = t.elapsed();
    const int rows = form->recordSet()->rowCount();
    // A window without rows, or not on the first one, would give a time that means nothing, so the
    // run ends with exit code 1.
    if (rows == 0 || form->currentRow() != 0) {
        out << "the archive showed no rows: " << form->lastDataError() << "\n";
        return 1;
    }
    out << "rows: " << rows << "\n";
    out << "open (window shown on the first row, grid painted): " << openMs << " ms\n";

    t.restart();
    form->Data1->lastButton->click();
    QApplication::processEvents();
    form->DBGrid1->viewport()->repaint();
    form->recordSet()->takeAnswers();
    form->DBGrid1->viewport()->repaint();
    form->repaint();
    const qint64 lastMs = t.elapsed();
    if (form->currentRow() != rows - 1) {
        out << "did not reach the last row\n";
        return 1;
    }
    out << "move to the last row (card and grid shown): " << lastMs << " ms\n";
    out << "  last row: ID " << form->recordSet()->idAt(rows - 1) << ", subject \"" << form->Subject->text()
        << "\", body " << form->MessageText->document()->characterCount() << " characters\n";

    // Paging through the grid from the end, a screen at a time.
    t.restart();
    for (int i = 0; i < 50; ++i) {
        // sendEvent() delivers at once and does not take ownership, so the event can live on the
        // stack.
        QKeyEvent pgUp(QEvent::KeyPress, Qt::Key_PageUp, Qt::NoModifier);
        QApplication::sendEvent(form->DBGrid1, &pgUp);
        form->DBGrid1->viewport()->repaint();
        form->recordSet()->takeAnswers();
        form->DBGrid1->viewport()->repaint();
    }
    const qint64 pageMs = t.elapsed();
    out << "50 pages up in the grid (each a row change and a repaint): " << pageMs << " ms, "
        << "now on row " << form->currentRow() << "\n";
    out << "grid pages held: " << form->recordSet()->cachedPages() << " of at most "
        << MessageRecordSet::MaxPages << " (" << MessageRecordSet::PageRows << " rows each)\n";
    out << "memory now: " << statusMiB("VmRSS") << " MiB, peak: " << statusMiB("VmHWM") << " MiB\n";

    // What an archive with a missing ID costs once: the exact list of IDs.
    t.restart();
    form->recordSet()->askExactIds();
    // Success takes both an answer and a record set no longer numbered by range. A failure is
    // noted in the printed line but leaves the exit code at 0.
    const bool exact = form->recordSet()->takeAnswers(600000) && !form->recordSet()->numberedByRange();
    out << "reading the exact ID list (done once when an ID is found missing): " << t.elapsed() << " ms"
        << (exact ? "" : " (failed)") << ", memory now " << statusMiB("VmRSS") << " MiB, peak "
        << statusMiB("VmHWM") << " MiB\n";
    delete form;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 4 && args.at(1) == QLatin1String("--generate"))
        return generate(args.at(2), args.at(3).toInt());
    if (args.size() == 3 && args.at(1) == QLatin1String("--measure"))
        return measure(args.at(2));
    std::fprintf(stderr, "usage: bench_browser --generate PATH ROWS | --measure PATH\n");
    return 2;
}
