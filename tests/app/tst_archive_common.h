/*
 * Gives tests the means to run a check, take down what the cycle tells its view, and compare log
 * and stored rows with what was expected. mixedMailbox() is the common source: a FixtureMessage
 * joins the raw bytes to serve with the names for the log and the row to be stored, and
 * expectedPassLog() derives the log from the same list. After runCheck() has returned, readRows()
 * feeds rowMatches(), and linesFrom() feeds logMatches(). Both comparers report a difference
 * through their result and *why instead of failing the test themselves, so the caller has to check
 * the result.
 */
#pragma once
// Shared by the archive pass tests: a recording view, one check driven
// through the real archive cycle, reading the archive back, and a mailbox of
// messages with the rows the pass must make of them.
#include "app/ArchiveCycle.h"
#include "app/CycleView.h"
#include "store/ArchiveDatabase.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <QtTest>

#include <functional>

// Keeps what the cycle reports in public fields for the test to read, and drops the last-checked
// and busy calls. Nothing is cleared between checks, so a view used for a second check holds the
// output of both.
class RecordingView : public CycleView
{
public:
    // Texts are joined as they come, with no separator added; linesFrom() relies on the CR LF
    // inside the texts themselves.
    QString log;
    QStringList labels;
    QStringList boxes;
    // Sees every text as it is logged (unset: nothing).
    std::function<void(const QString &)> onOutput;

    void OutputText(const QString &sText) override
    {
        // Stored before the callback runs, so onOutput already finds the text in log. The callback
        // runs inside the cycle's own call, which lets a test act in the middle of a pass.
        log += sText;
        if (onOutput)
            onOutput(sText);
    }
    void messageBox(const QString &text) override { boxes << text; }
    void setMessagesReceived(const QString &text) override { labels << text; }
    void setLastChecked(const QString &) override {}
    void setBusy(bool) override {}

    // The log from the first line that starts with `first` on, split into
    // lines (CR LF removed); empty when no line starts so.
    QStringList linesFrom(const QString &first) const
    {
        QStringList lines = log.split(QStringLiteral("\r\n"));
        // The final CR LF leaves an empty piece that is no line: "a\r\nb\r\n" splits into "a", "b"
        // and "". Empty lines further up are kept.
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        // The first match counts. This matters because "Adding to Ordenix Database" comes once for
        // each message, and the log has to be compared from the first of them.
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith(first))
                return lines.mid(i);
        }
        return {};
    }
};

// One check through the archive cycle; true when it completed (batch stored
// and deleted, or nothing waiting).
inline bool runCheck(ArchiveCycle &cycle, const QString &host, int port, const QString &login,
                     const QString &password)
{
    // Only checkEnded ends the wait, so the cycle has to emit it once CheckMail() has been called,
    // whatever the outcome.
    bool ended = false;
    bool completed = false;
    QEventLoop loop;
    // The lambda refers to the locals above, so the connection must not outlive this call; the
    // disconnect below sees to that while the cycle lives on.
    auto c = QObject::connect(&cycle, &ArchiveCycle::checkEnded, &loop, [&](bool ok) {
        ended = true;
        completed = ok;
        loop.quit();
    });
    cycle.CheckMail(host, QString::number(port), login, password);
    // The signal may come during CheckMail() itself. quit() has no effect on a loop that is not
    // yet running, so without this test exec() would wait for a signal that has already passed.
    if (!ended)
        loop.exec();
    QObject::disconnect(c);
    return completed;
}

using Row = QMap<QString, QVariant>;

// Built on first use and shared by reading, expecting and comparing. The order matters to
// readRows(), which fetches values by position, and a column not listed here is not compared at
// all.
inline const QStringList &archiveColumns()
{
    static const QStringList columns = {
        "MailTo", "MailFrom", "MailCC", "Subject", "MessageHeader", "Category", "DomainTo",
        "DomainFrom", "MessageBody", "MessageRecvDate", "MessageSendDate", "ReturnPath",
        "Attachment", "RecvDate"};
    return columns;
}

