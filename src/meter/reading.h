#pragma once

#include <optional>

#include <QString>
#include <QStringList>

inline const QString kNoResponse = QStringLiteral("No response");
inline const QString kCouldNotGetVersion = QStringLiteral("Could not get version.");

// The lines of the reading list for the answer to "rx", laid out for the
// model: the reading layout (models 3, 5, 6, 7), the two-channel layout
// (model 1), the Fluxmeter layout (model 8), nothing for model 4, "No
// response" when the field count does not fit, and "Could not get version."
// for a model without a layout.
QStringList readingLines(const QString &answer, qint32 model);

// The values of the reading layout (six fields), read as its lines read them.
struct ReadingValues {
    double mpsas = 0;
    qint32 frequencyHz = 0;
    qint32 counter = 0;
    double periodS = 0;
    double temperatureC = 0;
};
std::optional<ReadingValues> parseReading(const QString &answer);
// A reading taken as data (the monitor, the live view, the roof's safety):
// the same six fields, the first "r", and every value a number. An answer
// whose values do not read is no reading, where the window's list shows
// such a field as 0.
std::optional<ReadingValues> takenReading(const QString &answer);
