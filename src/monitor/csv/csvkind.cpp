// The monitor's CSV rows: standard output, or a file the rows are appended to.

#include "monitor/csv/csvsink.h"

namespace {
class CsvPlan : public SinkPlan
{
public:
    explicit CsvPlan(QString out) : m_out(std::move(out)) {}
    StartedSink start(const SinkStart &start) const override
    {
        auto sink = std::make_unique<CsvSink>();
        StartedSink started;
        started.error = sink->open(m_out, start.toStdout);
        if (started.error.isEmpty())
            started.sink = std::move(sink);
        return started;
    }

    SinkCheck check() const override
    {
        if (m_out.isEmpty() || m_out == QLatin1String("-"))
            return {QStringLiteral("CSV rows to standard output"), {}};
        SinkCheck check{QStringLiteral("CSV rows appended to ") + m_out, {}};
        if (const QString problem = writableProblem(m_out); !problem.isEmpty())
            check.problems << problem;
        return check;
    }

private:
    QString m_out;
};
} // namespace

const SinkKind &csvSinkKind()
{
    static const SinkKind kind{
        QStringLiteral("csv"),
        {{QStringLiteral("out"), QStringLiteral("Append the CSV rows to FILE instead of standard output."),
          QStringLiteral("file")}},
        [](const FleetSettings &fleet) -> SinkPlanned {
            return std::make_unique<CsvPlan>(fleet.sinkSettings.value(QStringLiteral("out")));
        },
        {},
        {}};
    return kind;
}