// Every row of the archive in the order stored, columns by name (ID left out).
inline QList<Row> readRows(const QString &path)
{
    QList<Row> rows;
    const QString name = QStringLiteral("read-rows");
    {
        QString error;
        QSqlDatabase db = openArchiveConnection(path, name, &error);
        // A failure is only a warning in the test output and gives an empty list, so an empty
        // result may mean an unreadable archive as well as one without messages.
        if (!db.isOpen()) {
            qWarning("cannot read %s: %s", qPrintable(path), qPrintable(error));
            return rows;
        }
        QSqlQuery q(db);
        // The rows are read once from first to last, so the driver need not keep them for moving
        // back.
        q.setForwardOnly(true);
        // The columns are selected in the order of archiveColumns(), so value(i) below belongs to
        // column i. ID serves for the order only.
        if (!q.exec(QStringLiteral("SELECT %1 FROM Messages ORDER BY ID").arg(archiveColumns().join(u',')))) {
            qWarning("%s", qPrintable(q.lastError().text()));
            return rows;
        }
        while (q.next()) {
            Row r;
            for (int i = 0; i < archiveColumns().size(); ++i)
                r.insert(archiveColumns().at(i), q.value(i));
            rows << r;
        }
    }
    // Allowed only once db and q are gone, which is why they live in a block of their own; Qt
    // warns about a connection that is still in use when it is removed.
    QSqlDatabase::removeDatabase(name);
    return rows;
}

// Compares one stored row with the expected one, column by column; NULL
// (column left unset) is told apart from empty text.
inline bool rowMatches(const Row &actual, const Row &expected, QString *why)
{
    // Stops at the first column that differs and names it in *why; on a match *why is left as it
    // was.
    for (const QString &column : archiveColumns()) {
        // value() gives a null QVariant for a missing key, so a column missing from the map counts
        // as NULL.
        const QVariant a = actual.value(column);
        const QVariant e = expected.value(column);
        // An expected null accepts only NULL, and an expected text, even an empty one, needs a
        // stored value. Both sides are compared as text, so RecvDate has to read back in the form
        // "1997-12-05 17:31:42".
        const bool same = e.isNull() ? a.isNull() : (!a.isNull() && a.toString() == e.toString());
        // The three texts go in through one arg() call, so a "%1" inside a stored value is not
        // replaced in its turn.
        if (!same) {
            *why = QStringLiteral("%1: got %2, expected %3")
                       .arg(column, a.isNull() ? QStringLiteral("NULL") : '"' + a.toString() + '"',
                            e.isNull() ? QStringLiteral("NULL") : '"' + e.toString() + '"');
            return false;
        }
    }
    return true;
}

// An address list of exactly `length` characters with no blank at its end.
inline QByteArray addressList(int length, const QByteArray &domain)
{
    QByteArray s;
    // Adds whole addresses until the length is reached or passed. With "lists.example" the first
    // takes 21 characters and each further one 23 with its comma and blank: eleven make 251, the
    // twelfth makes 274, and the cut below brings that to 254 or 255.
    for (int i = 0; s.size() < length; ++i) {
        if (!s.isEmpty())
            s += ", ";
        // Padding to three digits keeps the entries equally long up to user999.
        s += "user" + QByteArray::number(i).rightJustified(3, '0') + '@' + domain;
    }
    s.truncate(length);
    // The cut can fall just after a comma and blank, as it would at 253 in the example above. A
    // blank at the end might be trimmed on the way, and the list would lose the exact length it
    // was made for.
    if (s.endsWith(' '))
        s[length - 1] = 'x';
    return s;
}

// Filled by position in mixedMailbox(), so the order of the fields must not change without
// changing the initialisers there.
struct FixtureMessage
{
    QByteArray raw;        // the message as the server holds it
    QString sender;        // as the log line names it
    // Can differ from MailTo in the row: a list that was too long is logged in full, while the
    // column holds a notice.
    QString mailTo;        // as the log line names it
    // Makes expectedPassLog() add an "Error parsing header - " line for this message.
    bool headerFails = false;
    Row row;               // the row the pass must store
};

