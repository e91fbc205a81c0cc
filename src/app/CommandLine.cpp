#include "app/CommandLine.h"

#include <algorithm>
#include <iterator>

namespace CommandLine {

namespace {

// Everything the words said, in the order they are read; the rules below
// decide what of it makes a command.
struct Given {
    bool headless = false, once = false, help = false, version = false, status = false, json = false;
    bool allowUnencryptedLogin = false, import = false;
    bool createArchive = false, copyArchive = false, setArchivePassword = false, verify = false;
    bool exportGiven = false, search = false, authorize = false, device = false;
    QString archivePath, copyFrom, copyTo, passwordUrl, verifyPath, searchQuery;
    ExportOptions exportOptions;
    bool exportValueGiven = false;   // --format, --since, --until, --ids or --force
    int limit = 50;
    bool limitGiven = false;
    bool history = false;
    int historyCount = 20;
    bool archiveGiven = false;
    QString archive;
    bool passwordFileGiven = false;
    QString passwordFile;
    bool tokenFileGiven = false;
    QString tokenFile;
    QStringList debugWords;   // "debug" in any letter case
    QString dashWord;         // "-x": unknown, or one of Qt's window options
    QString strayWord;        // a word that is no option: unknown, or a Qt option's value
    QStringList plainWords;   // every such word: the paths of --import
    QString error;            // the first mistake; reading stops there
};

// The options that are a word alone.
struct Flag {
    const char *word;
    bool Given::*field;
};
const Flag kFlags[] = {
    {"--headless", &Given::headless},
    {"--once", &Given::once},
    {"--help", &Given::help},
    {"-h", &Given::help},
    {"--version", &Given::version},
    {"--status", &Given::status},
    {"--json", &Given::json},
    {"--allow-unencrypted-login", &Given::allowUnencryptedLogin},
    {"--import", &Given::import},
    {"--authorize", &Given::authorize},
    {"--device", &Given::device},
};

// The options with one value, as "--name VALUE" or "--name=VALUE". `take`
// stores it; false with `g.error` set when the value is wrong.
struct ValueOption {
    const char *name;
    bool (*take)(Given &g, const QString &value);
};

bool takeLimit(Given &g, const QString &text)
{
    g.limitGiven = true;
    bool ok = false;
    g.limit = text.toInt(&ok);
    if (ok && g.limit >= 1)
        return true;
    g.error = QStringLiteral("--limit needs a whole number from 1 on, not ") + text;
    return false;
}

// Sets `given` and stores the value in `field`.
template <bool Given::*given, QString Given::*field>
bool store(Given &g, const QString &value)
{
    g.*given = true;
    g.*field = value;
    return true;
}

// The export options other than the destination.
template <auto read>
bool exportValue(Given &g, const QString &value)
{
    g.exportValueGiven = true;
    return read(value, g.exportOptions, &g.error);
}

const ValueOption kValueOptions[] = {
    {"--create-archive", store<&Given::createArchive, &Given::archivePath>},
    {"--set-archive-password", store<&Given::setArchivePassword, &Given::passwordUrl>},
    {"--search", store<&Given::search, &Given::searchQuery>},
    {"--limit", takeLimit},
    {"--archive", store<&Given::archiveGiven, &Given::archive>},
    {"--password-file", store<&Given::passwordFileGiven, &Given::passwordFile>},
    {"--token-file", store<&Given::tokenFileGiven, &Given::tokenFile>},
    {"--export",
     [](Given &g, const QString &v) {
         g.exportGiven = true;
         g.exportOptions.dest = v;
         return true;
     }},
    {"--format", exportValue<[](const QString &v, ExportOptions &e, QString *error) {
         return parseExportFormat(v, &e.format, error);
     }>},
    {"--since", exportValue<[](const QString &v, ExportOptions &e, QString *error) {
         return parseDateBound(v, false, &e.since, error);
     }>},
    {"--until", exportValue<[](const QString &v, ExportOptions &e, QString *error) {
         return parseDateBound(v, true, &e.until, error);
     }>},
    {"--ids", exportValue<[](const QString &v, ExportOptions &e, QString *error) {
         return parseIdList(v, &e.ids, error);
     }>},
};

// Reads the words one by one; an option's value may be the next word,
// whatever it looks like.
class Reader
{
public:
    Reader(int argc, char **argv) : m_argc(argc), m_argv(argv) {}

