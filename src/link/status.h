#pragma once

#include <QMetaType>

// Backgrounds of the status line: the normal button-face shade for every
// ordinary message and exchange, yellow for warnings.
enum class StatusColor { clBtnFace, clYellow };

Q_DECLARE_METATYPE(StatusColor)
