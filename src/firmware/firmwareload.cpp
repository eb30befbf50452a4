#include "firmware/firmwareload.h"

#include "meter/commands.h"

namespace {
const QString kResetByte = QString(QChar(0x19));
constexpr int kResetSendMs = 1; // the reset byte is sent, never answered
} // namespace

QCoro::Task<QString> loadFirmware(QList<QByteArray> lines, FirmwareChannel channel, FirmwareHooks hooks)
{
    hooks.status(QStringLiteral("Resetting unit ..."));
    co_await channel.pause(0);
    // The reset opens and closes its own connection; the meter restarts into its loader.
    co_await channel.open();
    co_await channel.send(kResetByte, kResetSendMs, false);
    channel.close();
    for (int step = 0; step <= kFirmwareResetSteps; ++step) {
        co_await channel.pause(kFirmwareResetStepMs);
        hooks.resetStep(step);
    }
    hooks.status(QStringLiteral("Unit should have been reset ..."));
    hooks.lineDone(0);
    hooks.status(QStringLiteral("Loading firmware ..."));

    const int lineCount = int(lines.size());
    const auto noAnswer = [lineCount](int line) {
        return QStringLiteral("Firmware load stopped: no answer from the meter at line %1 of %2.")
            .arg(line)
            .arg(lineCount);
    };
    const bool opened = co_await channel.open();
    if (!opened)
        co_return noAnswer(1);
    int number = 0;
    int silent = 0;          // non-blank lines in a row without an answer
    int firstSilent = 0;     // where that run began
    int firstUnanswered = 0; // the first line of the load without an answer
    for (const QByteArray &line : lines) {
        ++number;
        // A blank line is no record: nothing goes out and nothing comes back.
        if (!line.isEmpty()) {
            channel.discardInput();
            const bool answered = co_await channel.send(QString::fromLatin1(line), kAnswerTimeoutMs, true);
            if (answered) {
                silent = 0;
            } else {
                if (silent++ == 0)
                    firstSilent = number;
                if (firstUnanswered == 0)
                    firstUnanswered = number;
                if (silent == kFirmwareSilentLinesToStop)
                    co_return noAnswer(firstSilent);
            }
        }
        hooks.lineDone(number);
        if (!line.isEmpty())
            co_await channel.pause(kFirmwareAfterLineMs);
    }
    // Loaded means every line reached the meter and was answered.
    if (firstUnanswered != 0)
        co_return QStringLiteral("Firmware not loaded: no answer from the meter at line %1 of %2.")
            .arg(firstUnanswered)
            .arg(lineCount);
    co_return QString();
}