    Given read()
    {
        for (m_at = 1; m_at < m_argc && m_given.error.isEmpty(); ++m_at)
            readWord(word(m_at));
        return std::move(m_given);
    }

private:
    QString word(int i) const { return QString::fromLocal8Bit(m_argv[i]); }
    bool hasNext() const { return m_at + 1 < m_argc; }
    QString takeNext() { return word(++m_at); }

    void readWord(const QString &a)
    {
        const QString name = a.section(QLatin1Char('='), 0, 0);
        const auto flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                       [&a](const Flag &f) { return a == QLatin1String(f.word); });
        const auto valued = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                         [&name](const ValueOption &v) { return name == QLatin1String(v.name); });
        if (flag != std::end(kFlags)) {
            m_given.*(flag->field) = true;
        } else if (valued != std::end(kValueOptions)) {
            if (QString v; value(a, &v))
                valued->take(m_given, v);
        } else if (name == QLatin1String("--copy-archive")) {
            readCopyArchive(a);
        } else if (name == QLatin1String("--verify")) {
            readVerify(a);
        } else if (name == QLatin1String("--history")) {
            readHistory(a);
        } else if (name == QLatin1String("--force")) {
            m_given.exportOptions.force = m_given.exportValueGiven = true;
        } else {
            readOther(a);
        }
    }

    // The value of the option `a`: after its "=", else the next word.
    bool value(const QString &a, QString *out)
    {
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (eq > 0) {
            *out = a.mid(eq + 1);
            return true;
        }
        if (!hasNext()) {
            m_given.error = a + QStringLiteral(" needs a value");
            return false;
        }
        *out = takeNext();
        return true;
    }

    // --copy-archive FROM TO: TO is always the next word.
    void readCopyArchive(const QString &a)
    {
        m_given.copyArchive = true;
        if (!value(a, &m_given.copyFrom))
            return;
        if (!hasNext()) {
            m_given.error = QStringLiteral("--copy-archive needs the archive to copy and the one to copy into");
            return;
        }
        m_given.copyTo = takeNext();
    }

    // --verify [ARCHIVE]: the next word is the archive unless it starts with "-".
    void readVerify(const QString &a)
    {
        m_given.verify = true;
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (eq >= 0)
            m_given.verifyPath = a.mid(eq + 1);
        else if (hasNext() && m_argv[m_at + 1][0] != '-')
            m_given.verifyPath = takeNext();
    }

    // --history [N]: the next word is N unless it is an option (a negative
    // number is taken, to be refused).
    void readHistory(const QString &a)
    {
        m_given.history = true;
        QString count;
        const qsizetype eq = a.indexOf(QLatin1Char('='));
        if (eq >= 0) {
            count = a.mid(eq + 1);
        } else if (hasNext()) {
            const char *next = m_argv[m_at + 1];
            if (next[0] != '-' || (next[1] >= '0' && next[1] <= '9'))
                count = takeNext();
            else
                return;
        } else {
            return;
        }
        bool ok = false;
        m_given.historyCount = count.toInt(&ok);
        if (!ok || m_given.historyCount < 1)
            m_given.error = QStringLiteral("--history needs a whole number from 1 on, not ") + count;
    }

    // Unknown long options, Qt's window options and plain words.
    void readOther(const QString &a)
    {
        if (a.startsWith(QLatin1String("--"))) {
            m_given.error = QStringLiteral("Unknown option ") + a;
        } else if (a.startsWith(QLatin1Char('-')) && a.size() > 1) {
            if (m_given.dashWord.isEmpty())
                m_given.dashWord = a;
        } else if (a.compare(QLatin1String("debug"), Qt::CaseInsensitive) == 0) {
            m_given.debugWords << a;
        } else {
            m_given.plainWords << a;
            if (m_given.strayWord.isEmpty())
                m_given.strayWord = a;
        }
    }

    const int m_argc;
    char **const m_argv;
    int m_at = 1;
    Given m_given;
};

bool transferCommand(const Given &g)
{
    return g.verify || g.exportGiven || g.import || g.search;
}

