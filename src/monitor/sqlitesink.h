#pragma once

#include "readingsink.h"

#include <QSqlDatabase>

// Rows into an SQLite file: table `readings`, one transaction a row.
class SqliteSink : public ReadingSink
{
public:
    ~SqliteSink() override;
    QString open(const QString &file);
    QString add(const FleetReading &reading) override;

private:
    QSqlDatabase m_db;
};
