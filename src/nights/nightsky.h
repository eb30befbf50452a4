#pragma once

#include <QDate>
#include <QList>
#include <QPointF>
#include <QString>
#include <QTimeZone>

#include <cmath>
#include <memory>
#include <optional>

// Where the meter stands: what the sun and the moon do there.
struct Site {
    QString name;
    double latitude = 0;  // degrees, north positive
    double longitude = 0; // degrees, east positive
    double elevation = 0; // metres
    QString timeZone;     // IANA name; empty: the system's zone
    QTimeZone zone() const;
    // Why the site cannot be used, empty when it can.
    QString problem() const;
};

// A latitude or a longitude as people write it: decimal degrees ("48.2083",
// "-16.37"), or degrees, minutes and seconds with a hemisphere ("48°12′30″N",
// "48 12 30 N", "16°22'E", "S 33° 54.5'"). `positive` and `negative` are the
// hemispheres' letters ('N' and 'S', or 'E' and 'W'). Nothing when it is no
// such angle (minutes or seconds of 60 or more, a sign and a hemisphere
// both); the range is the caller's to check.
std::optional<double> parseDegrees(const QString &text, QChar positive, QChar negative);

// The sun's and the moon's altitude in degrees at an instant (UTC
// milliseconds), seen from the site, the moon's geocentric; and the moon's
// illuminated fraction (0 to 1).
double sunAltitude(const Site &site, qint64 utc);
double moonAltitude(const Site &site, qint64 utc);
double moonIllumination(qint64 utc);

// The galactic latitude, in degrees, of the point overhead at the site at
// an instant: the Milky Way's plane is at 0. A meter pointed at the zenith
// sees the Milky Way when it is within kMilkyWayDegrees of it.
double zenithGalacticLatitude(const Site &site, qint64 utc);
constexpr double kMilkyWayDegrees = 20;

// The same for one site at many instants, mostly in time order, quickly:
// the sun's and the moon's places are worked out on a grid and taken
// between on a cubic, as the nights' skies are (a fraction of an
// arcsecond off), and the galactic pole is carried to the date once a month.
class SiteAlmanac
{
public:
    explicit SiteAlmanac(const Site &site);
    ~SiteAlmanac();
    double sunAltitude(qint64 utc);
    double moonAltitude(qint64 utc);
    double zenithGalacticLatitude(qint64 utc);
    const Site &site() const { return m_site; }

private:
    struct Places;
    Site m_site;
    std::unique_ptr<Places> m_places;
};

// Sunset and sunrise are taken at -0.833 degrees (the upper limb on the
// horizon with standard refraction), twilight ends at -6, -12 and -18;
// moonrise and moonset at +0.125 degrees of geocentric altitude (the upper
// limb, with parallax and refraction).
constexpr double kSunsetAltitude = -0.833;
constexpr double kMoonriseAltitude = 0.125;
// The sun's altitude at which evening twilight is measured to watch the
// instrument (nights/clearsky.h): low enough that the sky is dark enough to
// read well, high enough that the sun, not the town, sets its brightness.
constexpr double kTwilightSunAltitude = -10;

// The sun and the moon over one night, noon to noon in the site's zone.
struct NightSky {
    qint64 from = 0, to = 0; // the night's noons, UTC milliseconds
    // Instants when the sun goes below (dusk) and comes back above (dawn)
    // -0.833, -6, -12 and -18 degrees; nothing when it does not that night.
    struct Crossing {
        std::optional<qint64> dusk, dawn;
    };
    Crossing sunset, civil, nautical, astronomical;
    Crossing measuredTwilight; // the sun at kTwilightSunAltitude
    // Stretches when the sun is below -18 degrees and the moon below the horizon.
    QList<std::pair<qint64, qint64>> darkMoonless;
    QList<std::pair<qint64, qint64>> moonUp;
    QList<QPointF> moonPath; // (UTC milliseconds, altitude) every ten minutes
    double moonFraction = 0; // at local midnight
    // Stretches when the Milky Way is overhead (milkyWayOverhead below).
    QList<std::pair<qint64, qint64>> milkyWay;
    bool isDark(qint64 utc) const;
    bool milkyWayOverhead(qint64 utc) const;
    bool moonAbove(qint64 utc) const;
};
NightSky nightSky(const Site &site, const QDate &evening);

// Naked-eye limiting magnitude from sky brightness, and the Bortle class
// the brightness falls in ("1" to "7", or "8-9").
double nakedEyeLimit(double mpsas);
QString bortleClass(double mpsas);
