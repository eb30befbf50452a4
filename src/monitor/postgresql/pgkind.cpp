// The monitor's rows into PostgreSQL: the settings, checked, and the
// outbox's address of a table, written and read here alone.

#include "monitor/postgresql/pgsink.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace {
// The two setting names are used twice, to declare the options in postgresqlSinkKind() and to look
// up their values in planPg(), so both places must agree. kTableField is part of the address kept
// with an outbox: target() writes it and pgFromOutbox() looks for it.
const QString kPg = QStringLiteral("pg");
const QString kTable = QStringLiteral("pg-table");
const QString kTableField = QStringLiteral("table=");

// Holds a connection string and table name until the run needs them. planPg() builds it from the
// settings and pgFromOutbox() from a recorded address, so both routes start the same kind of sink.
class PgPlan : public SinkPlan
{
public:
    PgPlan(QString conninfo, QString table) : m_conninfo(std::move(conninfo)), m_table(std::move(table)) {}
    StartedSink start(const SinkStart &start) const override
    {
        return startWithOutbox(std::make_unique<PgSink>(m_conninfo, m_table, start.events), start.outboxFolder);
    }

    // Looks at local settings and files only; no connection is made. Problems are collected in the
    // result, not returned as an error.
    SinkCheck check() const override
    {
        SinkCheck check{QStringLiteral("PostgreSQL (%1), table %2, through an outbox").arg(m_conninfo, m_table), {}};
        // The password file libpq would read: its own, refused by libpq
        // when others can read it.
        static const QRegularExpression passfile(QStringLiteral("(?:^|\\s)passfile\\s*=\\s*'?([^'\\s]+)"));
        // A passfile keyword wins over PGPASSFILE. Without a match captured(1) is empty, which
        // leads to the environment variable.
        QString file = passfile.match(m_conninfo).captured(1);
        if (file.isEmpty())
            file = qEnvironmentVariable("PGPASSFILE");
        if (!file.isEmpty()) {
            check.what += QStringLiteral(", the password from ") + file;
            QFileInfo info(file);
            // A missing file counts as unreadable too, so permissions are only judged on a file
            // that can be read.
            if (!info.isReadable())
                check.problems << file + QStringLiteral(": the password file cannot be read");
            else if (info.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                                           QFileDevice::WriteOther))
                check.problems << file + QStringLiteral(": others can read the password file; chmod 600 ") + file;
        }
        return check;
    }

private:
    QString m_conninfo;
    QString m_table;
};

SinkPlanned planPg(const FleetSettings &fleet)
{
    QString conninfo;
    if (const QString error = pgConninfoOf(fleet.sinkSettings.value(kPg), &conninfo); !error.isEmpty())
        return error;
    QString table = fleet.sinkSettings.value(kTable);
    if (table.isEmpty())
        table = QStringLiteral("readings");
    // One to 63 characters. PgSink puts the name into its SQL text unquoted, so it has to be a
    // plain identifier.
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!identifier.match(table).hasMatch())
        return "--pg-table takes a lower-case SQL name (letters, digits, _): " + table;
    // Tested after the table name, so a bad --pg-table is an error even when no --pg was given.
    if (conninfo.isEmpty())
        return noSink();
    return std::make_unique<PgPlan>(conninfo, table);
}

// The reverse of PgSink::target(): "host=db", a line break and "table=readings" give back the two
// parts. An address whose second line lacks the table field is answered with an error text.
SinkPlanned pgFromOutbox(const QString &path, const QString &address, const QHash<QString, QString> &)
{
    const QString second = address.section(u'\n', 1);
    if (!second.startsWith(kTableField))
        return path + QStringLiteral(" records no PostgreSQL table: ") + second;
    return std::make_unique<PgPlan>(address.section(u'\n', 0, 0), second.mid(kTableField.size()));
}
} // namespace