// Starts with all archive columns null and then sets the given ones, so a column left out is
// expected to be NULL and is not ignored. A misspelt name only adds a key that rowMatches() does
// not look at, while the real column stays expected as NULL.
inline Row makeRow(std::initializer_list<std::pair<const char *, QVariant>> values)
{
    Row r;
    for (const QString &c : archiveColumns())
        r.insert(c, QVariant());
    for (const auto &[k, v] : values)
        r.insert(QString::fromLatin1(k), v);
    return r;
}

// The mixed mailbox: plain; multipart with a base64 attachment; uuencoded;
// lists of 254 and 255 characters; an empty body whose lists were moved; no
// Date; no Return-Path.
inline QList<FixtureMessage> mixedMailbox()
{
    QList<FixtureMessage> m;
    // The messages below are put together from a header block h, an empty line and a body. The
    // rows expect MessageHeader to be h with its last CR LF, but without the empty line.
    const QByteArray textType = "Content-Type: text/plain; charset=us-ascii\r\n";

    {   // plain
        // MessageRecvDate is taken from the Date line and MessageSendDate from the Received line.
        // The two times differ, here 17:31:42 and 17:31:40, so that a mix-up shows.
        const QByteArray h = "Return-Path: <alice@example.com>\r\n"
                             "Received: from mx.example.com by pop.example.org for <bob@example.org>; Fri, 5 Dec 1997 17:31:40 -0800\r\n"
                             "From: Alice <alice@example.com>\r\n"
                             "To: bob@example.org\r\n"
                             "Subject: Plain one\r\n"
                             "Date: Fri, 5 Dec 1997 17:31:42 -0800\r\n" + textType;
        // The text after "-> " up to the LF becomes the category, which is why the row expects
        // "Sales\r" with its CR. The line itself stays in the body.
        const QByteArray b = "-> Sales\r\nHello Bob.\r\n";
        // The domain columns hold just the part between the '@' and the next dot, so example.org
        // and example.com both give "example". ReturnPath keeps the blank after the colon.
        // RecvDate is the Date line's time as written, with the offset -0800 not applied.
        m << FixtureMessage{h + "\r\n" + b, "Alice <alice@example.com>", "bob@example.org", false,
                            makeRow({{"MailTo", "bob@example.org"},
                                     {"MailFrom", "Alice <alice@example.com>"},
                                     {"Subject", "Plain one"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "Sales\r"},
                                     {"DomainTo", "example"},
                                     {"DomainFrom", "example"},
                                     {"MessageBody", QString::fromLatin1(b)},
                                     {"MessageRecvDate", "Fri, 5 Dec 1997 17:31:42 -0800"},
                                     {"MessageSendDate", "Fri, 5 Dec 1997 17:31:40 -0800"},
                                     {"ReturnPath", " <alice@example.com>"},
                                     {"Attachment", "Text"},
                                     {"RecvDate", "1997-12-05 17:31:42"}})};
    }
    {   // multipart with a base64 attachment: the attachment section is cut out
        // To names another domain than the Received line does, so DomainTo "south" shows that the
        // To line is the source.
        const QByteArray h = "Return-Path: <carol@north.example>\r\n"
                             "Received: from mx by pop for <bob@example.org>; Mon, 8 Dec 1997 10:02:10 GMT\r\n"
                             "From: Carol <carol@north.example>\r\n"
                             "To: bob@south.example\r\n"
                             "Cc: dave@east.example\r\n"
                             "Subject: Report attached\r\n"
                             "Date: Mon, 8 Dec 1997 10:02:11 GMT\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"----=_NextPart_000_0001\"\r\n";
        // The part of the body that stays, up to the Content-Disposition line. Boundary lines
        // carry two dashes more than the value in the header: "----=_NextPart" there,
        // "------=_NextPart" here.
        const QByteArray kept = "This is a multi-part message in MIME format.\r\n\r\n"
                                "------=_NextPart_000_0001\r\n" + textType + "\r\n"
                                "-> Reports\r\nSee the attachment.\r\n\r\n"
                                "------=_NextPart_000_0001\r\n"
                                "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                                "Content-Transfer-Encoding: base64\r\n";
        // The cut starts after the first character of the Content-Disposition line and ends at the
        // closing boundary. The row therefore expects a single "C" directly before
        // "------=_NextPart_000_0001--".
        const QByteArray b = kept
            + "Content-Disposition: attachment; filename=\"report.pdf\"\r\n\r\n"
              "JVBERi0xLjQKJcfsj6IKNSAwIG9iago8PC9MZW5ndGggNiAwIFI+PgpzdHJlYW0K\r\n"
              "eJwrVAhUKFQw0DMwUjAAQSjPSU8tUcjMTUwHQgWTVKVAMXjAFH4KZW5kc3RyZWFt\r\n\r\n"
              "------=_NextPart_000_0001--\r\n";
        m << FixtureMessage{h + "\r\n" + b, "Carol <carol@north.example>", "bob@south.example", false,
                            makeRow({{"MailTo", "bob@south.example"},
                                     {"MailFrom", "Carol <carol@north.example>"},
                                     {"MailCC", "dave@east.example"},
                                     {"Subject", "Report attached"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "Reports\r"},
                                     {"DomainTo", "south"},
                                     {"DomainFrom", "north"},
                                     {"MessageBody", QString::fromLatin1(kept + "C------=_NextPart_000_0001--\r\n")},
                                     {"MessageRecvDate", "Mon, 8 Dec 1997 10:02:11 GMT"},
                                     {"MessageSendDate", "Mon, 8 Dec 1997 10:02:10 GMT"},
                                     {"ReturnPath", " <carol@north.example>"},
                                     {"Attachment", "Multiple"},
                                     {"RecvDate", "1997-12-08 10:02:11"}})};
    }
    {   // uuencoded block: removed with its begin and end lines
        const QByteArray h = "Return-Path: <erin@west.example>\r\n"
                             "Received: from mx by pop for <bob@example.org>; Wed, 10 Dec 1997 08:15:00 EST\r\n"
                             "From: erin@west.example\r\n"
                             "To: bob@example.org\r\n"
                             "Subject: File\r\n"
                             "Date: Wed, 10 Dec 1997 08:15:01 EST\r\n" + textType;
        // The cut runs from the LF before "begin" to the end of the word "end". The CR before it
        // and the CR LF after it remain, which gives "Here is the file:\r\r\nRegards." in the row.
        const QByteArray b = "-> Files\r\nHere is the file:\r\nbegin 600 notes.txt\r\n"
                             "M5&AI<R!I<R!A('1E<W0@9FEL92!F;W(@=&AE(&%R8VAI=F4@<&%S<RX*\r\n`\r\nend\r\nRegards.\r\n";
        m << FixtureMessage{h + "\r\n" + b, "erin@west.example", "bob@example.org", false,
                            makeRow({{"MailTo", "bob@example.org"},
                                     {"MailFrom", "erin@west.example"},
                                     {"Subject", "File"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "Files\r"},
                                     {"DomainTo", "example"},
                                     {"DomainFrom", "west"},
                                     {"MessageBody", "-> Files\r\nHere is the file:\r\r\nRegards.\r\n"},
                                     {"MessageRecvDate", "Wed, 10 Dec 1997 08:15:01 EST"},
                                     {"MessageSendDate", "Wed, 10 Dec 1997 08:15:00 EST"},
                                     {"ReturnPath", " <erin@west.example>"},
                                     {"Attachment", "Text"},
                                     {"RecvDate", "1997-12-10 08:15:01"}})};
    }
    // These are compared character for character with the stored columns, so they must keep the
    // exact wording that the pass writes.
    const QString toNotice = QStringLiteral("'MAIL TO' LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");
    const QString ccNotice = QStringLiteral("CC LIST TO LONG TO LIST HERE - MOVED TO TOP OF MESSAGE");
    // Makes two messages with the roles swapped, so that both To and Cc are tried on either side
    // of the limit.
    for (int toLength : {254, 255}) {
        // One list of 254 characters stays in its column, the other of 255
        // moves to the top of the body.
        const int ccLength = toLength == 254 ? 255 : 254;
        const QByteArray to = addressList(toLength, "lists.example");
        const QByteArray cc = addressList(ccLength, "copies.example");
        const QByteArray h = "Return-Path: <lists@example.com>\r\n"
                             "Received: from mx by pop for <bob@example.org>; Sat, 6 Dec 1997 23:59:58 +1000\r\n"
                             "From: Lists <lists@example.com>\r\n"
                             "To: " + to + "\r\n"
                             "Cc: " + cc + "\r\n"
                             "Subject: Long lists\r\n"
                             "Date: Sat, 6 Dec 1997 23:59:59 +1000\r\n" + textType;
        const QByteArray b = "Body of the long lists.\r\n";
        // Only the list that was too long goes in front of the body, on a line of its own; the
        // other one must not appear there.
        const QString moved = toLength == 255 ? "Mail to: " + QString::fromLatin1(to) + "\r\n"
                                              : "CC: " + QString::fromLatin1(cc) + "\r\n";
        // The log names the full To list in both messages, even where the column holds the notice.
        // The body has no "-> " line, hence "No Category".
        m << FixtureMessage{h + "\r\n" + b, "Lists <lists@example.com>", QString::fromLatin1(to), false,
                            makeRow({{"MailTo", toLength == 254 ? QString::fromLatin1(to) : toNotice},
                                     {"MailFrom", "Lists <lists@example.com>"},
                                     {"MailCC", ccLength == 254 ? QString::fromLatin1(cc) : ccNotice},
                                     {"Subject", "Long lists"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "No Category"},
                                     {"DomainTo", "lists"},
                                     {"DomainFrom", "example"},
                                     {"MessageBody", moved + QString::fromLatin1(b)},
                                     {"MessageRecvDate", "Sat, 6 Dec 1997 23:59:59 +1000"},
                                     {"MessageSendDate", "Sat, 6 Dec 1997 23:59:58 +1000"},
                                     {"ReturnPath", " <lists@example.com>"},
                                     {"Attachment", "Text"},
                                     {"RecvDate", "1997-12-06 23:59:59"}})};
    }
    {   // empty body, both lists moved: the body column keeps the lists; no
        // subject
        const QByteArray to = addressList(300, "many.example");
        const QByteArray cc = addressList(300, "more.example");
        const QByteArray h = "Return-Path: <quiet@example.com>\r\n"
                             "Received: from mx by pop for <bob@example.org>; Thu, 11 Dec 1997 12:00:00 +0000\r\n"
                             "From: quiet@example.com\r\n"
                             "To: " + to + "\r\n"
                             "Cc: " + cc + "\r\n"
                             "Date: Thu, 11 Dec 1997 12:00:01 +0000\r\n";
        // The message ends with the empty line after the header. Category is "UNKNOWN" here, not
        // the "No Category" of a body without a "-> " line, and Attachment stays NULL, as there is
        // no Content-Type line.
        m << FixtureMessage{h + "\r\n", "quiet@example.com", QString::fromLatin1(to), false,
                            makeRow({{"MailTo", toNotice},
                                     {"MailFrom", "quiet@example.com"},
                                     {"MailCC", ccNotice},
                                     {"Subject", "Subject Unknown"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "UNKNOWN"},
                                     {"DomainTo", "many"},
                                     {"DomainFrom", "example"},
                                     {"MessageBody", "Mail to: " + QString::fromLatin1(to) + "\r\nCC: "
                                                         + QString::fromLatin1(cc) + "\r\n"},
                                     {"MessageRecvDate", "Thu, 11 Dec 1997 12:00:01 +0000"},
                                     {"MessageSendDate", "Thu, 11 Dec 1997 12:00:00 +0000"},
                                     {"ReturnPath", " <quiet@example.com>"},
                                     {"RecvDate", "1997-12-11 12:00:01"}})};
    }
    {   // no Date: the date comes from the delivery trace
        const QByteArray h = "Return-Path: <nodate@example.com>\r\n"
                             "Received: from mx by pop for <bob@example.org>; Tue, 9 Dec 1997 08:00:00 +0100\r\n"
                             "From: nodate@example.com\r\n"
                             "To: bob@example.org\r\n"
                             "Subject: No date\r\n" + textType;
        const QByteArray b = "-> Misc\r\nNo date here.\r\n";
        // The two date columns part ways here: MessageRecvDate says "Date Unknown", while RecvDate
        // falls back to the time of the Received line, 08:00:00, again without applying the
        // offset.
        m << FixtureMessage{h + "\r\n" + b, "nodate@example.com", "bob@example.org", false,
                            makeRow({{"MailTo", "bob@example.org"},
                                     {"MailFrom", "nodate@example.com"},
                                     {"Subject", "No date"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "Misc\r"},
                                     {"DomainTo", "example"},
                                     {"DomainFrom", "example"},
                                     {"MessageBody", QString::fromLatin1(b)},
                                     {"MessageRecvDate", "Date Unknown"},
                                     {"MessageSendDate", "Tue, 9 Dec 1997 08:00:00 +0100"},
                                     {"ReturnPath", " <nodate@example.com>"},
                                     {"Attachment", "Text"},
                                     {"RecvDate", "1997-12-09 08:00:00"}})};
    }
    {   // no Return-Path: the header parser fails at once, the row gets the
        // defaults and the message is still stored
        const QByteArray h = "Received: from mx by pop for <bob@example.org>; Fri, 12 Dec 1997 09:00:00 -0500\r\n"
                             "From: Frank <frank@example.com>\r\n"
                             "To: bob@example.org\r\n"
                             "Subject: No return path\r\n"
                             "Date: Fri, 12 Dec 1997 09:00:01 -0500\r\n" + textType;
        const QByteArray b = "Plain text.\r\n";
        m << FixtureMessage{h + "\r\n" + b, "Frank <frank@example.com>", QString(), true,
                            makeRow({{"MailFrom", "Frank <frank@example.com>"},
                                     {"Subject", "No return path"},
                                     {"MessageHeader", QString::fromLatin1(h)},
                                     {"Category", "No Category"},
                                     {"DomainTo", "UNKNOWN"},
                                     {"DomainFrom", "UNKNOWN"},
                                     {"MessageBody", QString::fromLatin1(b)},
                                     {"MessageRecvDate", "Fri, 12 Dec 1997 09:00:01 -0500"},
                                     {"MessageSendDate", "Date Unknown"},
                                     {"ReturnPath", "Return Path"},
                                     {"RecvDate", "1997-12-12 09:00:01"}})};
    }
    return m;
}

