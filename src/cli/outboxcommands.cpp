// velmora outbox: what waits for a server, listed, sent to the server it is
// for, or dropped; for readings a monitor left behind (a server that was
// away, a connection string since changed).

#include "cli/commands.h"

#include "async/signalwait.h"
#include "cli/cliout.h"
#include "monitor/fleetconfig.h"
#include "monitor/outbox.h"
#include "monitor/sinks/sinks.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <memory>
#include <unistd.h>

namespace cli {

namespace {
QString outboxFolderOf(const QCommandLineParser &p)
{
    return p.isSet("outbox-folder") ? p.value("outbox-folder") : defaultOutboxFolder();
}

QString whenText(const QDateTime &when)
{
    return when.isValid() ? isoWithOffset(when.toLocalTime()) : QString();
}

// The outbox a command names: a file that is one, not held by a running
// monitor. Nothing, having said why, when it is not.
std::optional<OutboxSummary> namedOutbox(const Invocation &call)
{
    const QStringList files = call.parser.positionalArguments();
    if (files.size() != 1) {
        usageError(call.name, QStringLiteral("name one outbox file (velmora outbox list shows them)"));
        return std::nullopt;
    }
    // The file itself: not through a link, and this user's.
    if (const QString problem = outboxFileProblem(files.first()); !problem.isEmpty()) {
        err() << "velmora " << call.name << ": " << problem << "\n";
        return std::nullopt;
    }
    OutboxSummary outbox = outboxSummary(files.first());
    if (!outbox.problem.isEmpty()) {
        err() << "velmora " << call.name << ": " << files.first() << ": " << outbox.problem << "\n";
        return std::nullopt;
    }
    if (outbox.held) {
        err() << "velmora " << call.name << ": " << outbox.path << " is in use by a running monitor"
              << (outbox.heldBy > 0 ? QStringLiteral(" (process %1)").arg(outbox.heldBy) : QString())
              << ", which delivers it itself\n";
        return std::nullopt;
    }
    return outbox;
}
} // namespace

QCoro::Task<int> outboxList(Invocation &call)
{
    const QString folder = outboxFolderOf(call.parser);
    const QList<OutboxSummary> outboxes = outboxesIn(folder);
    if (call.parser.isSet("json")) {
        QJsonArray list;
        for (const OutboxSummary &o : outboxes)
            list.append(QJsonObject{{"file", o.path},
                                    {"kind", o.kind},
                                    {"target", o.description},
                                    {"waiting", o.waiting},
                                    {"oldest", o.oldest.isValid() ? QJsonValue(whenText(o.oldest)) : QJsonValue()},
                                    {"held_by", o.held ? QJsonValue(o.heldBy) : QJsonValue()},
                                    {"problem", o.problem.isEmpty() ? QJsonValue() : QJsonValue(o.problem)}});
        out() << QJsonDocument(list).toJson(QJsonDocument::Indented);
        co_return Success;
    }
    if (outboxes.isEmpty()) {
        out() << "No outbox in " << folder << "\n";
        co_return Success;
    }
    for (const OutboxSummary &o : outboxes) {
        out() << o.path << "\n";
        out() << "  target:  " << (o.description.isEmpty() ? QStringLiteral("(not recorded)") : o.description) << "\n";
        if (!o.problem.isEmpty())
            out() << "  cannot be read: " << o.problem << "\n";
        else
            out() << "  waiting: " << readingsText(o.waiting)
                  << (o.oldest.isValid() ? ", the oldest taken " + whenText(o.oldest) : QString()) << "\n";
        out() << "  in use:  "
              << (o.held ? (o.heldBy > 0 ? QStringLiteral("by monitor process %1").arg(o.heldBy)
                                         : QStringLiteral("by a running monitor"))
                         : QStringLiteral("no"))
              << "\n";
    }
    co_return Success;
}

QCoro::Task<int> outboxSend(Invocation &call)
{
    const auto outbox = namedOutbox(call);
    if (!outbox)
        co_return call.parser.positionalArguments().size() == 1 ? FileError : UsageError;
    if (outbox->address.isEmpty())
        co_return usageError(call.name,
                             outbox->path + QStringLiteral(" does not record its target's address (an earlier "
                                                           "version's outbox): run the monitor with that target"));
    bool ok = false;
    const int within = call.parser.isSet("within") ? call.parser.value("within").toInt(&ok) : 60;
    if (call.parser.isSet("within") && (!ok || within < 1 || within > 86400))
        co_return usageError(call.name, "--within takes seconds from 1 to 86400: " + call.parser.value("within"));
    QString failure;
    const SinkEvents events{[](const QString &line) { err() << "velmora outbox send: " << line << "\n"
                                                            << Qt::flush; },
                            [&failure](const QString &why) {
                                if (failure.isEmpty())
                                    failure = why;
                            },
                            [&failure](const QString &why) {
                                if (failure.isEmpty())
                                    failure = why;
                            }};
    // The sink of the target the outbox records, opening that same file:
    // its readings go to that target and no other. Its lock says a send has
    // it: a monitor starting meanwhile waits for it rather than failing.
    Outbox::holdAsSend();
    const SinkKind *kind = sinkKindOf(outbox->kind);
    if (!kind)
        co_return usageError(call.name,
                             outbox->path + QStringLiteral(" is an outbox of an unknown kind: ") + outbox->kind);
    QHash<QString, QString> given;
    for (const SinkSetting &setting : kind->outboxSettings)
        if (call.parser.isSet(setting.key))
            given.insert(setting.key, call.parser.value(setting.key));
    SinkPlanned planned = kind->fromOutbox(outbox->path, outbox->address, given);
    if (const auto *why = std::get_if<QString>(&planned))
        co_return usageError(call.name, *why);
    SinkStart start;
    start.outboxFolder = QFileInfo(outbox->path).absolutePath();
    start.events = events;
    start.writeFailed = events.fail;
    StartedSink started = std::get<std::unique_ptr<SinkPlan>>(planned)->start(start);
    QString error = started.error;
    ReadingSink *sink = started.sink.get();
    Outbox *opened = started.outbox;
    if (error.isEmpty() && QFileInfo(opened->path()) != QFileInfo(outbox->path))
        error = outbox->path + QStringLiteral(" is not where its target's outbox is kept (") +
                QFileInfo(opened->path()).fileName() + QStringLiteral(" in the same folder); rename it back first");
    if (!error.isEmpty()) {
        err() << "velmora outbox send: " << error << "\n";
        co_return FileError;
    }
    const qint64 before = std::max<qint64>(0, outbox->waiting);
    QString asideError;
    const qint64 asideBefore = opened->asideCount(&asideError);
    err() << "velmora outbox send: " << readingsText(before) << " for " << outbox->description << "\n" << Qt::flush;
    const QDeadlineTimer deadline(std::chrono::seconds{within});
    QObject clock;
    // A broker is reached in the background: its readings go once it is.
    while (sink && failure.isEmpty() && !deadline.hasExpired() && sink->reaching())
        co_await pauseFor(&clock, 50);
    const QString finished = co_await sink->finish(deadline);
    const qint64 left = opened->count();
    if (!failure.isEmpty() || !finished.isEmpty()) {
        err() << "velmora outbox send: " << (failure.isEmpty() ? finished : failure) << "\n";
        co_return FileError;
    }
    const qint64 asideAfter = opened->asideCount(&asideError);
    if (asideBefore < 0 || asideAfter < 0) {
        err() << "velmora outbox send: " << asideError << "\n";
        co_return FileError;
    }
    const qint64 aside = asideAfter - asideBefore;
    out() << readingsText(std::max<qint64>(0, before - left - aside)) << " delivered, " << readingsText(left)
          << (left == 1 ? " waits" : " wait") << " in " << outbox->path
          << (aside > 0 ? QStringLiteral(" (%1 set aside, never sent: its table aside)").arg(readingsText(aside))
                        : QString())
          << "\n";
    co_return left == 0 ? Success : NoAnswer;
}

QCoro::Task<int> outboxDiscard(Invocation &call)
{
    const auto outbox = namedOutbox(call);
    if (!outbox)
        co_return call.parser.positionalArguments().size() == 1 ? FileError : UsageError;
    const QString what = readingsText(std::max<qint64>(0, outbox->waiting)) + QStringLiteral(" for ") +
                         (outbox->description.isEmpty() ? QStringLiteral("an unknown target") : outbox->description);
    if (!call.parser.isSet("yes")) {
        if (!::isatty(STDIN_FILENO))
            co_return usageError(call.name, "dropping " + what + " needs --yes");
        err() << "Drop " << what << "? They are not sent anywhere. [y/N] " << Qt::flush;
        char answer[16] = {};
        if (!std::fgets(answer, sizeof answer, stdin) || (answer[0] != 'y' && answer[0] != 'Y')) {
            err() << "Nothing dropped.\n";
            co_return Success;
        }
    }
    if (const QString error = discardOutbox(outbox->path); !error.isEmpty()) {
        err() << "velmora outbox discard: " << error << "\n";
        co_return FileError;
    }
    out() << what << " dropped\n";
    co_return Success;
}

} // namespace cli
