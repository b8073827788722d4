#include "records/RecordsChoice.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <libpq-fe.h>

namespace zt::records {

namespace {

bool IsUri(const QString& text)
{
    return text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"));
}

// A key=value string, split as libpq splits it: a value is a bare word
// (backslash escapes the next character) or single-quoted (backslash
// escapes inside).  Each piece: where the value starts and ends in text,
// and the keyword.
struct Piece {
    QString keyword;
    int keyStart = 0;
    int valueStart = 0;
    int valueEnd = 0;
};

std::vector<Piece> Pieces(const QString& text)
{
    std::vector<Piece> pieces;
    int i = 0;
    const int n = text.size();
    while (i < n) {
        while (i < n && text[i].isSpace())
            ++i;
        if (i >= n)
            break;
        const int keyStart = i;
        while (i < n && text[i] != u'=' && !text[i].isSpace())
            ++i;
        Piece piece;
        piece.keyword = text.mid(keyStart, i - keyStart);
        piece.keyStart = keyStart;
        while (i < n && text[i].isSpace())
            ++i;
        if (i < n && text[i] == u'=')
            ++i;
        while (i < n && text[i].isSpace())
            ++i;
        piece.valueStart = i;
        if (i < n && text[i] == u'\'') {
            ++i;
            while (i < n && text[i] != u'\'') {
                if (text[i] == u'\\')
                    ++i;
                ++i;
            }
            if (i < n)
                ++i;
        } else {
            while (i < n && !text[i].isSpace()) {
                if (text[i] == u'\\')
                    ++i;
                ++i;
            }
        }
        piece.valueEnd = std::min(i, n);
        pieces.push_back(piece);
    }
    return pieces;
}

// Replaces (or, with an empty replacement, removes) every password in a
// connection string.
QString ReplacePassword(const QString& conninfo, const QString& replacement)
{
    if (IsUri(conninfo)) {
        QString text = conninfo;
        // user:password@ in the authority.
        const int authority = text.indexOf(QLatin1String("://")) + 3;
        int end = text.indexOf(u'/', authority);
        const int query = text.indexOf(u'?', authority);
        if (end < 0 || (query >= 0 && query < end))
            end = query;
        if (end < 0)
            end = text.size();
        const int at = text.lastIndexOf(u'@', end - 1);
        if (at >= authority) {
            const int colon = text.indexOf(u':', authority);
            if (colon >= 0 && colon < at) {
                if (replacement.isEmpty())
                    text.remove(colon, at - colon);
                else
                    text.replace(colon + 1, at - colon - 1, replacement);
            }
        }
        // password=... among the parameters.
        static const QRegularExpression param(QStringLiteral("([?&])password=[^&]*"));
        if (replacement.isEmpty()) {
            text.replace(param, QStringLiteral("\\1"));
            text.replace(QStringLiteral("?&"), QStringLiteral("?"));
            text.replace(QStringLiteral("&&"), QStringLiteral("&"));
            if (text.endsWith(u'?') || text.endsWith(u'&'))
                text.chop(1);
        } else {
            text.replace(param, QStringLiteral("\\1password=") + replacement);
        }
        return text;
    }
    QString text = conninfo;
    const std::vector<Piece> pieces = Pieces(conninfo);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
        if (it->keyword != QLatin1String("password"))
            continue;
        if (replacement.isEmpty()) {
            // The whole keyword=value goes.
            text.remove(it->keyStart, it->valueEnd - it->keyStart);
        } else {
            text.replace(it->valueStart, it->valueEnd - it->valueStart, replacement);
        }
    }
    return replacement.isEmpty() ? text.trimmed() : text;
}

} // namespace

bool ParseRecordsChoice(const QString& text, RecordsChoice* choice, QString* error)
{
    RecordsChoice made;
    made.localFile = DefaultRecordsFile();
    const QString t = text.trimmed();
    if (t.isEmpty() || t == QLatin1String("local")) {
        made.target = Target::Local;
    } else if (t == QLatin1String("none")) {
        made.target = Target::None;
    } else {
        char* message = nullptr;
        PQconninfoOption* options = PQconninfoParse(t.toUtf8().constData(), &message);
        if (!options) {
            if (error)
                *error = QStringLiteral("not \"none\", \"local\" nor a PostgreSQL connection string (%1)")
                             .arg(message ? QString::fromUtf8(message).trimmed() : QStringLiteral("out of memory"));
            PQfreemem(message);
            return false;
        }
        PQconninfoFree(options);
        // A bare word is taken by libpq as a database name; here it is
        // more likely a mistyped choice.
        if (!IsUri(t) && !t.contains(u'=')) {
            if (error)
                *error = QStringLiteral("not \"none\", \"local\" nor a PostgreSQL connection string "
                                        "(postgresql://user@host/db or host=... dbname=...)");
            return false;
        }
        made.target = Target::Server;
        made.conninfo = t;
    }
    *choice = made;
    return true;
}

QString DefaultRecordsFile()
{
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/zentaro/records.sqlite"));
}

QString MaskConninfo(const QString& conninfo)
{
    return ReplacePassword(conninfo, QStringLiteral("****"));
}

QString WithoutPassword(const QString& conninfo)
{
    return ReplacePassword(conninfo, QString());
}

bool HasPassword(const QString& conninfo)
{
    return MaskConninfo(conninfo) != conninfo;
}

QString ServerKey(const QString& conninfo)
{
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), nullptr);
    if (!options)
        return MaskConninfo(conninfo);
    QStringList parts;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val || qstrcmp(o->keyword, "password") == 0)
            continue;
        parts << QStringLiteral("%1=%2").arg(QString::fromUtf8(o->keyword), QString::fromUtf8(o->val));
    }
    PQconninfoFree(options);
    return parts.join(u' ');
}

} // namespace zt::records