// The rules of which options go together, in the order they are judged; the
// first one broken is the one reported. Empty when the words make a command.
QString brokenRule(const Given &g, bool qtOptionsTaken)
{
    const bool transfer = transferCommand(g);
    // Mixes of the older commands keep their own messages below.
    const int transferCommands = int(g.verify) + int(g.exportGiven) + int(g.import) + int(g.search);
    const int commands = int(g.headless) + int(g.status) + int(g.createArchive) + int(g.setArchivePassword)
                         + int(g.copyArchive) + transferCommands;
    if (g.device && !g.authorize)
        return QStringLiteral("--device needs --authorize");
    if (g.authorize && (commands > 0 || g.once || g.json || g.allowUnencryptedLogin || g.passwordFileGiven
                        || !g.debugWords.isEmpty()))
        return QStringLiteral("--authorize takes no other option than --device and --token-file");
    if (g.tokenFileGiven && (commands > 0 && !g.headless))
        return QStringLiteral("--token-file goes with the window, --headless or --authorize");
    if ((g.setArchivePassword || g.copyArchive) && commands > 1)
        return QStringLiteral("%1 takes no other command")
            .arg(g.copyArchive ? QStringLiteral("--copy-archive") : QStringLiteral("--set-archive-password"));
    if (transferCommands > 0 && commands > 1)
        return QStringLiteral("Give only one of --headless, --status, --create-archive, --verify, "
                              "--export, --import and --search");
    // The plain words are the paths of --import.
    if (g.import && g.plainWords.isEmpty())
        return QStringLiteral("--import needs a file or folder to import");
    const QString strayWord = g.import ? QString() : g.strayWord;
    if (g.exportValueGiven && !g.exportGiven)
        return QStringLiteral("--format, --since, --until, --ids and --force need --export");
    if (g.archiveGiven && !g.exportGiven && !g.import && !g.search)
        return QStringLiteral("--archive needs --export, --import or --search");
    if (g.limitGiven && !g.search)
        return QStringLiteral("--limit needs --search");
    if (g.history && !g.status)
        return QStringLiteral("--history needs --status");
    if (transfer && (g.once || (g.json && !g.search) || g.allowUnencryptedLogin || g.passwordFileGiven
                     || !g.debugWords.isEmpty()))
        return QStringLiteral("--verify, --export, --import and --search take no window or check options");
    const bool window = !g.headless && !g.createArchive && !g.status && !g.setArchivePassword && !g.copyArchive
                        && !transfer && !g.authorize;
    const bool qtMayTake = window && !qtOptionsTaken;
    if (!g.dashWord.isEmpty() && !qtMayTake)
        return QStringLiteral("Unknown option ") + g.dashWord;
    if (!strayWord.isEmpty() && !qtMayTake)
        return QStringLiteral("Unknown argument ") + strayWord;
    if (g.debugWords.size() > 1)
        return QStringLiteral("debug is given more than once");
    if (g.once && !g.headless)
        return QStringLiteral("--once needs --headless");
    if (g.allowUnencryptedLogin && !g.headless)
        return QStringLiteral("--allow-unencrypted-login needs --headless "
                              "(in the window it is a setting under File > Properties)");
    if (g.json && !g.status && !g.search)
        return QStringLiteral("--json needs --status or --search");
    if (g.status && (g.headless || g.createArchive || g.passwordFileGiven || !g.debugWords.isEmpty()))
        return QStringLiteral("--status takes no other option than --json and --history");
    return {};
}

// The command the words make once the rules hold. Of the commands that may
// be given together, the first here runs.
Command commandOf(const Given &g)
{
    const bool debug = g.debugWords.size() == 1;
    if (g.status)
        return Status{g.json, g.history ? g.historyCount : 0};
    if (g.authorize)
        return Authorize{g.device};
    if (g.setArchivePassword)
        return SetArchivePassword{g.passwordUrl};
    if (g.createArchive)
        return CreateArchive{g.archivePath};
    if (g.copyArchive)
        return CopyArchive{g.copyFrom, g.copyTo};
    if (g.verify)
        return Verify{g.verifyPath};
    if (g.exportGiven)
        return Export{g.archive, g.exportOptions};
    if (g.search)
        return Search{g.archive, g.searchQuery, g.limit, g.json};
    if (g.import)
        return Import{g.archive, g.plainWords};
    if (g.headless)
        return Headless{g.once, debug, g.allowUnencryptedLogin};
    return Window{debug};
}

} // namespace

Parsed parse(int argc, char **argv, bool qtOptionsTaken)
{
    const Given g = Reader(argc, argv).read();
    Parsed p;
    p.help = g.help;
    p.version = g.version;
    p.error = g.error;
    if (g.help || g.version || !g.error.isEmpty())
        return p;
    p.error = brokenRule(g, qtOptionsTaken);
    p.command = commandOf(g);
    p.passwordFileGiven = g.passwordFileGiven;
    p.passwordFile = g.passwordFile;
    p.tokenFileGiven = g.tokenFileGiven;
    p.tokenFile = g.tokenFile;
    return p;
}

} // namespace CommandLine
