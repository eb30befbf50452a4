#pragma once

// What every command of velmora shares: its exit codes, its parsed options,
// the session with one meter, and standard output's state.

#include "link/connection.h"
#include "link/meterask.h"
#include "link/meterlink.h"
#include "loggerops/loggerops.h"
#include "nights/nightsky.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QList>
#include <QString>
#include <QTimeZone>

#include <qcoro/qcorotask.h>

#include <optional>

namespace cli {

// TryAgain (sysexits.h's EX_TEMPFAIL): a monitor that found its outbox being
// sent by `velmora outbox send` for longer than it waits; a service manager
// starts it again.
enum Exit : int { Success = 0, UsageError = 1, NoAnswer = 2, FileError = 3, TryAgain = 75 };

// Why standard output could not be written, empty while it can.
QString outputFailure();
// A command that ended on that failure says so, so that it is told once.
void noteOutputFailureTold();
bool outputFailureTold();

inline const char *const kTriggerModes = "Trigger modes:\n"
                                         "  0  off\n"
                                         "  1  every S seconds, always on (--seconds S sets S)\n"
                                         "  2  every M minutes, power save (--minutes M sets M)\n"
                                         "  3  every 5 minutes, on the 1/12 hour\n"
                                         "  4  every 10 minutes, on the 1/6 hour\n"
                                         "  5  every 15 minutes, on the 1/4 hour\n"
                                         "  6  every 30 minutes, on the 1/2 hour\n"
                                         "  7  every hour, on the hour\n";
// A trigger mode, 0 to 7, as a line of kTriggerModes names it.
QString triggerModeName(int mode);

// One command's options, parsed.
struct Invocation {
    QString name; // "info", "logger retrieve", ...
    QCommandLineParser parser;
    LinkSettings settings;
    int timeoutMs = kAnswerTimeoutMs;
};

QCommandLineOption option(const QString &name, const QString &help, const QString &value = {});

// --lat, --lon and --tz, for the commands that need a site.
QList<QCommandLineOption> siteOptions();
// The site they give, else the window's (View > Site...), whose zone --tz
// alone changes; nothing when neither. False, having said why, on a usage error.
bool siteOf(const Invocation &call, std::optional<Site> *site);

// --clock-tz, the zone the meter's clock runs in.
QCommandLineOption clockZoneOption();
// Its zone: --clock-tz, else the one kept in the settings (Site… in the
// window), else the computer's. False, having said why, on a usage error.
// `named`, when given, tells whether a zone was named (--clock-tz or the
// saved meter clock) rather than the computer's taken.
bool clockZoneOf(const Invocation &call, QTimeZone *zone, bool *named = nullptr);

// What a command asks, and so which common options it takes: no meter; the
// one meter --host or --serial names (with --timeout); meters its own
// options name (--timeout alone: the monitor).
// MaybeOneMeter: the options of OneMeter, the meter left out when the
// command has another source.
enum class Asks { NoMeter, OneMeter, MaybeOneMeter, ItsMeters };

// Parses `arguments` (the command's own, after its name) with the common
// options and `extra`; prints the command's help or a usage error itself.
// A result is the exit code of a run that ends here (help, usage error).
std::optional<int> parse(Invocation &call, const QStringList &arguments, const QList<QCommandLineOption> &extra,
                         Asks asks, const QString &positional = {}, const QString &about = {});

// The link to the one meter a command talks to, quiet on standard output;
// its last status line explains a failure.
class MeterSession : public MeterAsk
{
public:
    explicit MeterSession(const Invocation &call);
    MeterSession(const LinkSettings &settings, int timeoutMs) : MeterAsk(settings, timeoutMs) {}

    // For the logger operations: an unanswered command reads as an empty answer.
    LoggerChannel channel();
    // Says on standard error that the meter did not answer, and why when
    // the link could not be opened; the exit code for it.
    int noAnswer(const QString &what) const;
    int kind() const { return settings().kind; }
};

// The record count of the meter ("L1x"), nothing when it did not come or
// is not a count.
QCoro::Task<std::optional<qint32>> recordCount(MeterSession &meter);
// Says why the count could not be had (no answer, or an answer that is no
// count: negative, not a number); the exit code for it.
int countUnreadable(const MeterSession &meter, const QString &command);

} // namespace cli