// The pass's log lines for a good pass over `mailbox`, from the first
// "Adding to Ordenix Database" to the end of the count event. A header
// failure line is matched by its beginning.
inline QStringList expectedPassLog(const QList<FixtureMessage> &mailbox)
{
    QStringList lines;
    for (const FixtureMessage &m : mailbox) {
        // The order within a message is fixed: the announcement, then a header failure if there is
        // one, then the line with sender and recipient.
        lines << QStringLiteral("Adding to Ordenix Database");
        if (m.headerFails)
            lines << QStringLiteral("Error parsing header - ");
        lines << QStringLiteral("Message from ") + m.sender + QStringLiteral(" to ") + m.mailTo
                + QStringLiteral("...");
    }
    // These five lines come once, after the last message. For the eight messages of
    // mixedMailbox(), one with a failing header, that makes 8 * 2 + 1 + 5 = 22 lines.
    lines << QStringLiteral("All messages added to database.") << QStringLiteral("......")
          << QStringLiteral("Deleting messages from mail server.") << QStringLiteral("Archiving Complete.")
          << QString(29, QLatin1Char('*'));
    return lines;
}

inline bool logMatches(const QStringList &actual, const QStringList &expected, QString *why)
{
    // Checked first, so that the loop can use one index for both lists. The whole log goes into
    // *why, since a missing line cannot be told from a count alone.
    if (actual.size() != expected.size()) {
        *why = QStringLiteral("%1 lines, expected %2:\n%3").arg(actual.size()).arg(expected.size()).arg(actual.join('\n'));
        return false;
    }
    for (int i = 0; i < actual.size(); ++i) {
        // The failure line is recognised by its text, so this literal has to stay the same as the
        // one in expectedPassLog(). What follows it in the log is left open; all other lines must
        // match in full.
        const bool prefix = expected.at(i) == QLatin1String("Error parsing header - ");
        if (prefix ? !actual.at(i).startsWith(expected.at(i)) : actual.at(i) != expected.at(i)) {
            *why = QStringLiteral("line %1: got \"%2\", expected \"%3\"").arg(i + 1).arg(actual.at(i), expected.at(i));
            return false;
        }
    }
    return true;
}
