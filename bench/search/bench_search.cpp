// Search benchmark: makes archives of realistic messages with plain SQL
// (and the same messages as a Maildir), builds the index, and times row
// inserts, index size and searches. Driven by bench/search/run.sh.
//
//   bench_search generate ARCHIVE FIRST COUNT [MAILDIR]
//   bench_search insert ARCHIVE FIRST COUNT [batch] [bare]
//   bench_search index ARCHIVE
//   bench_search sizes ARCHIVE
//   bench_search addresses ARCHIVE RUNS
//   bench_search query ARCHIVE RUNS QUERY...
//   bench_search compare ARCHIVE ARCHIVE2 RUNS QUERY...
//   bench_search search ARCHIVE QUERY
//   bench_search words ARCHIVE
//   bench_search firstsearch BASE WORK COUNT RUNS QUERY
//   bench_search import ARCHIVE MAILDIR none|asitgoes|atend QUERY
//   bench_search parts ARCHIVE COUNT
//
// ARCHIVE is an SQLite file or a postgresql:// URL (all but addresses);
// compare prints the times of the same queries over both side by side.
#include "search/ArchiveSearch.h"
#include "search/SearchCatchUp.h"
#include "search/SearchIndex.h"
#include "transfer/Import.h"

#include "store/ArchiveDatabase.h"
#include "store/ArchiveEngine.h"
#include "store/PartRecords.h"
#include "store/Schema.h"
#include "store/Sql.h"
#include "store/SqlErrorText.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <time.h>

namespace {

// ---- message generator ----------------------------------------------------

const char *const FirstNames[] = {
    "Anna", "Jörg", "Maria", "Peter", "Laura", "Thomas", "Sofia", "Lukas", "Emma", "David",
    "Clara", "Jonas", "Elena", "Martin", "Julia", "Paul", "Nora", "Felix", "Lea", "Simon",
    "Hannah", "Daniel", "Mia", "Stefan", "Lina", "Michael", "Sara", "Andreas", "Eva", "Tobias",
    "Ines", "Mark", "Olga", "Ralf", "Petra", "Uwe", "Zoë", "Björn", "Renée", "Oskar"};
const char *const LastNames[] = {
    "Müller", "Schmidt", "Weber", "Wagner", "Becker", "Hoffmann", "Schulz", "Koch", "Richter", "Klein",
    "Wolf", "Neumann", "Schwarz", "Braun", "Zimmermann", "Krüger", "Hartmann", "Lange", "Werner", "Krause",
    "Meier", "Lehmann", "Huber", "Kaiser", "Fuchs", "Peters", "Lang", "Scholz", "Möller", "Weiß",
    "Jung", "Hahn", "Vogel", "Friedrich", "Keller", "Günther", "Frank", "Berger", "Winkler", "Roth"};
const char *const Domains[] = {
    "example.org", "example.com", "example.net", "corvane.invalid", "mail.example.de",
    "lists.example.org", "shop.example.net", "bank.example.com", "city.example.gov", "uni.example.edu",
    "partner.example.co.uk", "supplier.example.fr", "clinic.example.ch", "news.example.at",
    "travel.example.it", "club.example.nl", "office.example.be", "cloud.example.io",
    "hotel.example.es", "law.example.pl"};
const char *const AttachmentKinds[] = {"application/pdf;", "image/jpeg;", "Multiple",
                                       "application/vnd.ms-excel;", "application/zip;"};
// The two counts size the rank tables of Generator: 5,000 people for names and addresses, 50,000
// made-up words for the tail. Changing either shifts what the same message number produces, so an
// archive made before the change no longer continues into one made after it.
constexpr int People = 5000;
constexpr int TailWords = 50000;
// A word that appears in one message of every RareEvery.
const QString RareWord = QStringLiteral("zanzibarite");
// Generator::make puts the word into message number i when i % 49999 is 123, so into numbers 123,
// 50122, 100121 and so on. A run that starts at 0 needs at least 124 messages to hold it once.
constexpr int RareEvery = 49999;

// Turns a name into the local part of an address. The replacements list only the lower-case
// letters that occur in the name tables and run before toLower, so a new name with another
// accented letter, or one that begins with an umlaut, needs its own replacement here or the
// address is no longer plain ASCII.
QString asciiFold(QString s)
{
    s.replace(QStringLiteral("ö"), QStringLiteral("oe")).replace(QStringLiteral("ü"), QStringLiteral("ue"))
        .replace(QStringLiteral("ë"), QStringLiteral("e")).replace(QStringLiteral("é"), QStringLiteral("e"))
        .replace(QStringLiteral("ß"), QStringLiteral("ss"));
    return s.toLower();
}

// One made-up correspondent. The domain is kept apart from the address because make stores it in a
// column of its own and uses it in the Received and Message-ID lines.
struct Person
{
    QString name;
    QString address;
    QString domain;
};

// Zipf-distributed ranks 0..n-1 (rank 0 the most frequent).
class Zipf
{
public:
    // Builds the cumulative distribution once, so that a draw is only a binary search. Rank k
    // weighs 1 / (k + 1)^s. With n = 3 and s = 1 the weights 1, 0.5 and 0.33 add up to 1.83, which
    // gives the table 0.55, 0.82, 1.
    Zipf(int n, double s)
    {
        m_cdf.resize(n);
        double sum = 0;
        for (int k = 0; k < n; ++k)
            m_cdf[k] = (sum += 1.0 / std::pow(k + 1, s));
        // Dividing by the sum makes the last entry exactly 1, so a draw from 0 to 1 always finds
        // an entry and the rank stays below n.
        for (double &c : m_cdf)
            c /= sum;
    }
    int operator()(std::mt19937_64 &rng) const
    {
        const double u = std::uniform_real_distribution<double>(0, 1)(rng);
        // The first entry not below u is the rank drawn. With the table 0.55, 0.82, 1 a draw of
        // 0.6 gives rank 1, and anything up to 0.55 gives rank 0, the most frequent.
        return int(std::lower_bound(m_cdf.begin(), m_cdf.end(), u) - m_cdf.begin());
    }

private:
    std::vector<double> m_cdf;
};

// One generated message, its texts already in the form that bindMessage stores. A message without
// copies has an empty cc, which becomes NULL in the row and leaves the Cc line out of the header
// and of the Maildir file.
struct Message
{
    QString from, to, cc, subject, header, category, domainTo, domainFrom, body, dateText,
        receivedText, returnPath, attachment, recvDate;
    QDateTime date; // invalid for an unreadable date
    QString mailFromAddress, toAddresses, ccAddresses;
};

class Generator
{
public:
    // Prepares everything make needs: the corpus words, the people and the made-up words. Nothing
    // here depends on the time or on a random seed from outside, so two Generators over the same
    // corpus produce the same messages. That is what lets generate, insertRows and addParts run
    // separately and still agree.
    explicit Generator(const QString &corpusPath) : m_people(People, 1.0), m_tail(TailWords, 1.1)
    {
        QFile f(corpusPath);
        if (f.open(QIODevice::ReadOnly))
            m_corpus = QString::fromUtf8(f.readAll()).split(QRegularExpression(QStringLiteral("\\s+")),
                                                           Qt::SkipEmptyParts);
        // snippet takes up to 40 words in a row and divides by the corpus size less that number,
        // so the corpus has to be clearly longer than the longest snippet. With 100 words the
        // divisor is at least 60.
        if (m_corpus.size() < 100) {
            std::fprintf(stderr, "corpus %s is missing or too short\n", qPrintable(corpusPath));
            std::exit(2);
        }
        const int nf = int(std::size(FirstNames));
        const int nl = int(std::size(LastNames));
        const int nd = int(std::size(Domains));
        // The 40 first and 40 last names give 1,600 pairs, and 5,000 people go through them in
        // rounds 0 to 3. From round 1 on the local part gets the number round + 1, which keeps the
        // addresses distinct. Person 100 has first name 20, last name 2 and domain 700 % 20 = 0;
        // person 1700 has the same names, the suffix 2 and domain 11901 % 20 = 1.
        for (int k = 0; k < People; ++k) {
            const QString first = QString::fromUtf8(FirstNames[k % nf]);
            const QString last = QString::fromUtf8(LastNames[(k / nf) % nl]);
            const int round = k / (nf * nl);
            const QString domain = QString::fromLatin1(Domains[(k * 7 + round) % nd]);
            QString local = asciiFold(first) + u'.' + asciiFold(last);
            if (round > 0)
                local += QString::number(round + 1);
            m_persons.append({first + u' ' + last, local + u'@' + domain, domain});
        }
        // Made-up words for the long tail of the vocabulary.
        static const char *const syllables[] = {"ka", "lo", "mir", "tes", "ban", "ru", "vel", "qua", "dor",
                                                "ni", "pex", "sul", "tra", "gon", "fi", "mek", "zo", "har",
                                                "lin", "bru", "cas", "te", "om", "yrd"};
        // The fixed seed gives the same word list in every run, so the ranks mean the same words
        // in archives made at different times.
        std::mt19937_64 rng(77);
        for (int k = 0; k < TailWords; ++k) {
            QString w;
            // Two to four syllables a word. With 24 syllables there are only 576 words of two, so
            // the list holds duplicates and the real vocabulary is smaller than TailWords.
            const int n = 2 + int(rng() % 3);
            for (int j = 0; j < n; ++j)
                w += QLatin1String(syllables[rng() % std::size(syllables)]);
            m_tailWords.append(w);
        }
    }

