#include "app/CheckState.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSaveFile>

namespace {

// Larger than any record we write by far; a bigger file is not ours.
constexpr qint64 kMaxStateBytes = 64 * 1024;

QJsonObject toJson(const CheckRecord &r)
{
    QJsonObject o;
    o.insert(QStringLiteral("finished"), r.finished.toUTC().toString(Qt::ISODateWithMs));
    o.insert(QStringLiteral("completed"), r.completed);
    o.insert(QStringLiteral("reason"), r.reason);
    o.insert(QStringLiteral("archived"), r.archived);
    o.insert(QStringLiteral("alreadyPresent"), r.alreadyPresent);
    o.insert(QStringLiteral("refused"), r.refused);
    o.insert(QStringLiteral("signInNeeded"), r.signInNeeded);
    return o;
}

bool readCount(const QJsonObject &o, const char *key, int *out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    if (d < 0 || d > 2147483647.0 || d != double(qint64(d)))
        return false;
    *out = int(d);
    return true;
}

// Server texts end up in the reason: keep control characters (escape
// sequences, line breaks) out of the terminal.
QString printable(const QString &s)
{
    QString out = s;
    for (QChar &c : out) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QLatin1Char(' ');
    }
    return out;
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

QString CheckStatePath()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // The XDG base directory rules: a relative path is to be ignored.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/ordenix/last-check.json");
}

bool WriteCheckState(const CheckRecord &r, QString *error)
{
    const QString path = CheckStatePath();
    const QString folder = QFileInfo(path).absolutePath();
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder)) {
            setError(error, QStringLiteral("The folder %1 could not be created.").arg(folder));
            return false;
        }
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        setError(error, QStringLiteral("The state file %1 could not be written: %2").arg(path, file.errorString()));
        return false;
    }
    // Applies to the file written beside the old one, so the renamed file
    // is never readable by others, not even for a moment.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QJsonDocument(toJson(r)).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        setError(error, QStringLiteral("The state file %1 could not be written: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

std::optional<CheckRecord> ReadCheckState(QString *error)
{
    const QString path = CheckStatePath();
    QFile file(path);
    if (!file.exists()) {
        setError(error, QStringLiteral("No check has been recorded yet (%1 does not exist).").arg(path));
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        setError(error, QStringLiteral("The state file %1 could not be read: %2").arg(path, file.errorString()));
        return std::nullopt;
    }
    const QByteArray bytes = file.read(kMaxStateBytes + 1);
    const auto notOurs = [&](const QString &why) {
        setError(error, QStringLiteral("The state file %1 is damaged (%2); the next check replaces it.").arg(path, why));
        return std::nullopt;
    };
    if (bytes.size() > kMaxStateBytes)
        return notOurs(QStringLiteral("too large"));

    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return notOurs(parseError.errorString());
    if (!doc.isObject())
        return notOurs(QStringLiteral("not a JSON object"));
    const QJsonObject o = doc.object();

    CheckRecord r;
    r.finished = QDateTime::fromString(o.value(QStringLiteral("finished")).toString(), Qt::ISODateWithMs);
    if (!r.finished.isValid())
        return notOurs(QStringLiteral("no valid time in \"finished\""));
    const QJsonValue completed = o.value(QStringLiteral("completed"));
    if (!completed.isBool())
        return notOurs(QStringLiteral("\"completed\" is not true or false"));
    r.completed = completed.toBool();
    const QJsonValue reason = o.value(QStringLiteral("reason"));
    if (!reason.isUndefined() && !reason.isString())
        return notOurs(QStringLiteral("\"reason\" is not a text"));
    r.reason = reason.toString();
    if (!readCount(o, "archived", &r.archived))
        return notOurs(QStringLiteral("\"archived\" is not a count"));
    if (!readCount(o, "alreadyPresent", &r.alreadyPresent))
        return notOurs(QStringLiteral("\"alreadyPresent\" is not a count"));
    if (!readCount(o, "refused", &r.refused))
        return notOurs(QStringLiteral("\"refused\" is not a count"));
    // Absent in the records of older versions.
    const QJsonValue signInNeeded = o.value(QStringLiteral("signInNeeded"));
    if (!signInNeeded.isUndefined() && !signInNeeded.isBool())
        return notOurs(QStringLiteral("\"signInNeeded\" is not true or false"));
    r.signInNeeded = signInNeeded.toBool(false);
    return r;
}

bool ClearSignInNeeded(QString *error)
{
    std::optional<CheckRecord> r = ReadCheckState();
    if (!r || !r->signInNeeded)
        return true;
    r->signInNeeded = false;
    return WriteCheckState(*r, error);
}

QString FormatCheckState(const CheckRecord &r, bool json)
{
    if (json)
        return QString::fromUtf8(QJsonDocument(toJson(r)).toJson(QJsonDocument::Compact)) + QLatin1Char('\n');

    QString outcome;
    if (r.completed)
        outcome = QStringLiteral("completed");
    else if (r.reason.isEmpty())
        outcome = QStringLiteral("not completed");
    else
        outcome = QStringLiteral("not completed: ") + printable(r.reason);

    QString text = QStringLiteral("Last check:      %1\n"
                                  "Outcome:         %2\n"
                                  "Archived:        %3\n"
                                  "Already present: %4\n"
                                  "Refused:         %5\n")
                       .arg(r.finished.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t")), outcome)
                       .arg(r.archived)
                       .arg(r.alreadyPresent)
                       .arg(r.refused);
    if (r.signInNeeded)
        text += QStringLiteral("Sign-in:         needed: sign in again with File > Properties > Sign In..., "
                               "or ordenix-server --authorize\n");
    return text;
}
