#pragma once

#include <QString>

// The calibration lock state in the answer to "zcalDx": an upper-case L
// anywhere means "Locked", else an upper-case U "Unlocked", else "Unknown".
QString lockState(const QString &answer);