    // Looks a person up by rank, where a low rank is a frequent correspondent. The rank must be
    // from 0 to People - 1; it is not checked here.
    const Person &person(int rank) const { return m_persons[rank]; }

    // Makes message number i from nothing but i and the tables built by the constructor. The
    // random numbers are drawn in a fixed order from one generator, so an added, removed or moved
    // draw changes everything that comes after it in the message, and archives made before and
    // after such a change stop being comparable.
    Message make(qint64 i) const
    {
        // Multiplying by an odd constant modulo 2^64 maps different numbers to different products,
        // and the XOR keeps them different, so no two messages share a seed. No state passes from
        // one message to the next, which is why any range of numbers can be made in any order.
        std::mt19937_64 rng(0x9e3779b97f4a7c15ULL ^ quint64(i) * 0x2545F4914F6CDD1DULL);
        auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
        // Both ends are included: uniform(1, 3) gives 1, 2 or 3.
        auto uniform = [&](int lo, int hi) { return lo + int(rng() % quint64(hi - lo + 1)); };
        Message m;
        const Person &from = m_persons[m_people(rng)];
        m.mailFromAddress = from.address;
        m.from = chance(0.7) ? QStringLiteral("%1 <%2>").arg(from.name, from.address) : from.address;
        // A sender with a display name that comes out longer than 60 characters falls back to the
        // bare address, itself cut at 60, so the column never gets half of a name and bracket
        // pair.
        if (m.from.size() > 60)
            m.from = from.address.left(60);
        QStringList to;
        // At least one recipient is drawn, and further down to.first() relies on that for DomainTo
        // and the Received line. The same person can be drawn twice.
        for (int k = uniform(1, 3); k > 0; --k)
            to << m_persons[m_people(rng)].address;
        m.toAddresses = to.join(QStringLiteral(", "));
        m.to = m.toAddresses;
        if (chance(0.2)) {
            QStringList cc;
            for (int k = uniform(1, 2); k > 0; --k)
                cc << m_persons[m_people(rng)].address;
            m.ccAddresses = m.cc = cc.join(QStringLiteral(", "));
        }
        QString subject = snippet(rng, uniform(3, 7));
        // Indexing the first character needs a subject that is not empty; a snippet of at least
        // three corpus words sees to that.
        subject[0] = subject[0].toUpper();
        if (subject.endsWith(u'.') || subject.endsWith(u','))
            subject.chop(1);
        m.subject = (chance(0.3) ? QStringLiteral("Re: ") : QString()) + subject;
        m.subject = m.subject.left(100);

        // The body alternates running corpus text with tail words: two to five rounds of 10 to 40
        // words in corpus order, then 2 to 8 made-up ones. That makes 24 to 240 words a body. The
        // corpus part gives common words and phrases, the tail gives the index many seldom used
        // terms.
        QStringList parts;
        for (int k = uniform(2, 5); k > 0; --k) {
            parts << snippet(rng, uniform(10, 40));
            QStringList tail;
            for (int j = uniform(2, 8); j > 0; --j)
                tail << m_tailWords[m_tail(rng)];
            parts << tail.join(u' ');
        }
        if (i % RareEvery == 123)
            parts << RareWord;
        // Lines of about 70 characters.
        QString body;
        int column = 0;
        // The space before a word is not part of the test. At column 65 a word of 5 letters gives
        // 70, so it stays and the line ends at 71; at column 66 it gives 71 and starts a new line.
        // The line breaks are CRLF, as in a mail message.
        for (const QString &w : parts.join(u' ').split(u' ')) {
            if (column + w.size() > 70) {
                body += QStringLiteral("\r\n");
                column = 0;
            } else if (column > 0) {
                body += u' ';
                ++column;
            }
            body += w;
            column += int(w.size());
        }
        m.body = body;

        // About one message every 315 seconds from 2015 on, a few delayed.
        const QDateTime base(QDate(2015, 1, 1), QTime(0, 0), Qt::UTC);
        // At 315 seconds a message, 100,000 messages cover about 365 days. The shift of up to an
        // hour either way is larger than the spacing, so neighbours are often out of order and
        // sorting by date is not the same as sorting by row ID.
        qint64 at = base.toSecsSinceEpoch() + i * 315 + uniform(-3600, 3600);
        if (chance(0.05))
            at -= uniform(3600, 3 * 86400);
        const QDateTime date = QDateTime::fromSecsSinceEpoch(at, Qt::UTC);
        // About 3 messages in 1,000 get a date that cannot be read: the date is invalid, the
        // header says "Date Unknown" and RecvDate is the fixed day 1899-12-30. They sort as the
        // oldest of the archive.
        const bool unreadable = chance(0.003);
        m.date = unreadable ? QDateTime() : date;
        m.dateText = unreadable ? QStringLiteral("Date Unknown") : date.toString(Qt::RFC2822Date);
        m.recvDate = unreadable ? QStringLiteral("1899-12-30 00:00:00")
                                : date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        // Taken from the local date and not from m.date, which is invalid for an unreadable
        // message and could not be added to.
        m.receivedText = date.addSecs(uniform(1, 90)).toString(Qt::RFC2822Date);
        m.attachment = chance(0.15) ? QString::fromLatin1(AttachmentKinds[rng() % std::size(AttachmentKinds)])
                                    : QStringLiteral("Text");
        m.category = chance(0.05) ? QStringLiteral("Invoices") : QStringLiteral("UNKNOWN");
        m.domainFrom = from.domain;
        m.domainTo = to.first().section(u'@', 1);
        m.returnPath = u'<' + from.address + u'>';
        // Each arg call fills the lowest numbered marker still in the text, so the calls must stay
        // in the order of the numbers. %2, %3 and %5 occur more than once and are filled
        // everywhere at once, which is how the host and the id agree between the lines. The Cc
        // line is joined on afterwards because only some messages have one.
        m.header = QStringLiteral(
                       "Return-Path: %1\r\nReceived: from mx%2.%3 (mx%2.%3 [192.0.2.%4])\r\n"
                       "\tby mail.corvane.invalid with ESMTPS id %5\r\n\tfor <%6>; %7\r\n"
                       "Message-ID: <%5.%8@%3>\r\nDate: %9\r\nFrom: %10\r\nTo: %11\r\n")
                       .arg(m.returnPath)
                       .arg(uniform(1, 9))
                       .arg(from.domain)
                       .arg(uniform(1, 254))
                       .arg(QString::number(rng(), 36))
                       .arg(to.first(), m.receivedText)
                       .arg(i)
                       .arg(m.dateText, m.from, m.to)
            + (m.cc.isEmpty() ? QString() : QStringLiteral("Cc: ") + m.cc + QStringLiteral("\r\n"))
            + QStringLiteral("Subject: %1\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Content-Transfer-Encoding: 8bit\r\n")
                  .arg(m.subject);
        return m;
    }

private:
    // The corpus words in their original order, so that a run of them reads like real text and
    // phrase queries have something to find.
    QStringList m_corpus;
    // Indexed by the rank drawn from m_tail, so the words at the front are the frequent ones.
    QStringList m_tailWords;
    // Indexed by the rank drawn from m_people, so the same few people send and receive much of the
    // mail.
    QList<Person> m_persons;
    Zipf m_people;
    Zipf m_tail;

