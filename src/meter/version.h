#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The version answer to "ix": "i", protocol, model, feature, serial.
struct VersionAnswer {
    bool valid = false; // at least five fields and field 0 exactly "i"
    qint32 protocol = 0;
    qint32 model = 0;
    qint32 feature = 0;
    qint32 serial = 0;
};

inline const QString kOtherSoftware = QStringLiteral("Other software may be accessing the device!");

VersionAnswer parseVersion(const QString &answer);
// The serial number of a version answer; nothing when the answer is none or
// its serial field is not a number.
std::optional<qint32> versionSerial(const QString &answer);
inline const QString kNoSerial =
    QStringLiteral("Archive needs the meter's serial number; the version answer had none.");

// The model's name; model 3 is named by the connection kind it was reached over.
QString modelName(qint32 model, int connectionKind);

// The four lines of the version list.
QStringList versionLines(const VersionAnswer &version, int connectionKind);

// What the model decides in the window.
bool hasDataLogger(qint32 model);
bool hasGps(qint32 model);
bool lockCheckApplies(qint32 model, int connectionKind);
