#pragma once

#include "loopback.h"
#include "simmeter.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

// A network of simulated meters in the test's process, each on a port of
// the test's own loopback address, and the configuration file that names
// them for velmora monitor.
namespace simfleet {

using Meters = std::vector<std::unique_ptr<SimMeter>>;

// A logger model with serial `serial`, listening; null when it cannot.
inline SimMeter *add(Meters &meters, qint32 serial)
{
    SimMeter::Options options;
    options.meter.model = 6;
    options.meter.serial = serial;
    options.keepLog = false;
    meters.push_back(std::make_unique<SimMeter>(options));
    return meters.back()->listenTcp(ownLoopback(), 0) ? meters.back().get() : nullptr;
}

// `shared` keys, then a group for each of the first names.size() meters
// under those names, written to `file`; the file's name.
inline QString config(const QString &file, const Meters &meters, const QString &shared, const QStringList &names)
{
    QString text = shared + u'\n';
    for (qsizetype i = 0; i < names.size(); ++i)
        text +=
            QStringLiteral("[%1]\nhost = %2:%3\n").arg(names[i], ownLoopbackText()).arg(meters[size_t(i)]->tcpPort());
    QFile out(file);
    if (out.open(QIODevice::WriteOnly))
        out.write(text.toUtf8());
    // As an administrator writes it: a configuration others can write is refused.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                       QFileDevice::ReadOther);
    return file;
}

} // namespace simfleet