    QString snippet(std::mt19937_64 &rng, int words) const
    {
        // The start is chosen so that the whole run lies inside the corpus. The words wanted must
        // be fewer than the corpus has, or the divisor would be zero; the check in the constructor
        // keeps it well above that.
        const qsizetype start = qsizetype(rng() % quint64(m_corpus.size() - words));
        return m_corpus.mid(start, words).join(u' ');
    }
};

QString corpusPath()
{
    // The path is fixed when the program is built: the macro has to be defined by the build as a
    // string literal.
    return QStringLiteral(ORDENIX_SEARCH_CORPUS);
}

// ---- archive helpers --------------------------------------------------------

[[noreturn]] void die(const QString &what)
{
    // Ends the process with status 2, the same status main uses for a wrong command line. Callers
    // rely on not getting control back and do no clean-up of their own after a failure.
    std::fprintf(stderr, "%s\n", qPrintable(what));
    std::exit(2);
}

// Opens either kind of archive under a named Qt connection and ends the program if that fails. Qt
// keeps one connection for each name, so two archives open at the same time need two names, as in
// compareQueries; opening a second one under the default name would replace the first.
QSqlDatabase openDb(const QString &path, const QString &connection = QStringLiteral("bench"))
{
    if (isArchiveUrl(path)) {
        QString error;
        QSqlDatabase db = openArchiveConnection(path, connection, &error);
        if (!db.isOpen())
            die(error);
        return db;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(path);
    if (!db.open())
        die(sqlErrorText(db.lastError()));
    return db;
}

void exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql))
        die(sql + QStringLiteral(": ") + sqlErrorText(q.lastError()));
}

// Reads the first column of the first row as a number. A statement that gives no row ends the
// program, so it suits aggregates, which always give one. NULL comes back as 0: MAX(ID) over an
// empty table reads as 0.
qint64 scalar(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    if (!q.exec(sql) || !q.next())
        die(sql + QStringLiteral(": ") + sqlErrorText(q.lastError()));
    return q.value(0).toLongLong();
}

