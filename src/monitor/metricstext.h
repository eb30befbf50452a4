#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <vector>

// The Prometheus text format (version 0.0.4), written out: each family's
// HELP and TYPE once, then its samples, label values escaped.
class MetricsText
{
public:
    using Labels = QList<QPair<QString, QString>>;
    static constexpr const char *kContentType = "text/plain; version=0.0.4; charset=utf-8";

    // Starts a family: `type` is counter, gauge or histogram.
    void family(const QString &name, const char *type, const QString &help);
    void sample(const QString &name, const Labels &labels, double value);
    const QByteArray &text() const { return m_text; }

private:
    QByteArray m_text;
};

// How long after its slot each reading was taken, in buckets of seconds.
class LatenessHistogram
{
public:
    void observe(double seconds);
    // The family: NAME_bucket{le=…} for each bound and +Inf, NAME_sum, NAME_count.
    void write(MetricsText &text, const QString &name, const QString &help) const;

private:
    static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
    std::vector<qint64> m_counts = std::vector<qint64>(std::size(kBounds), 0);
    qint64 m_count = 0;
    double m_sum = 0;
};
