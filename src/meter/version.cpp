#include "meter/version.h"

#include "meter/answerfields.h"
#include "meter/numbertext.h"

namespace {
constexpr int kEthernet = 1;
constexpr int kUsb = 0;
} // namespace

VersionAnswer parseVersion(const QString &answer)
{
    const QStringList fields = answerFields(answer);
    VersionAnswer version;
    version.valid = fields.size() >= 5 && fields[0] == u"i";
    if (!version.valid)
        return version;
    version.protocol = toInt32(fields[1], 0);
    version.model = toInt32(fields[2], 0);
    version.feature = toInt32(fields[3], 0);
    version.serial = toInt32(fields[4], 0);
    return version;
}

std::optional<qint32> versionSerial(const QString &answer)
{
    const QStringList fields = answerFields(answer);
    if (fields.size() < 5 || fields[0] != u"i")
        return std::nullopt;
    // Two defaults tell a number from text that is none.
    const qint32 serial = toInt32(fields[4], 0);
    if (serial != toInt32(fields[4], 1) || serial < 0)
        return std::nullopt;
    return serial;
}

QString modelName(qint32 model, int connectionKind)
{
    switch (model) {
    case 1:
        return QStringLiteral("KTE");
    case 3:
        return connectionKind == kUsb ? QStringLiteral("NBX-LU") : QStringLiteral("NBX-LE");
    case 4:
        return QStringLiteral("Chroma");
    case 5:
        return QStringLiteral("NBX-LR");
    case 6:
        return QStringLiteral("NBX-LU-DL");
    case 7:
        return QStringLiteral("NBX-LU-GPS");
    case 8:
        return QStringLiteral("Fluxmeter");
    default:
        return QStringLiteral("Unknown");
    }
}

QStringList versionLines(const VersionAnswer &version, int connectionKind)
{
    return {QStringLiteral("Protocol: ") + QString::number(version.protocol),
            QStringLiteral("   Model: ") + QString::number(version.model) + QStringLiteral(" (") +
                modelName(version.model, connectionKind) + QStringLiteral(")"),
            QStringLiteral(" Feature: ") + QString::number(version.feature),
            QStringLiteral("  Serial: ") + QString::number(version.serial)};
}

bool hasDataLogger(qint32 model)
{
    return model == 6 || model == 7;
}

bool hasGps(qint32 model)
{
    return model == 7;
}

bool lockCheckApplies(qint32 model, int connectionKind)
{
    return model == 3 && connectionKind == kEthernet;
}
