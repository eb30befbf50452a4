// The monitor's rows into an SQLite file of the user's.

#include "monitor/sqlite/sqlitesink.h"

namespace {
const QString kDb = QStringLiteral("db");

class SqlitePlan : public SinkPlan
{
public:
    explicit SqlitePlan(QString file) : m_file(std::move(file)) {}
    StartedSink start(const SinkStart &start) const override
    {
        auto sink = std::make_unique<SqliteSink>();
        StartedSink started;
        if (const QString error = sink->open(m_file); !error.isEmpty()) {
            started.error = QStringLiteral("cannot use the database ") + m_file + QStringLiteral(": ") + error;
            return started;
        }
        // Its rows go after each pass of the event loop: a failure then ends the run as add's would.
        sink->setFailure(start.writeFailed);
        started.sink = std::move(sink);
        return started;
    }

    SinkCheck check() const override
    {
        SinkCheck check{QStringLiteral("rows into the SQLite file ") + m_file, {}};
        if (const QString problem = writableProblem(m_file); !problem.isEmpty())
            check.problems << problem;
        return check;
    }

private:
    QString m_file;
};
} // namespace

const SinkKind &sqliteSinkKind()
{
    static const SinkKind kind{
        QStringLiteral("sqlite"),
        {{kDb, QStringLiteral("Also write each row into this SQLite database."), QStringLiteral("file.sqlite")}},
        [](const FleetSettings &fleet) -> SinkPlanned {
            const QString file = fleet.sinkSettings.value(kDb);
            if (file.isEmpty())
                return noSink();
            return std::make_unique<SqlitePlan>(file);
        },
        {},
        {}};
    return kind;
}
