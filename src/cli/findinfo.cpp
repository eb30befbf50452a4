// velmora find and velmora info.

#include "cli/commands.h"

#include "cli/cliout.h"
#include "discoveryops/ethdiscovery.h"
#include "discoveryops/usbports.h"
#include "meter/commands.h"
#include "meter/reading.h"
#include "meter/version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace cli {

// Waits for the network discovery to end, then looks through the serial ports of this computer. An
// adapter alone is enough for Success although nothing has been asked of it; NoAnswer is given
// only when both lists are empty.
QCoro::Task<int> find(Invocation &call)
{
    // A local of the coroutine, so it lives across the co_await and is destroyed when the command
    // returns.
    QObject owner;
    const DiscoveryTarget target; // named: GCC 12 mishandles temporaries across a co_await
    const QList<FoundDevice> found = co_await discoverEthernet(&owner, target);
    const bool json = call.parser.isSet("json");
    QJsonArray list;
    for (const FoundDevice &device : found) {
        QString mac = device.SerialNumber;
        // Puts in the colons from the back, so that those added do not shift the places still to
        // come: "0123456789AB" gets them at 10, 8, 6, 4 and 2 and becomes "01:23:45:67:89:AB". The
        // places are fixed for twelve digits.
        for (int i = 10; i > 0; i -= 2)
            mac.insert(i, u':');
        if (json)
            list.append(QJsonObject{{"kind", "ethernet"}, {"mac", mac}, {"address", device.Connection}});
        else
            out() << "Ethernet " << mac << " " << device.Connection << "\n";
    }
    // USB adapters of the meters' kind: what is behind one is not known until it answers.
    const QList<FoundDevice> adapters = usbMeterAdapters(systemSerialPorts());
    // Has the same two forms as the network list, but with the keys serial and device where that
    // has mac and address; kind tells a reader which pair to expect.
    for (const FoundDevice &adapter : adapters) {
        if (json)
            list.append(QJsonObject{{"kind", "usb"}, {"serial", adapter.SerialNumber}, {"device", adapter.Connection}});
        else
            out() << "USB " << adapter.SerialNumber << " " << adapter.Connection << "\n";
    }
    // One array printed after both searches, so the output is a single JSON document. With nothing
    // found it is still an empty array, and the remark about it goes to standard error.
    if (json)
        out() << QJsonDocument(list).toJson(QJsonDocument::Compact) << "\n";
    if (found.isEmpty() && adapters.isEmpty())
        err() << "velmora find: no meter answered\n";
    co_return found.isEmpty() && adapters.isEmpty() ? NoAnswer : Success;
}

// ---- info -----------------------------------------------------------------

namespace {
// The unit is part of the key where there is one to name, so a reader of the JSON needs no other
// source for it.
QJsonObject readingJson(const ReadingValues &r)
{
    return {{"mpsas", r.mpsas},
            {"frequency_hz", r.frequencyHz},
            {"counter", r.counter},
            {"period_s", r.periodS},
            {"temperature_c", r.temperatureC}};
}

} // namespace

// Asks for the version first, because the reading is laid out and judged by the model it names.
QCoro::Task<int> info(Invocation &call)
{
    MeterSession meter(call);
    // Turns a missing answer into an empty string, so askVersion sees only text. Whether a request
    // went unanswered is kept by the session and asked for afterwards.
    const std::function<QCoro::Task<QString>()> ask = [&meter]() -> QCoro::Task<QString> {
        co_return (co_await meter.ask(MeterCommand::Version)).value_or(QString());
    };
    const VersionAnswer version = co_await askVersion(ask);
    // An invalid version has two causes with the same exit code but different messages: silence,
    // or an answer that is not a meter's version.
    if (!version.valid) {
        if (meter.anyUnanswered())
            co_return meter.noAnswer("the version request (ix)");
        err() << "velmora info: " << kOtherSoftware << "\n";
        co_return NoAnswer;
    }
    // Not tested at once: the version is already known and is printed even when the reading fails.
    // The failure is told after the output and sets the exit code.
    const auto reading = co_await meter.ask(MeterCommand::Reading);
    if (call.parser.isSet("json")) {
        QJsonObject object{{"protocol", version.protocol},
                           {"model", version.model},
                           {"model_name", modelName(version.model, meter.kind())},
                           {"feature", version.feature},
                           {"serial", version.serial}};
        // The key is left out when there is no reading or it cannot be parsed, so its absence is
        // what a reader of the JSON has to test for.
        if (const auto values = parseReading(reading.value_or(QString())); values && reading)
            object.insert("reading", readingJson(*values));
        out() << QJsonDocument(object).toJson(QJsonDocument::Compact) << "\n";
    } else {
        for (const QString &line : versionLines(version, meter.kind()))
            out() << line << "\n";
        for (const QString &line : readingLines(reading.value_or(QString()), version.model))
            out() << line << "\n";
    }
    // Comes before the next test, which dereferences the answer.
    if (!reading)
        co_return meter.noAnswer("the reading request (rx)");
    // Read as the model's answer: "No response" is an answer that is not one.
    if (readingLines(*reading, version.model) == QStringList{kNoResponse}) {
        // Quotes the raw answer, since the output above shows at most that there was no usable
        // one.
        err() << "velmora info: the answer to the reading request (rx) is not a reading: " << *reading << "\n";
        co_return NoAnswer;
    }
    co_return Success;
}

} // namespace cli
