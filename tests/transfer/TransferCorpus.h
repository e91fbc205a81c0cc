/*
 * Builds a fixed set of raw mail messages in memory, and gives import and export tests two ways to
 * use an archive around them. The messages can be written out as a Maildir whose file names keep
 * their order, so a message's list index can be matched to its file. After a transfer, a query on
 * the SQLite archive comes back as plain strings, one per row, ready to compare with another
 * archive's. The two query constants are meant as input for that reader. Nothing is cached: each
 * call rebuilds the list or opens its own connection.
 */
#pragma once
// A small corpus of varied messages for the import and export tests, and
// helpers to write it and to read an archive's rows back.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QUuid>

namespace TransferCorpus {

// The position in the list matters: writeMaildir puts the index into the file name. Inserting a
// message in the middle therefore renumbers the files of those after it.
inline QList<QByteArray> messages()
{
    // Thirty addresses, person0 to person29, on one unfolded line of 648 characters, used for both
    // To and Cc of one message.
    const QByteArray longList = [] {
        QByteArray to;
        for (int i = 0; i < 30; ++i)
            to += (i ? ", " : "") + QByteArray("person") + QByteArray::number(i) + "@example.org";
        return to;
    }();
    // 3000 bytes divide evenly by three, so this gives 4000 characters without padding.
    const QByteArray b64 = QByteArray(3000, '\x01').toBase64();
    QByteArray b64Lines;
    // Wraps at 76 characters, the MIME limit for a base64 line: 52 full lines and a last one of
    // 48, since mid() stops at the end of the data. Each line ends in a newline, so the closing
    // boundary starts on a line of its own.
    for (qsizetype i = 0; i < b64.size(); i += 76)
        b64Lines += b64.mid(i, 76) + "\n";
    // Line ends are LF except in the one CRLF message. Missing final newlines, trailing empty
    // lines, the header without a body and lines starting with "From " are the cases under test,
    // so keep them when editing. Non-ASCII text is written as byte escapes, and a literal is split
    // where the next letter is a hex digit, as in "\x9f" "e", because the escape would otherwise
    // swallow it.
    return {
        "From: Alice <alice@example.org>\nTo: bob@example.net\nSubject: plain one\n"
        "Date: Mon, 01 Jan 2024 10:00:00 +0000\n\nHello Bob.\n",
        "From: =?UTF-8?B?SsO8cmdlbg==?= <j@example.de>\nTo: bob@example.net\n"
        "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\nDate: Tue, 02 Jan 2024 11:00:00 +0100\n"
        "Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: 8bit\n\n"
        "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f" "e, \xe2\x82\xac 5.\n",
        "From: latin@example.fr\nTo: bob@example.net\nSubject: Latin-1 body\n"
        "Date: Wed, 03 Jan 2024 09:30:00 +0000\nContent-Type: text/plain; charset=iso-8859-1\n\n"
        "Caf\xe9 cr\xe8me \xe0 la carte.\n",
        "From: quoter@example.org\nTo: bob@example.net\nSubject: lines that look like separators\n"
        "Date: Thu, 04 Jan 2024 08:00:00 +0000\n\nFirst line.\n\nFrom here on it is tricky.\n"
        ">From quoted once\n>>From quoted twice\nFrom\n",
        "From: sender@example.org\nTo: bob@example.net\nSubject: with attachment\n"
        "Date: Fri, 05 Jan 2024 12:00:00 +0000\nMIME-Version: 1.0\n"
        "Content-Type: multipart/mixed; boundary=\"XYZ\"\n\n--XYZ\nContent-Type: text/plain\n\nSee file.\n"
        "--XYZ\nContent-Type: application/octet-stream; name=\"data.bin\"\n"
        "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=\"data.bin\"\n\n"
        + b64Lines + "--XYZ--\n",
        "From: html@example.org\nTo: bob@example.net\nSubject: alternative\n"
        "Date: Sat, 06 Jan 2024 12:00:00 +0000\nMIME-Version: 1.0\n"
        "Content-Type: multipart/alternative; boundary=b1\n\n--b1\nContent-Type: text/plain\n\nplain\n"
        "--b1\nContent-Type: text/html\n\n<p>html</p>\n--b1--\n",
        "From: many@example.org\nTo: " + longList + "\nCc: " + longList + "\nSubject: long lists\n"
        "Date: Sun, 07 Jan 2024 12:00:00 +0000\n\nto everyone\n",
        "From: nodate@example.org\nTo: bob@example.net\nSubject: no date\n\nundated\n",
        "From: nosubject@example.org\nTo: bob@example.net\nDate: Mon, 08 Jan 2024 12:00:00 +0000\n\nno subject\n",
        "Return-Path: <bounce@example.org>\nReceived: from mx.example.org by mail.example.net; "
        "Tue, 09 Jan 2024 07:00:00 +0000\nFrom: received@example.org\nTo: bob@example.net\n"
        "Subject: received header\n\ndated by Received only\n",
        "From: headeronly@example.org\nSubject: header only\nDate: Wed, 10 Jan 2024 12:00:00 +0000\n",
        "From: nonewline@example.org\nSubject: no final newline\nDate: Thu, 11 Jan 2024 12:00:00 +0000\n\nlast line",
        "From: folded@example.org\nTo: bob@example.net,\n  carol@example.net\nSubject: a folded\n subject line\n"
        "Date: Fri, 12 Jan 2024 12:00:00 +0000\n\nfolded\n",
        "From: trailing@example.org\nSubject: trailing empty lines\nDate: Sat, 13 Jan 2024 12:00:00 +0000\n\n"
        "text\n\n\n\n",
        "From: dots@example.org\nSubject: dots\nDate: Sun, 14 Jan 2024 12:00:00 +0000\n\n.\n..\n.end\n",
        "From: wide@example.org\nSubject: one long line\nDate: Mon, 15 Jan 2024 12:00:00 +0000\n\n"
        + QByteArray(5000, 'w') + "\n",
        "From: pdf@example.org\nTo: bob@example.net\nSubject: =?ISO-8859-1?Q?R=E9sum=E9?=\n"
        "Date: Tue, 16 Jan 2024 12:00:00 +0000\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=P\n\n"
        "--P\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
        "R=E9sum=E9 attached.\n--P\nContent-Type: application/pdf; name=cv.pdf\n"
        "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQKJcOkw7zDtsOfCg==\n--P--\n",
        "From: forward@example.org\nTo: bob@example.net\nSubject: forwarded\n"
        "Date: Wed, 17 Jan 2024 12:00:00 +0000\nMIME-Version: 1.0\nContent-Type: message/rfc822\n\n"
        "From: inner@example.org\nSubject: inner\n\nFrom the inner message.\n",
        "From: crlf@example.org\r\nTo: bob@example.net\r\nSubject: written with CRLF\r\n"
        "Date: Thu, 18 Jan 2024 12:00:00 +0000\r\n\r\nCRLF body\r\n",
        "From: tabs@example.org\nSubject: \ttabs and  spaces \nDate: Fri, 19 Jan 2024 12:00:00 -0800\n\n"
        "\tindented\n   spaced\n",
    };
}

// The corpus as a Maildir (one file per message in new/, LF as written).
inline bool writeMaildir(const QString &dir)
{
    QDir d;
    for (const char *sub : {"tmp", "new", "cur"}) {
        // mkpath also succeeds when the folder exists, so writing into an existing Maildir works.
        if (!d.mkpath(dir + QLatin1Char('/') + QLatin1String(sub)))
            return false;
    }
    const QList<QByteArray> all = messages();
    for (qsizetype i = 0; i < all.size(); ++i) {
        // Adding 10 keeps the number at two digits, so names sort in corpus order: index 0 gives
        // 1700000010.M1P1Q0.corpus and index 19 gives 1700000029.M1P1Q19.corpus. From index 90 on
        // the number would grow to three digits and break that.
        QFile f(QStringLiteral("%1/new/17000000%2.M1P1Q%3.corpus").arg(dir).arg(i + 10).arg(i));
        // Opened without the Text flag, so no platform changes the line ends. A short write counts
        // as failure, and files already written stay behind.
        if (!f.open(QIODevice::WriteOnly) || f.write(all[i]) != all[i].size())
            return false;
    }
    return true;
}

// Runs `sql` on the archive and gives each row as its values joined.
inline QStringList rows(const QString &archive, const QString &sql)
{
    // A unique name keeps this connection from replacing another one, such as the default
    // connection of the code under test.
    const QString name = QUuid::createUuid().toString();
    QStringList out;
    {
        // The inner block destroys the query and the connection handle before removeDatabase
        // below, which otherwise warns that the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(archive);
        // SQLite creates a missing file on open, so a wrong path usually shows up as a failed
        // query, not here.
        if (db.open()) {
            QSqlQuery q(db);
            if (q.exec(sql)) {
                while (q.next()) {
                    QStringList values;
                    for (int i = 0; i < q.record().count(); ++i)
                        values << (q.isNull(i) ? QStringLiteral("<NULL>") : q.value(i).toString());
                    out << values.join(QStringLiteral(" | "));
                }
            } else {
                // Failures are returned as a row, so a comparison shows the cause instead of an
                // empty result that could pass for an empty table.
                out << QStringLiteral("query failed: ") + sql;
            }
        } else {
            out << QStringLiteral("archive did not open: ") + archive;
        }
    }
    QSqlDatabase::removeDatabase(name);
    return out;
}

// Every column of Messages but ID, in ID order.
inline const QString AllButId = QStringLiteral(
    "SELECT MailTo, MailFrom, MailCC, Subject, MessageHeader, Category, DomainTo, DomainFrom,"
    " MessageBody, MessageRecvDate, MessageSendDate, ReturnPath, Attachment, RecvDate"
    " FROM Messages ORDER BY ID");
// Ordered by message like AllButId, so with one record per message the nth hash belongs to the nth
// row there.
inline const QString Hashes = QStringLiteral("SELECT Sha256 FROM MessageSources ORDER BY MessageID");

} // namespace TransferCorpus
