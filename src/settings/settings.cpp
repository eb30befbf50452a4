#include "settings/settings.h"

#include <QSettings>

namespace settings {
namespace {
QSettings store()
{
    return QSettings(QStringLiteral("velmora"), QStringLiteral("velmora"));
}

const QString kSiteGroup = QStringLiteral("site");
const QString kSiteName = QStringLiteral("site/name");
const QString kSiteLatitude = QStringLiteral("site/latitude");
const QString kSiteLongitude = QStringLiteral("site/longitude");
const QString kSiteElevation = QStringLiteral("site/elevation");
const QString kSiteTimeZone = QStringLiteral("site/timezone");
const QString kNightVision = QStringLiteral("view/nightVision");
const QString kLiveInterval = QStringLiteral("live/interval");
const QString kWindowGroup = QStringLiteral("window");
const QString kGeometry = QStringLiteral("geometry");
const QString kConnection = QStringLiteral("connection");
const QString kEthernetIP = QStringLiteral("ethernetIP");
const QString kEthernetPort = QStringLiteral("ethernetPort");
const QString kSerialPort = QStringLiteral("serialPort");
const QString kRetrievalFolder = QStringLiteral("retrievalFolder");
const QString kFirmwareFolder = QStringLiteral("firmwareFolder");
const QString kPlotFolder = QStringLiteral("plotFolder");

const QString kSavedFolderGroup = QStringLiteral("savedFolder/");
const QString kMeterClockZone = QStringLiteral("meter/clockZone");

std::optional<QString> text(const QSettings &s, const QString &key)
{
    return s.contains(key) ? std::optional<QString>(s.value(key).toString()) : std::nullopt;
}
} // namespace

QByteArray meterClockZone()
{
    return store().value(kMeterClockZone).toString().toUtf8();
}

void setMeterClockZone(const QByteArray &zoneId)
{
    if (zoneId.isEmpty())
        store().remove(kMeterClockZone);
    else
        store().setValue(kMeterClockZone, QString::fromUtf8(zoneId));
}

QTimeZone meterClock()
{
    const QByteArray id = meterClockZone();
    const QTimeZone zone = id.isEmpty() ? QTimeZone::systemTimeZone() : QTimeZone(id);
    return zone.isValid() ? zone : QTimeZone::systemTimeZone();
}

QString savedFolder(const QString &kind)
{
    return store().value(kSavedFolderGroup + kind).toString();
}

void setSavedFolder(const QString &kind, const QString &folder)
{
    store().setValue(kSavedFolderGroup + kind, folder);
}

std::optional<Site> site()
{
    const QSettings s = store();
    if (!s.contains(kSiteLatitude))
        return std::nullopt;
    Site site;
    site.name = s.value(kSiteName).toString();
    site.latitude = s.value(kSiteLatitude).toDouble();
    site.longitude = s.value(kSiteLongitude).toDouble();
    site.elevation = s.value(kSiteElevation).toDouble();
    site.timeZone = s.value(kSiteTimeZone).toString();
    if (!site.problem().isEmpty())
        return std::nullopt;
    return site;
}

void setSite(const std::optional<Site> &site)
{
    QSettings s = store();
    s.remove(kSiteGroup);
    if (!site)
        return;
    s.setValue(kSiteName, site->name);
    s.setValue(kSiteLatitude, site->latitude);
    s.setValue(kSiteLongitude, site->longitude);
    s.setValue(kSiteElevation, site->elevation);
    s.setValue(kSiteTimeZone, site->timeZone);
}

bool nightVision()
{
    return store().value(kNightVision).toBool();
}

void setNightVision(bool on)
{
    store().setValue(kNightVision, on);
}

int liveInterval()
{
    const int seconds = store().value(kLiveInterval, 60).toInt();
    return seconds >= 1 && seconds <= 3600 ? seconds : 60;
}

void setLiveInterval(int seconds)
{
    store().setValue(kLiveInterval, seconds);
}

MainWindowState mainWindow()
{
    QSettings s = store();
    s.beginGroup(kWindowGroup);
    MainWindowState state;
    state.geometry = s.value(kGeometry).toByteArray();
    if (s.contains(kConnection))
        state.connectionPage = s.value(kConnection).toInt();
    state.ethernetIP = text(s, kEthernetIP);
    state.ethernetPort = text(s, kEthernetPort);
    state.serialPort = text(s, kSerialPort);
    state.retrievalFolder = s.value(kRetrievalFolder).toString();
    state.firmwareFolder = s.value(kFirmwareFolder).toString();
    state.plotFolder = s.value(kPlotFolder).toString();
    return state;
}

void setMainWindow(const MainWindowState &state)
{
    QSettings s = store();
    s.beginGroup(kWindowGroup);
    s.setValue(kGeometry, state.geometry);
    if (state.connectionPage)
        s.setValue(kConnection, *state.connectionPage);
    for (const auto &[key, value] :
         {std::pair{kEthernetIP, state.ethernetIP}, std::pair{kEthernetPort, state.ethernetPort},
          std::pair{kSerialPort, state.serialPort}})
        if (value)
            s.setValue(key, *value);
    s.setValue(kRetrievalFolder, state.retrievalFolder);
    s.setValue(kFirmwareFolder, state.firmwareFolder);
    s.setValue(kPlotFolder, state.plotFolder);
}

SiteOptions siteFromOptions(const QCommandLineParser &p)
{
    SiteOptions chosen{site(), {}};
    if (p.isSet("lat") || p.isSet("lon")) {
        const std::optional<double> lat = parseDegrees(p.value("lat"), u'N', u'S');
        const std::optional<double> lon = parseDegrees(p.value("lon"), u'E', u'W');
        const Site given{QString(), lat.value_or(0), lon.value_or(0), 0, p.value("tz")};
        if (!p.isSet("lat") || !p.isSet("lon") || !lat || !lon)
            return {std::nullopt, QStringLiteral("--lat and --lon go together, in degrees (north and east positive)")};
        chosen.site = given;
    } else if (chosen.site && p.isSet("tz")) {
        chosen.site->timeZone = p.value("tz");
    }
    if (chosen.site)
        chosen.problem = chosen.site->problem();
    return chosen;
}

} // namespace settings