// Returns the error, empty on success; `conninfo` is written only on success. Empty input passes
// through as empty, which planPg() takes as no sink.
QString pgConninfoOf(const QString &given, QString *conninfo)
{
    // A password never on the command line or in a file others may read,
    // in whatever form libpq or the driver would take it: a password or
    // sslpassword keyword after a blank, Qt's ';' or a quote (a dbname
    // that is itself a connection string), or a URI's user:password@.
    static const QRegularExpression keyword(QStringLiteral(R"((^|[\s;'"&?])(ssl)?password\s*=)"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression userinfo(QStringLiteral(R"(://[^/@\s]*:[^/@\s]*@)"));
    const QString refused = QStringLiteral("the PostgreSQL password goes in ~/.pgpass or PGPASSWORD, not in --pg");
    // The decoded form is tested as well, so that a keyword written as p%61ssword is refused too.
    for (const QString &form : {given, QUrl::fromPercentEncoding(given.toUtf8())})
        if (keyword.match(form).hasMatch() || userinfo.match(form).hasMatch())
            return refused;
    static const QRegularExpression uri(QStringLiteral("^\\s*postgres(ql)?://"),
                                        QRegularExpression::CaseInsensitiveOption);
    if (!uri.match(given).hasMatch()) {
        *conninfo = given;
        return {};
    }
    // The URI taken apart into libpq's keywords, each part percent-decoded
    // (a socket folder is a host of %2F...): the driver takes keywords only.
    const auto decoded = [](const QString &part) { return QUrl::fromPercentEncoding(part.toUtf8()); };
    // Backslashes are doubled first; the other way round, those added before quotes would be
    // doubled again. d'or becomes 'd\'or'.
    const auto quoted = [](QString value) {
        value.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
        return u'\'' + value + u'\'';
    };
    const QString rest = given.trimmed().section(QStringLiteral("://"), 1);
    const QString query = rest.section(u'?', 1);
    const QString beforeQuery = rest.section(u'?', 0, 0);
    const QString authority = beforeQuery.section(u'/', 0, 0);
    const QString db = decoded(beforeQuery.section(u'/', 1));
    const QString user = authority.contains(u'@') ? decoded(authority.section(u'@', 0, 0)) : QString();
    QString hostPort = authority.section(u'@', -1);
    QString port;
    // A bracketed IPv6 address keeps its colons: [::1]:5433 splits into [::1] and 5433. Without
    // brackets ::1 does not match. A host list without ports would match, hence the separate comma
    // test.
    static const QRegularExpression withPort(QStringLiteral(R"(^(\[[^\]]*\]|[^:]*)(?::(\d+))?$)"));
    const QRegularExpressionMatch split = withPort.match(hostPort);
    if (!split.hasMatch() || hostPort.count(u',') > 0)
        return QStringLiteral("--pg takes a libpq connection string (host=... dbname=...) or a postgresql:// URI "
                              "of one host");
    QString host = decoded(split.captured(1));
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    port = split.captured(2);
    QStringList pairs;
    if (!host.isEmpty())
        pairs << QStringLiteral("host=") + quoted(host);
    if (!port.isEmpty())
        pairs << QStringLiteral("port=") + port;
    if (!db.isEmpty())
        pairs << QStringLiteral("dbname=") + quoted(db);
    if (!user.isEmpty())
        pairs << QStringLiteral("user=") + quoted(user);
    for (const QString &item : query.split(u'&', Qt::SkipEmptyParts)) {
        const QString key = decoded(item.section(u'=', 0, 0));
        static const QRegularExpression name(QStringLiteral("^[a-z_]+$"));
        // The key goes into the string unquoted, so only lower-case letters and underscores pass.
        if (!name.match(key).hasMatch())
            return QStringLiteral("--pg: not a connection keyword in the URI: ") + key.left(40);
        // Everything after the first = is the value, further = signs included.
        pairs << key + u'=' + quoted(decoded(item.section(u'=', 1)));
    }
    *conninfo = pairs.join(u' ');
    return {};
}

// The outbox file is named from this text, so changing its form would make later runs open another
// file and leave waiting rows behind. simplified() folds line breaks into blanks, which keeps the
// first line break as the separator.
QString PgSink::target(const QString &conninfo, const QString &table)
{
    return conninfo.simplified() + u'\n' + kTableField + table;
}

const SinkKind &postgresqlSinkKind()
{
    static const SinkKind kind{
        QStringLiteral("postgresql"),
        {{kPg, QStringLiteral("Also write each row into PostgreSQL (a libpq connection string, no password)."),
          QStringLiteral("conninfo")},
         {kTable, QStringLiteral("The PostgreSQL table (default readings)."), QStringLiteral("name")}},
        planPg,
        {},
        pgFromOutbox};
    return kind;
}
