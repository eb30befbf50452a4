#pragma once

#include "meter/commands.h"

#include <QString>

// The connection kind is the index of the selected connection page.
enum ConnectionKind : int { ConnectionUSB = 0, ConnectionEthernet = 1, ConnectionRS232 = 2 };

// What the connection pages hold at the moment a link is opened. The texts
// are taken as typed; nothing here validates them.
struct LinkSettings {
    int kind = -1;
    QString usbPort;
    QString ethernetIP;
    QString ethernetPort;
    QString rs232Port;
    QString rs232Baud;

    bool operator==(const LinkSettings &) const = default;
};

constexpr qint32 kUsbBaud = 115200;
constexpr int kTcpConnectTimeoutMs = 2000;
constexpr int kTcpSendTimeoutMs = 2000;
constexpr int kTcpReceiveTimeoutMs = kAnswerTimeoutMs;

bool isSerialKind(int kind);

// The serial speed for a kind: fixed for USB, typed for RS232 (115200 when
// the text is not an integer).
qint32 serialBaud(const LinkSettings &settings);

// The port name shown on the status line: the device, or the address
// without the TCP port.
QString portNameFor(const LinkSettings &settings);
