// The monitor's rows into PostgreSQL: the settings, checked, and the
// outbox's address of a table, written and read here alone.

#include "monitor/postgresql/pgsink.h"

#include <QRegularExpression>

namespace {
const QString kPg = QStringLiteral("pg");
const QString kTable = QStringLiteral("pg-table");
const QString kTableField = QStringLiteral("table=");

class PgPlan : public SinkPlan
{
public:
    PgPlan(QString conninfo, QString table) : m_conninfo(std::move(conninfo)), m_table(std::move(table)) {}
    StartedSink start(const SinkStart &start) const override
    {
        return startWithOutbox(std::make_unique<PgSink>(m_conninfo, m_table, start.events), start.outboxFolder);
    }

private:
    QString m_conninfo;
    QString m_table;
};

SinkPlanned planPg(const FleetSettings &fleet)
{
    const QString conninfo = fleet.sinkSettings.value(kPg);
    // A password never on the command line or in a file others may read.
    static const QRegularExpression password(QStringLiteral(R"((^|\s)password\s*=)"));
    if (password.match(conninfo).hasMatch())
        return QStringLiteral("the PostgreSQL password goes in ~/.pgpass or PGPASSWORD, not in --pg");
    QString table = fleet.sinkSettings.value(kTable);
    if (table.isEmpty())
        table = QStringLiteral("readings");
    static const QRegularExpression identifier(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    if (!identifier.match(table).hasMatch())
        return "--pg-table takes a lower-case SQL name (letters, digits, _): " + table;
    if (conninfo.isEmpty())
        return noSink();
    return std::make_unique<PgPlan>(conninfo, table);
}

SinkPlanned pgFromOutbox(const QString &path, const QString &address, const QHash<QString, QString> &)
{
    const QString second = address.section(u'\n', 1);
    if (!second.startsWith(kTableField))
        return path + QStringLiteral(" records no PostgreSQL table: ") + second;
    return std::make_unique<PgPlan>(address.section(u'\n', 0, 0), second.mid(kTableField.size()));
}
} // namespace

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