// The 14 columns stand in the same order as the list in bindMessage, and the values are bound by
// position, so a change to one needs the same change in the other. No ID is given; the database
// assigns it.
const QString InsertSql = QStringLiteral(
    "INSERT INTO Messages (MailTo, MailFrom, MailCC, Subject, MessageHeader, Category, DomainTo,"
    " DomainFrom, MessageBody, MessageRecvDate, MessageSendDate, ReturnPath, Attachment, RecvDate)"
    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");

void bindMessage(QSqlQuery &q, const Message &m)
{
    // A null that still carries the string type, for fields with nothing in them. A message
    // without copies is stored with MailCC as NULL and not as an empty string.
    const QVariant null{QMetaType(QMetaType::QString)};
    for (const QString *v : {&m.to, &m.from, &m.cc, &m.subject, &m.header, &m.category, &m.domainTo,
                             &m.domainFrom, &m.body, &m.dateText, &m.receivedText, &m.returnPath,
                             &m.attachment, &m.recvDate})
        q.addBindValue(v->isEmpty() ? null : QVariant(*v));
}

void writeMaildirFile(const QString &dir, qint64 i, const Message &m)
{
    // The name follows the Maildir convention: a unique part, then ":2," and the flags, here S for
    // a message already seen. The message number keeps the names apart within one directory.
    QFile f(QStringLiteral("%1/cur/%2.bench:2,S").arg(dir).arg(i));
    if (!f.open(QIODevice::WriteOnly))
        die(QStringLiteral("cannot write ") + f.fileName());
    QString text = QStringLiteral("From: %1\r\nTo: %2\r\n").arg(m.from, m.to);
    if (!m.cc.isEmpty())
        text += QStringLiteral("Cc: ") + m.cc + QStringLiteral("\r\n");
    // The file has simpler headers than the row: m.header is not used, and the Message-ID is made
    // from the number alone. An unreadable date becomes the start of 1970, so each file carries a
    // date that can be parsed.
    text += QStringLiteral("Subject: %1\r\nDate: %2\r\nMessage-ID: <bench.%3@corvane.invalid>\r\n"
                           "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n\r\n%4\r\n")
                .arg(m.subject, m.date.isValid() ? m.dateText : QStringLiteral("Thu, 01 Jan 1970 00:00:00 +0000"))
                .arg(i)
                .arg(m.body);
    f.write(text.toUtf8());
}

// Adds COUNT messages to an archive, starting with number FIRST, so a later call with a higher
// FIRST extends the same archive without repeating messages. Making the messages, and writing the
// Maildir if one is named, is part of the time printed; reading the corpus is not.
int generate(const QString &path, qint64 first, qint64 count, const QString &maildir)
{
    const bool postgres = isArchiveUrl(path);
    // Asked before openDb, because opening an SQLite path creates the file. A file that is already
    // there is taken to have the tables, and only a new one gets the schema.
    const bool fresh = !postgres && !QFile::exists(path);
    QSqlDatabase db = openDb(path);
    if (postgres) {
        // The database given is empty or has the archive already.
        if (scalar(db, QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = 'messages'")) == 0)
            for (const QString &s : archiveSchemaStatements(ArchiveEngine::PostgreSQL))
                exec(db, s);
        // Neither engine waits for the disk during this load. A crash could cost the last rows or
        // the whole file, which is acceptable for an archive that can be generated again.
        exec(db, QStringLiteral("SET synchronous_commit = off"));
    } else {
        exec(db, QStringLiteral("PRAGMA synchronous = OFF"));
    }
    if (fresh)
        for (const QString &s : archiveSchemaStatements())
            exec(db, s);
    if (!maildir.isEmpty())
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(maildir + u'/' + QLatin1String(sub));
    const Generator gen(corpusPath());
    QElapsedTimer clock;
    clock.start();
    QSqlQuery q(db);
    q.prepare(InsertSql);
    for (qint64 i = first; i < first + count; ++i) {
        // Transactions of 10,000 rows: one begins at offsets 0, 10000 and so on, and is committed
        // at offsets 9999, 19999 and at the last row. With 25,000 rows that makes commits of
        // 10,000, 10,000 and 5,000. A count of 0 opens no transaction at all.
        if ((i - first) % 10000 == 0)
            db.transaction();
        const Message m = gen.make(i);
        bindMessage(q, m);
        if (!q.exec())
            die(sqlErrorText(q.lastError()));
        if (!maildir.isEmpty())
            writeMaildirFile(maildir, i, m);
        if ((i - first) % 10000 == 9999 || i == first + count - 1) {
            db.commit();
            std::fprintf(stderr, "\rgenerated %lld of %lld", static_cast<long long>(i - first + 1),
                         static_cast<long long>(count));
        }
    }
    std::fprintf(stderr, "\n");
    std::printf("generate: %lld rows in %.1f s\n", static_cast<long long>(count), clock.elapsed() / 1000.0);
    return 0;
}

// Rows inserted as the archive pass stores them: WAL, synchronous NORMAL,
// one commit a row (or all in one transaction with `batch`).
// With `bare` the index's triggers are dropped for the run and put back
// after it (the rows inserted meanwhile are above CaughtUp, so the index
// still catches up with them).
int insertRows(const QString &path, qint64 first, qint64 count, bool batch, bool bare)
{
    QSqlDatabase db = openDb(path);
    const bool postgres = isPostgres(db);
    if (!postgres) {
        exec(db, QStringLiteral("PRAGMA journal_mode = WAL"));
        exec(db, QStringLiteral("PRAGMA synchronous = NORMAL"));
    }
    if (bare && postgres)
        exec(db, QStringLiteral("DROP TRIGGER IF EXISTS SearchMessagesChanged ON Messages"));
    else if (bare)
        for (const char *t : {"SearchMessagesInsert", "SearchMessagesUpdate", "SearchMessagesDelete"})
            exec(db, QStringLiteral("DROP TRIGGER IF EXISTS ") + QLatin1String(t));
    // Asked after the triggers may have been dropped, so the line printed at the end says what the
    // run really had, also for an archive that never had an index.
    const bool triggers = scalar(db, postgres ? QStringLiteral("SELECT count(*) FROM pg_trigger"
                                                               " WHERE tgname = 'searchmessageschanged'")
                                              : QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'trigger'"
                                                               " AND name LIKE 'Search%'")) > 0;
    // The highest ID before the run. The PostgreSQL branch below uses it to find the rows that
    // went in while the trigger was gone.
    const qint64 lastBefore = scalar(db, QStringLiteral("SELECT COALESCE(MAX(ID), 0) FROM Messages"));
    const Generator gen(corpusPath());
    // The messages are all made before the clock starts, so the rate is that of the inserts alone.
    // They are held in memory together, which limits how large a COUNT makes sense here.
    QList<Message> messages;
    for (qint64 i = first; i < first + count; ++i)
        messages << gen.make(i);
    QSqlQuery q(db);
    q.prepare(InsertSql);
    QElapsedTimer clock;
    clock.start();
    // Without this transaction each insert commits on its own, and the cost of the commit is what
    // the run then mostly measures.
    if (batch)
        db.transaction();
    for (const Message &m : messages) {
        bindMessage(q, m);
        if (!q.exec())
            die(sqlErrorText(q.lastError()));
    }
    if (batch)
        db.commit();
    // Folds the write-ahead log back into the database while the clock still runs, so the time
    // includes work that SQLite would otherwise put off. It has to come after the commit, since a
    // checkpoint cannot run inside an open write transaction.
    if (!postgres)
        exec(db, QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
    // Taken before the triggers are put back, so restoring the index does not count against the
    // bare inserts.
    const double s = clock.elapsed() / 1000.0;
    if (bare && postgres) {
        // The trigger back, and the rows inserted without it indexed as a
        // build does.
        QString error;
        if (!installSearchIndex(db, &error))
            die(error);
        // Computes the same columns for the new rows in one statement. The conflict clause skips
        // messages that already have a row, so it does no harm if installSearchIndex has covered
        // some of them.
        exec(db, QStringLiteral("INSERT INTO SearchRows (MessageID, SentAt, HasAttachment, Words, Fields, Addresses)"
                                " SELECT ID, SearchSentAt(RecvDate), SearchHasAttachment(Attachment),"
                                " SearchWords(Subject, MailFrom, MailTo, MailCC, Category, Attachment, MessageBody),"
                                " SearchFields(MailCC, Category), SearchAddresses(MailFrom, MailTo, MailCC)"
                                " FROM Messages WHERE ID > %1 ON CONFLICT (MessageID) DO NOTHING")
                     .arg(lastBefore));
    } else if (bare) {
        // The index tables are still there, since only the triggers were dropped above; running
        // the statements again brings the triggers back. The first one that fails ends the program
        // through exec.
        for (const QString &statement : searchIndexStatements())
            exec(db, statement);
    }
    std::printf("insert %s triggers, %s: %lld rows in %.2f s = %.0f rows/s\n", triggers ? "with" : "without",
                batch ? "one transaction" : "a commit per row", static_cast<long long>(count), s,
                count / s);
    return 0;
}

// Prints how much room the index takes next to the messages themselves. The two engines store it
// so differently that each has its own list of parts, but the last figure, the index as a
// percentage of Messages, can be read across both.
void printSizes(QSqlDatabase db)
{
    if (isPostgres(db)) {
        // Table with its TOAST data; SearchRows' tsvectors; each index.
        auto bytes = [&](const char *sql) { return double(scalar(db, QString::fromLatin1(sql))); };
        // pg_total_relation_size also counts the table's own indexes, while pg_table_size on the
        // next line leaves indexes out, so the ones on SearchRows are added separately.
        const double table = bytes("SELECT pg_total_relation_size('messages')");
        const double rows = bytes("SELECT pg_table_size('searchrows')");
        const double words = bytes("SELECT pg_relation_size('searchrowswords')");
        const double fields = bytes("SELECT pg_relation_size('searchrowsfields')");
        const double addresses = bytes("SELECT pg_relation_size('searchrowsaddresses')");
        // What remains of the indexes on SearchRows after the three GIN ones are taken off. An
        // index added later falls into this figure unless it gets a line of its own.
        const double other = bytes("SELECT pg_indexes_size('searchrows')") - words - fields - addresses;
        std::printf("sizes: Messages %.1f MB, SearchRows (tsvectors) %.1f MB, GIN Words %.1f MB, Fields %.1f MB,"
                    " Addresses %.1f MB, date and key indexes %.1f MB, index total %.1f%% of the table\n",
                    table / 1e6, rows / 1e6, words / 1e6, fields / 1e6, addresses / 1e6, other / 1e6,
                    100.0 * (rows + words + fields + addresses + other) / table);
        return;
    }
    // dbstat reports whole pages, so free space inside them counts as well. It is a virtual table
    // that SQLite offers only when built with it; without it the query fails and the program ends.
    // COALESCE gives 0 for an archive that has no index tables yet.
    auto bytes = [&](const QString &where) {
        return scalar(db, QStringLiteral("SELECT COALESCE(sum(pgsize), 0) FROM dbstat WHERE ") + where);
    };
    const qint64 table = bytes(QStringLiteral("name = 'Messages'"));
    // The pattern with % is needed because an FTS5 table keeps its data in several tables named
    // after it, such as SearchText_data. Asking for the plain name would miss nearly all of its
    // size.
    const qint64 text = bytes(QStringLiteral("name LIKE 'SearchText%'"));
    const qint64 addresses = bytes(QStringLiteral("name LIKE 'SearchAddresses%'"));
    const qint64 rows = bytes(QStringLiteral("name IN ('SearchRows', 'SearchRowsBySent', 'SearchIndexState',"
                                             " 'SearchPending')"));
    std::printf("sizes: Messages %.1f MB, SearchText %.1f MB (%.1f%%), SearchAddresses %.1f MB (%.1f%%),"
                " SearchRows+index %.1f MB, index total %.1f%% of the table\n",
                table / 1e6, text / 1e6, 100.0 * text / table, addresses / 1e6, 100.0 * addresses / table,
                rows / 1e6, 100.0 * (text + addresses + rows) / table);
}

int buildIndex(const QString &path)
{
    QSqlDatabase db = openDb(path);
    QElapsedTimer clock;
    clock.start();
    QString error;
    if (!buildSearchIndex(db, {}, &error))
        die(error);
    std::printf("index build: %.1f s for %lld rows\n", clock.elapsed() / 1000.0,
                static_cast<long long>(scalar(db, QStringLiteral("SELECT count(*) FROM SearchRows"))));
    printSizes(db);
    return 0;
}

// Takes a copy, so the caller's list keeps its order. For an even number of values it returns the
// upper of the two in the middle: 3 for 1, 2, 3, 4. An empty list gives 0, which is what timed
// reports when it is asked for no further runs.
double median(QList<double> v)
{
    std::sort(v.begin(), v.end());
    return v.isEmpty() ? 0 : v[v.size() / 2];
}

// Processor time of the calling thread only. Work done by another thread or by a database server
// does not show, and neither does waiting for the disk.
double cpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Timing
{
    double first;  // wall ms of the first run
    double median; // wall ms, median of the runs after it
    double cpu;    // CPU ms of this thread, median of the same runs
};

// Times of `fn`: the first run, then the median of `runs` more. The CPU time
// shows what the search itself costs when other processes share the CPUs.
template <typename Fn>
Timing timed(int runs, Fn fn)
{
    QElapsedTimer clock;
    clock.start();
    // Run apart from the others because it meets cold caches, and with a search also whatever the
    // index still has to catch up. With runs = 0 only this one happens and both medians are 0; the
    // callers use that to time a count once.
    fn();
    const double first = clock.nsecsElapsed() / 1e6;
    QList<double> times;
    QList<double> cpu;
    for (int r = 0; r < runs; ++r) {
        const double c0 = cpuMs();
        clock.restart();
        fn();
        times << clock.nsecsElapsed() / 1e6;
        cpu << cpuMs() - c0;
    }
    return {first, median(times), median(cpu)};
}

int runQueries(const QString &path, int runs, const QStringList &queries)
{
    QSqlDatabase db = openDb(path);
    std::printf("%-44s %8s %9s %9s %9s %9s\n", "query", "hits", "first ms", "median ms", "cpu ms", "count ms");
    for (const QString &text : queries) {
        // Parsed here to refuse a bad query before any timing, and again inside the timed
        // function, so the figures include parsing as they would for a user's search.
        const SearchQuery q = SearchQuery::parse(text);
        if (!q.isValid())
            die(q.error());
        QString error;
        int got = 0;
        // Asks for the first 50 hits from offset 0, the cost of showing one page. The number of
        // rows that came back is printed beside the total from countSearch, which is timed
        // separately because counting has to visit every hit.
        const Timing t = timed(runs, [&] { got = int(runSearch(db, SearchQuery::parse(text), 50, 0, &error).size()); });
        if (!error.isEmpty())
            die(error);
        qint64 total = 0;
        const double countMs = timed(0, [&] { total = countSearch(db, q, &error); }).first;
        std::printf("%-44s %8lld %9.2f %9.2f %9.2f %9.1f   (first page: %d)\n", qPrintable(text),
                    static_cast<long long>(total), t.first, t.median, t.cpu, countMs, got);
    }
    return 0;
}

// The same queries over two archives (SQLite and PostgreSQL), side by
// side: hits, the median wall time of the first page, and of the count. The
// CPU time of this process says little for PostgreSQL, whose server does
// the work, so wall times only.
int compareQueries(const QString &first, const QString &second, int runs, const QStringList &queries)
{
    // Both archives stay open for the whole run, so each needs its own connection name.
    QSqlDatabase a = openDb(first, QStringLiteral("bench-a"));
    QSqlDatabase b = openDb(second, QStringLiteral("bench-b"));
    auto name = [](QSqlDatabase db) { return isPostgres(db) ? "PostgreSQL" : "SQLite"; };
    std::printf("%-44s %10s %10s   %-12s %10s %10s\n", "query (median ms of the first 50 hits)", name(a), "count ms",
                name(b), "", "count ms");
    for (const QString &text : queries) {
        const SearchQuery q = SearchQuery::parse(text);
        if (!q.isValid())
            die(q.error());
        QString error;
        double page[2];
        double counting[2];
        qint64 total[2];
        int i = 0;
        // The copies of a and b share their connections, so this opens nothing new. Index 0 is the
        // first archive and 1 the second in all three arrays, and the line printed below relies on
        // that order.
        for (QSqlDatabase db : {a, b}) {
            page[i] = timed(runs, [&] { runSearch(db, SearchQuery::parse(text), 50, 0, &error); }).median;
            if (!error.isEmpty())
                die(error);
            counting[i] = timed(0, [&] { total[i] = countSearch(db, q, &error); }).first;
            if (!error.isEmpty())
                die(error);
            ++i;
        }
        std::printf("%-44s %10.2f %10.1f   %-12s %10.2f %10.1f   hits %lld / %lld\n", qPrintable(text), page[0],
                    counting[0], "", page[1], counting[1], static_cast<long long>(total[0]),
                    static_cast<long long>(total[1]));
    }
    return 0;
}

// Three ways of finding an address or part of one: the words of the address
// in the main index (a phrase), whole addresses as tokens (SearchAddresses,
// a prefix), and a trigram index over the address columns (a substring).
int compareAddresses(const QString &path, int runs)
{
    QSqlDatabase db = openDb(path);
    const Generator gen(corpusPath());
    // Rank 100 is neither among the most frequent people nor a rare one. printWords prints the
    // address of the same rank, so the two have to change together.
    const Person &p = gen.person(100);
    const QString local = p.address.section(u'@', 0, 0);
    exec(db, QStringLiteral("DROP TABLE IF EXISTS BenchTrigrams"));
    QElapsedTimer clock;
    clock.start();
    // With content='Messages' the table holds only the trigram index and reads the texts from
    // Messages when it needs them, and columnsize=0 leaves out the stored column lengths. The size
    // measured is therefore close to that of the index alone. Such a table starts empty, which is
    // why the rebuild follows.
    exec(db, QStringLiteral("CREATE VIRTUAL TABLE BenchTrigrams USING fts5(MailFrom, MailTo, MailCC,"
                            " content='Messages', content_rowid='ID', columnsize=0, tokenize='trigram')"));
    exec(db, QStringLiteral("INSERT INTO BenchTrigrams (BenchTrigrams) VALUES ('rebuild')"));
    // Merges the index into as few pieces as it can, so its size does not depend on how the
    // rebuild happened to split it.
    exec(db, QStringLiteral("INSERT INTO BenchTrigrams (BenchTrigrams) VALUES ('optimize')"));
    const double buildS = clock.elapsed() / 1000.0;
    auto size = [&](const char *pattern) {
        return scalar(db, QStringLiteral("SELECT sum(pgsize) FROM dbstat WHERE name LIKE '%1'")
                              .arg(QLatin1String(pattern))) / 1e6;
    };
    const double messages = size("Messages");
    std::printf("sizes: words index %.1f MB; address tokens %.1f MB (%.1f%% of the table);"
                " trigrams %.1f MB (%.1f%% of the table, built in %.1f s)\n",
                size("SearchText%"), size("SearchAddresses%"), 100 * size("SearchAddresses%") / messages,
                size("BenchTrigrams%"), 100 * size("BenchTrigrams%") / messages, buildS);

    // The newest 50 rows whose sender matches, by each index.
    auto newest = [&](const QString &table, const QString &match) {
        // In SQLite a CROSS JOIN keeps the tables in the order written: the full-text match runs
        // first and each hit is then looked up in SearchRows by its message ID. The three indexes
        // are thus timed over the same plan.
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT r.MessageID FROM %1 CROSS JOIN SearchRows r ON r.MessageID = %1.rowid"
                                 " WHERE %1 MATCH ? ORDER BY r.SentAt DESC, r.MessageID DESC LIMIT 50")
                      .arg(table));
        q.addBindValue(match);
        if (!q.exec())
            die(sqlErrorText(q.lastError()));
        int n = 0;
        while (q.next())
            ++n;
        return n;
    };
    std::printf("%-30s %16s %16s %16s   (CPU ms, median)\n", "sender", "words ms", "addresses ms", "trigrams ms");
    // Three things a user might type: a whole address, the part up to and including the @, and a
    // beginning of 8 characters with the dots turned into spaces.
    for (const QString &part : {p.address, local + u'@', QString(p.address).replace(u'.', u' ').left(8)}) {
        int nw = 0, na = 0, nt = 0;
        // The quotes make it a phrase within the column MailFrom. They are needed because
        // characters such as the dot and the @ are not allowed in a bare FTS5 word.
        const QString phrase = QStringLiteral("MailFrom : \"%1\"").arg(part);
        const double w = timed(runs, [&] { nw = newest(QStringLiteral("SearchText"), phrase); }).cpu;
        // SearchAddresses holds whole addresses as tokens, so a part without an @ has no token to
        // match; the line then shows -1 with 0 hits. A part that ends in @ gets a * and is looked
        // up as a prefix.
        const double ad = part.contains(u'@')
            ? timed(runs, [&] {
                  na = newest(QStringLiteral("SearchAddresses"), part.endsWith(u'@') ? phrase + u'*' : phrase);
              }).cpu
            : -1;
        const double t = timed(runs, [&] { nt = newest(QStringLiteral("BenchTrigrams"), phrase); }).cpu;
        std::printf("%-30s %10.2f (%2d) %10.2f (%2d) %10.2f (%2d)\n", qPrintable(part), w, nw, ad, na, t, nt);
    }
    // Leaves the archive without the trial index. A run that ended early leaves the table behind,
    // which the DROP at the start of the next run clears.
    exec(db, QStringLiteral("DROP TABLE BenchTrigrams"));
    return 0;
}

// Words for the queries: the rare word and an address of a middling sender.
int printWords()
{
    const Generator gen(corpusPath());
    std::printf("%s %s\n", qPrintable(RareWord), qPrintable(gen.person(100).address));
    return 0;
}


// ---- attachments ---------------------------------------------------------------
//
// `parts`: the rows the walk and the text extraction write, for an archive
// of generated messages with its index: every message walked (PartScans),
// COUNT of them, evenly spread, with a body part and a PDF whose text is
// that of four other generated messages (some 300 to 1,500 words). A word
// no message has is in one PDF (AttachmentRareWord), another in 20.
const QString AttachmentRareWord = QStringLiteral("quokkalite");
const QString AttachmentFewWord = QStringLiteral("wombatine");

// Writes the part rows straight into the tables, without real MIME messages or PDF files, so that
// searches over attachment text can be timed at any size. The index is built first, so the part
// rows go into an archive whose messages are already indexed.
int addParts(const QString &path, qint64 count)
{
    QSqlDatabase db = openDb(path);
    QString error;
    if (!buildSearchIndex(db, {}, &error))
        die(error);
    // Set before the transaction begins, because SQLite does not change this setting inside one.
    if (!isArchiveUrl(path))
        exec(db, QStringLiteral("PRAGMA synchronous = OFF"));
    const qint64 last = scalar(db, QStringLiteral("SELECT MAX(ID) FROM Messages"));
    // The distance between messages that get a PDF, at least 1. With 100,000 messages and a COUNT
    // of 1,000 it is 100, so the IDs are 1, 101, 201 and so on. When the division leaves a
    // remainder the walk would find too many: 1,050 messages for 100 PDFs give a step of 10 and
    // 105 places, and the test on written stops it at 100.
    const qint64 step = std::max<qint64>(1, last / std::max<qint64>(1, count));
    const Generator gen(corpusPath());
    QElapsedTimer clock;
    clock.start();
    QSqlQuery scan(db);
    scan.prepare(QStringLiteral("INSERT INTO PartScans (MessageID, Parts, Attachments) VALUES (?, ?, ?)"));
    QSqlQuery part(db);
    part.prepare(QStringLiteral("INSERT INTO MessageParts (MessageID, Path, FileName, ContentType, DecodedSize,"
                                " IsAttachment, Status, Format, Content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    qint64 written = 0;
    db.transaction();
    // Takes every number from 1 to the highest ID as a message, so it expects an archive whose IDs
    // have no gaps.
    for (qint64 id = 1; id <= last; ++id) {
        const bool with = (id - 1) % step == 0 && written < count;
        scan.addBindValue(id);
        scan.addBindValue(with ? 2 : 1);
        scan.addBindValue(with ? 1 : 0);
        if (!scan.exec())
            die(sqlErrorText(scan.lastError()));
        // The nine values follow the order of the columns in the prepared statement. This is the
        // text body as a part that needs no extraction: no file name, no format and no content of
        // its own.
        const QVariantList body{id, QStringLiteral("1"), QVariant(QMetaType(QMetaType::QString)),
                                QStringLiteral("text/plain"), 1000, 0, int(PartStatus::NotNeeded),
                                QVariant(QMetaType(QMetaType::QString)), QVariant(QMetaType(QMetaType::QString))};
        QList<QVariantList> rows{body};
        if (with) {
            QStringList text;
            // Four consecutive numbers for each message, 10000004 to 10000007 for ID 1 and
            // 10000008 to 10000011 for ID 2, so no two PDFs share a text. They lie above the
            // numbers of an archive of ordinary size, which keeps attachment texts different from
            // the bodies.
            for (qint64 k = 0; k < 4; ++k)
                text << gen.make(10'000'000 + id * 4 + k).body;
            // written counts the PDFs before this one, so with a COUNT of 1,000 the word goes into
            // the 501st and no other.
            if (written == count / 2)
                text << AttachmentRareWord;
            // With a COUNT of 1,000 the divisor is 51, and the word goes into the PDFs where
            // written is 7, 58, 109 and so on up to 976, which makes 20. The count printed at the
            // end comes from the same divisor: 1000 / 51 + 1 = 20.
            if (written % (count / 20 + 1) == 7)
                text << AttachmentFewWord;
            const QString content = text.join(u' ');
            rows.append({id, QStringLiteral("2"), QStringLiteral("report-%1.pdf").arg(id),
                         QStringLiteral("application/pdf"), content.size(), 1, int(PartStatus::Indexed),
                         QStringLiteral("pdf"), content});
            ++written;
        }
        for (const QVariantList &values : rows) {
            for (const QVariant &v : values)
                part.addBindValue(v);
            if (!part.exec())
                die(sqlErrorText(part.lastError()));
        }
        // Commits every 5,000 messages and opens the next transaction at once, so the inserts
        // always run inside one. The commit after the loop ends the last, which may be empty.
        if (id % 5000 == 0) {
            db.commit();
            db.transaction();
            std::fprintf(stderr, "\rwalked %lld of %lld", static_cast<long long>(id), static_cast<long long>(last));
        }
    }
    db.commit();
    std::fprintf(stderr, "\n");
    std::printf("parts: %lld messages walked, %lld with a PDF, in %.1f s; '%s' in one, '%s' in %lld\n",
                static_cast<long long>(last), static_cast<long long>(written), clock.elapsed() / 1000.0,
                qPrintable(AttachmentRareWord), qPrintable(AttachmentFewWord),
                static_cast<long long>(written / (count / 20 + 1) + 1));
    return 0;
}

// ---- the first search after many new rows -----------------------------------

// WORK made anew as a copy of BASE (an indexed archive, its WAL folded in)
// with COUNT more rows in one transaction, as a check or an import leaves it.
void freshCopyWithNewRows(const QString &base, const QString &work, qint64 count)
{
    // QFile::copy does not overwrite a file, so the old one has to go first. Its -wal and -shm
    // files go with it, because they belong to the old database and not to the new copy.
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(work + suffix);
    if (!QFile::copy(base, work))
        die(QStringLiteral("cannot copy ") + base);
    {
        // The block ends the life of the connection object and the query before removeDatabase is
        // called below; Qt warns about a connection that is still in use at that point.
        QSqlDatabase db = openDb(work, QStringLiteral("bench-copy"));
        exec(db, QStringLiteral("PRAGMA journal_mode = WAL"));
        exec(db, QStringLiteral("PRAGMA synchronous = NORMAL"));
        // The next message number is the highest ID. In an archive generated from number 0 with
        // IDs from 1, the numbers 0 to N - 1 are used when the highest ID is N, so N is the first
        // new one.
        const qint64 first = scalar(db, QStringLiteral("SELECT COALESCE(MAX(ID), 0) FROM Messages"));
        const Generator gen(corpusPath());
        QSqlQuery q(db);
        q.prepare(InsertSql);
        db.transaction();
        for (qint64 i = first; i < first + count; ++i) {
            bindMessage(q, gen.make(i));
            if (!q.exec())
                die(sqlErrorText(q.lastError()));
        }
        db.commit();
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-copy"));
}

// Wall ms of one search of `text` (50 hits) on `db`.
double searchMs(QSqlDatabase db, const QString &text)
{
    QString error;
    QElapsedTimer clock;
    clock.start();
    runSearch(db, SearchQuery::parse(text), 50, 0, &error);
    if (!error.isEmpty())
        die(error);
    return clock.nsecsElapsed() / 1e6;
}

// The first search after COUNT new rows, and a later one (the median of
// RUNS): with the catch-up left to the search, and after the background
// catch-up a check starts (SearchCatchUp, its default pace). Then how a
// writer that stores a row a commit fares beside that catch-up (for as long
// as the catch-up took alone; the catch-up then follows its rows): its
// slowest row against the longest batch of the catch-up.
int firstSearch(const QString &base, const QString &work, qint64 count, int runs, const QString &text)
{
    auto later = [&](QSqlDatabase db) {
        QList<double> times;
        // Runs at least once, since the median of no times would be 0 and say nothing.
        for (int r = 0; r < std::max(1, runs); ++r)
            times << searchMs(db, text);
        return median(times);
    };
    auto report = [&](const char *what, double first, double next) {
        std::printf("%-52s first %8.1f ms, later %6.2f ms, first/later %7.1f\n", what, first, next,
                    first / std::max(next, 0.001));
    };
    {
        // Each of the three measurements begins with its own new copy, because a search or a
        // catch-up uses up the backlog it is meant to measure.
        freshCopyWithNewRows(base, work, count);
        QSqlDatabase db = openDb(work, QStringLiteral("bench-first"));
        std::printf("%lld new rows to index\n", static_cast<long long>(searchIndexBacklog(db)));
        // Kept in a variable before report is called. The order in which arguments are evaluated
        // is not fixed, and a later search running first would take the cost of the indexing away
        // from this one.
        const double first = searchMs(db, text);
        report("search indexes the new rows itself:", first, later(db));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-first"));
    // How long the catch-up takes with nothing beside it. The writer further down stops after the
    // same time.
    qint64 caughtUpMs = 0;
    {
        freshCopyWithNewRows(base, work, count);
        QElapsedTimer clock;
        clock.start();
        {
            // The inner block destroys the SearchCatchUp before the clock is read and the archive
            // is opened again. The loop looks every 5 ms, so the time can be too long by about
            // that much.
            SearchCatchUp catchUp;
            catchUp.start(work);
            while (catchUp.busy())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        caughtUpMs = clock.elapsed();
        const double caughtUp = clock.nsecsElapsed() / 1e6;
        QSqlDatabase db = openDb(work, QStringLiteral("bench-first"));
        std::printf("background catch-up: %.0f ms, %lld rows left\n", caughtUp,
                    static_cast<long long>(searchIndexBacklog(db)));
        const double first = searchMs(db, text);
        report("after the background catch-up:", first, later(db));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("bench-first"));

    // A writer beside the catch-up.
    freshCopyWithNewRows(base, work, count);
    const Generator gen(corpusPath());
    QSqlDatabase writer = openDb(work, QStringLiteral("bench-writer"));
    exec(writer, QStringLiteral("PRAGMA synchronous = NORMAL"));
    // The writer and the catch-up take turns at the one write lock SQLite has. With this timeout
    // an insert waits up to 5 seconds for a batch to finish and does not fail at once; that wait
    // is what the slowest row shows.
    exec(writer, QStringLiteral("PRAGMA busy_timeout = 5000"));
    std::atomic<bool> done{false};
    // Filled only by the catch-up thread and read only after the join, so it needs no lock. done
    // is the one value both threads use while they run, and it is atomic.
    QList<double> batches; // ms between the catch-up's pauses
    std::thread catchUpThread([&] {
        {
            QString error;
            // The thread opens a connection of its own and closes it itself, because a Qt database
            // connection may be used only in the thread that created it.
            QSqlDatabase db = openArchiveConnection(work, QStringLiteral("bench-catch-up"), &error);
            if (!db.isOpen())
                die(error);
            CatchUpPace pace = SearchCatchUp::defaultPace();
            QElapsedTimer since;
            since.start();
            // Called between batches. The time since the last restart is the length of the batch
            // just done; the restart after the sleep keeps the pause itself out of the next one.
            // Work after the last pause is not recorded.
            pace.pause = [&](int ms) {
                batches << since.nsecsElapsed() / 1e6;
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                since.restart();
                return true;
            };
            if (!catchUpSearchIndex(db, pace, &error))
                die(error);
            db.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("bench-catch-up"));
        done = true;
    });
    QSqlQuery q(writer);
    q.prepare(InsertSql);
    QList<double> rows;
    QElapsedTimer clock;
    QElapsedTimer writing;
    writing.start();
    qint64 next = scalar(writer, QStringLiteral("SELECT MAX(ID) FROM Messages"));
    // Ends when the catch-up is done or the time it took alone has passed, whichever comes first.
    // Without the time limit the writer could keep giving the catch-up new rows and hold off the
    // end of both.
    while (!done && writing.elapsed() < caughtUpMs) {
        const Message m = gen.make(next++);
        // Started after the message is made, so a row's time is its binding, any wait for the
        // lock, the insert and the commit. The 2 ms pause between rows is not counted either.
        clock.start();
        bindMessage(q, m);
        if (!q.exec())
            die(sqlErrorText(q.lastError()));
        rows << clock.nsecsElapsed() / 1e6;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Waits for the catch-up to finish the backlog and the writer's rows. Only then may batches be
    // read and the connection be closed.
    catchUpThread.join();
    q.finish();
    writer.close();
    const double slowest = *std::max_element(rows.begin(), rows.end());
    std::printf("writer beside the catch-up: %lld rows a commit each, median %.2f ms, slowest %.1f ms;"
                " catch-up batches %lld, longest %.1f ms, median %.1f ms\n",
                static_cast<long long>(rows.size()), median(rows), slowest,
                static_cast<long long>(batches.size()),
                batches.isEmpty() ? 0.0 : *std::max_element(batches.begin(), batches.end()), median(batches));
    return 0;
}

// ---- the import, with the index caught up as it goes or not ------------------

// Imports MAILDIR into a new ARCHIVE (made with the index installed): with
// `none` the index is left to the first search, `asitgoes` catches up after
// each batch as --import does, `atend` once after the import. Prints the
// import's time (its catch-up included) and the first and a later search.
int importTimed(const QString &archive, const QString &maildir, const QString &mode, const QString &text)
{
    for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(archive + suffix);
    QString error;
    // The index is installed while the archive is still empty, so all three modes import into the
    // same tables and triggers and differ only in when the rows are indexed.
    if (!createArchive(archive, &error, installSearchIndex))
        die(error);
    QElapsedTimer clock;
    clock.start();
    ImportCounts counts;
    {
        Importer importer(archive, qint64(1) << 30, stderr);
        if (!importer.open(&error))
            die(error);
        // Called by the importer after a batch is committed. A mode other than asitgoes and atend
        // is not refused; it runs like none.
        if (mode == QLatin1String("asitgoes"))
            importer.batchCommitted = searchIndexCatchUp(stderr, false);
        try {
            importer.importPath(maildir);
            importer.finish();
        } catch (const DataError &e) {
            die(e.message());
        }
        // Copied out before the block ends, because the importer is destroyed there. Its
        // destruction also comes before the archive is opened again below.
        counts = importer.counts();
    }
    if (mode == QLatin1String("atend")) {
        QSqlDatabase db = openDb(archive, QStringLiteral("bench-import"));
        // The default pace with larger batches of 5,000 rows, since nothing else is using the
        // archive at this point. The connection is closed and removed so that the same name can be
        // used again for the searches.
        CatchUpPace pace;
        pace.batchRows = 5000;
        if (!catchUpSearchIndex(db, pace, &error))
            die(error);
        db.close();
        QSqlDatabase::removeDatabase(QStringLiteral("bench-import"));
    }
    // Read after the catch-up of atend and before any search. For none, the indexing is therefore
    // missing here and shows up in the first search.
    const double importS = clock.elapsed() / 1000.0;
    QSqlDatabase db = openDb(archive, QStringLiteral("bench-import"));
    const qint64 backlog = searchIndexBacklog(db);
    // Order matters: the first search works through any backlog, and only the second shows the
    // speed of a search with the index up to date. The backlog is read before both, as it would be
    // gone afterwards.
    const double first = searchMs(db, text);
    const double next = searchMs(db, text);
    std::printf("import %-8s %lld messages in %6.2f s = %5.0f/s; rows left to index %lld; first search %7.1f ms,"
                " later %5.2f ms\n",
                qPrintable(mode), static_cast<long long>(counts.imported), importS, counts.imported / importS,
                static_cast<long long>(backlog), first, next);
    return 0;
}
} // namespace

int main(int argc, char **argv)
{
    // Needed before any database is opened, since Qt uses the application object to find and load
    // its SQL driver plugins.
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    // Gives an empty string for an argument that is not there. generate uses this for the optional
    // MAILDIR: empty means that no files are written.
    auto arg = [&](int i) { return i < a.size() ? a[i] : QString(); };
    const QString mode = arg(1);
    if (mode == QLatin1String("generate") && a.size() >= 5)
        return generate(arg(2), arg(3).toLongLong(), arg(4).toLongLong(), arg(5));
    // The two words are looked for among all the arguments, so they may come in either order. A
    // FIRST or COUNT that is not a number reads as 0.
    if (mode == QLatin1String("insert") && a.size() >= 5)
        return insertRows(arg(2), arg(3).toLongLong(), arg(4).toLongLong(), a.contains(QStringLiteral("batch")),
                          a.contains(QStringLiteral("bare")));
    if (mode == QLatin1String("index") && a.size() == 3)
        return buildIndex(arg(2));
    if (mode == QLatin1String("sizes") && a.size() == 3) {
        printSizes(openDb(arg(2)));
        return 0;
    }
    if (mode == QLatin1String("addresses") && a.size() == 4)
        return compareAddresses(arg(2), arg(3).toInt());
    // Everything from the fourth argument on is a query of its own, so a query of several words
    // has to be quoted in the shell.
    if (mode == QLatin1String("query") && a.size() >= 5)
        return runQueries(arg(2), arg(3).toInt(), a.mid(4));
    if (mode == QLatin1String("compare") && a.size() >= 6)
        return compareQueries(arg(2), arg(3), arg(4).toInt(), a.mid(5));
    if (mode == QLatin1String("search") && a.size() == 4)
        return searchCommand(arg(2), arg(3), 50, false, stdout);
    if (mode == QLatin1String("firstsearch") && a.size() == 7)
        return firstSearch(arg(2), arg(3), arg(4).toLongLong(), arg(5).toInt(), arg(6));
    if (mode == QLatin1String("import") && a.size() == 6)
        return importTimed(arg(2), arg(3), arg(4), arg(5));
    if (mode == QLatin1String("parts") && a.size() == 4)
        return addParts(arg(2), arg(3).toLongLong());
    if (mode == QLatin1String("words"))
        return printWords();
    // Reached by an unknown mode and by a known one with the wrong number of arguments, since each
    // test above checks both.
    std::fprintf(stderr, "usage: see the top of bench/search/bench_search.cpp\n");
    return 2;
}
