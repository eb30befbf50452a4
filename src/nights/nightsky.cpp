#include "nights/nightsky.h"

#include <QRegularExpression>

#include "meter/wallclock.h"

#include <libnova/lunar.h>
#include <libnova/precession.h>
#include <libnova/sidereal_time.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

#include <QDateTime>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>
#include <vector>

namespace {
constexpr qint64 kMinuteMs = 60000;
// The north galactic pole, J2000.
constexpr double kGalacticPoleRa = 192.85948;
constexpr double kGalacticPoleDec = 27.12825;

double julianDay(qint64 utc)
{
    return 2440587.5 + double(utc) / 86400000.0;
}

// The galactic latitude of the zenith at a site: overhead is the local
// sidereal time in right ascension and the latitude in declination, of the
// date. The galactic pole is carried from J2000 to the date once, at
// `around`; within days of it the zenith's distance from the pole is then
// plain trigonometry.
class ZenithGalactic
{
public:
    ZenithGalactic(const Site &site, qint64 around) : m_longitude(site.longitude)
    {
        ln_equ_posn poleJ2000{kGalacticPoleRa, kGalacticPoleDec};
        ln_equ_posn pole{};
        ln_get_equ_prec(&poleJ2000, julianDay(around), &pole);
        m_poleRa = pole.ra;
        m_sinLatitude = std::sin(site.latitude * kRad);
        m_cosLatitude = std::cos(site.latitude * kRad);
        m_sinPole = std::sin(pole.dec * kRad);
        m_cosPole = std::cos(pole.dec * kRad);
    }
    double latitude(qint64 utc) const
    {
        const double lst = ln_get_mean_sidereal_time(julianDay(utc)) * 15.0 + m_longitude;
        const double sinB = m_sinLatitude * m_sinPole + m_cosLatitude * m_cosPole * std::cos((lst - m_poleRa) * kRad);
        return std::asin(std::clamp(sinB, -1.0, 1.0)) / kRad;
    }

private:
    static constexpr double kRad = M_PI / 180;
    double m_longitude, m_poleRa, m_sinLatitude, m_cosLatitude, m_sinPole, m_cosPole;
};

// libnova gives places for the equinox of J2000; the horizon is of the
// date, so they are carried to it first (some 0.35 degrees in 2026).
double altitudeOfDate(ln_equ_posn ofDate, const Site &site, qint64 utc)
{
    ln_lnlat_posn observer{site.longitude, site.latitude};
    ln_hrz_posn horizontal{};
    ln_get_hrz_from_equ(&ofDate, &observer, julianDay(utc), &horizontal);
    return horizontal.alt;
}

double altitudeOf(ln_equ_posn j2000, const Site &site, qint64 utc)
{
    ln_equ_posn ofDate{};
    ln_get_equ_prec(&j2000, julianDay(utc), &ofDate);
    return altitudeOfDate(ofDate, site, utc);
}

// Where f - level changes sign between samples `step` apart in [from, to],
// refined by bisection to a second; downward crossings first in `down`.
void crossings(const std::function<double(qint64)> &f, double level, qint64 from, qint64 to, qint64 step,
               QList<qint64> *down, QList<qint64> *up)
{
    qint64 a = from;
    double fa = f(a) - level;
    while (a < to) {
        const qint64 b = std::min(a + step, to);
        const double fb = f(b) - level;
        if ((fa >= 0) != (fb >= 0)) {
            qint64 lo = a, hi = b;
            double flo = fa;
            while (hi - lo > 1000) {
                const qint64 mid = lo + (hi - lo) / 2;
                const double fm = f(mid) - level;
                if ((fm >= 0) == (flo >= 0))
                    lo = mid, flo = fm;
                else
                    hi = mid;
            }
            (fa >= 0 ? down : up)->append(lo + (hi - lo) / 2);
        }
        a = b;
        fa = fb;
    }
}

// Stretches of [from, to] where f is below level.
QList<std::pair<qint64, qint64>> below(const std::function<double(qint64)> &f, double level, qint64 from, qint64 to,
                                       qint64 step)
{
    QList<qint64> down, up;
    crossings(f, level, from, to, step, &down, &up);
    QList<qint64> all = down + up;
    std::sort(all.begin(), all.end());
    QList<std::pair<qint64, qint64>> stretches;
    bool inside = f(from) < level;
    qint64 start = from;
    for (qint64 t : all) {
        if (inside)
            stretches << std::pair{start, t};
        inside = !inside;
        start = t;
    }
    if (inside)
        stretches << std::pair{start, to};
    return stretches;
}

QList<std::pair<qint64, qint64>> intersect(const QList<std::pair<qint64, qint64>> &a,
                                           const QList<std::pair<qint64, qint64>> &b)
{
    QList<std::pair<qint64, qint64>> both;
    for (const auto &x : a)
        for (const auto &y : b)
            if (const qint64 from = std::max(x.first, y.first), to = std::min(x.second, y.second); from < to)
                both << std::pair{from, to};
    return both;
}
} // namespace

QTimeZone Site::zone() const
{
    const QTimeZone named(timeZone.toUtf8());
    return !timeZone.isEmpty() && named.isValid() ? named : QTimeZone::systemTimeZone();
}

QString Site::problem() const
{
    if (!std::isfinite(latitude) || latitude < -90 || latitude > 90)
        return QStringLiteral("the latitude is -90 to 90 degrees");
    if (!std::isfinite(longitude) || longitude < -180 || longitude > 180)
        return QStringLiteral("the longitude is -180 to 180 degrees");
    if (!timeZone.isEmpty() && !QTimeZone(timeZone.toUtf8()).isValid())
        return QStringLiteral("no time zone is called ") + timeZone;
    return {};
}

double sunAltitude(const Site &site, qint64 utc)
{
    ln_equ_posn equ{};
    ln_get_solar_equ_coords(julianDay(utc), &equ);
    return altitudeOf(equ, site, utc);
}

double moonAltitude(const Site &site, qint64 utc)
{
    ln_equ_posn equ{};
    ln_get_lunar_equ_coords_prec(julianDay(utc), &equ, 0.0001);
    return altitudeOf(equ, site, utc);
}

double zenithGalacticLatitude(const Site &site, qint64 utc)
{
    return ZenithGalactic(site, utc).latitude(utc);
}

double moonIllumination(qint64 utc)
{
    return ln_get_lunar_disk(julianDay(utc));
}

namespace {
bool within(const QList<std::pair<qint64, qint64>> &stretches, qint64 utc)
{
    for (const auto &[from, to] : stretches)
        if (utc >= from && utc < to)
            return true;
    return false;
}
} // namespace

bool NightSky::isDark(qint64 utc) const
{
    return within(darkMoonless, utc);
}

bool NightSky::milkyWayOverhead(qint64 utc) const
{
    return within(milkyWay, utc);
}

bool NightSky::moonAbove(qint64 utc) const
{
    return within(moonUp, utc);
}

namespace {
// A body's place for the equinox of the date, worked out every six hours (on a grid of UTC, so
// that one night's places serve the next) and taken between them on the
// cubic through the four nearest: the sun and the moon move so evenly that
// the cubic is off by less than a tenth of an arcsecond, far below the
// second the crossings are found to. It spares the series of the sun's and
// the moon's theories at every step of a search: a night's sky takes a few
// hundred microseconds, ten years of nights about a second.
class GridPlaces
{
public:
    GridPlaces(void (*place)(double, ln_equ_posn *), int body) : m_place(place), m_body(body) {}
    ln_equ_posn at(qint64 utc)
    {
        const qint64 index = utc / kStepMs - (utc % kStepMs < 0 ? 1 : 0);
        if (index != m_index) {
            m_index = index;
            for (int k = 0; k < 4; ++k)
                m_nodes[k] = node(index - 1 + k);
            // Right ascension without its jump from 360 to 0 degrees.
            for (int k : {0, 2, 3}) {
                while (m_nodes[k].ra < m_nodes[1].ra - 180)
                    m_nodes[k].ra += 360;
                while (m_nodes[k].ra > m_nodes[1].ra + 180)
                    m_nodes[k].ra -= 360;
            }
        }
        const double f = double(utc - index * kStepMs) / double(kStepMs);
        // Lagrange's cubic through the nodes at -1, 0, 1 and 2.
        const double w[4] = {-f * (f - 1) * (f - 2) / 6, (f + 1) * (f - 1) * (f - 2) / 2, -(f + 1) * f * (f - 2) / 2,
                             (f + 1) * f * (f - 1) / 6};
        ln_equ_posn equ{0, 0};
        for (int k = 0; k < 4; ++k) {
            equ.ra += w[k] * m_nodes[k].ra;
            equ.dec += w[k] * m_nodes[k].dec;
        }
        equ.ra = std::fmod(equ.ra + 720.0, 360.0);
        return equ;
    }

private:
    static constexpr qint64 kStepMs = 12 * 60 * kMinuteMs;
    // Places already worked out on this thread, kept for the next night.
    ln_equ_posn node(qint64 index) const
    {
        thread_local std::unordered_map<qint64, ln_equ_posn> known[2];
        auto &places = known[m_body];
        if (const auto found = places.find(index); found != places.end())
            return found->second;
        if (places.size() > 50000)
            places.clear();
        ln_equ_posn j2000{}, equ{};
        const double jd = julianDay(index * kStepMs);
        m_place(jd, &j2000);
        ln_get_equ_prec(&j2000, jd, &equ);
        places.emplace(index, equ);
        return equ;
    }

    void (*m_place)(double, ln_equ_posn *);
    int m_body;
    qint64 m_index = std::numeric_limits<qint64>::min();
    std::array<ln_equ_posn, 4> m_nodes{};
};

void sunPlace(double jd, ln_equ_posn *equ)
{
    ln_get_solar_equ_coords(jd, equ);
}

void moonPlace(double jd, ln_equ_posn *equ)
{
    ln_get_lunar_equ_coords_prec(jd, equ, 0.0001);
}
} // namespace

struct SiteAlmanac::Places {
    GridPlaces sun{sunPlace, 0}, moon{moonPlace, 1};
    std::optional<ZenithGalactic> zenith;
    qint64 zenithAround = 0;
};

SiteAlmanac::SiteAlmanac(const Site &site) : m_site(site), m_places(std::make_unique<Places>()) {}

SiteAlmanac::~SiteAlmanac() = default;

double SiteAlmanac::sunAltitude(qint64 utc)
{
    return altitudeOfDate(m_places->sun.at(utc), m_site, utc);
}

double SiteAlmanac::moonAltitude(qint64 utc)
{
    return altitudeOfDate(m_places->moon.at(utc), m_site, utc);
}

double SiteAlmanac::zenithGalacticLatitude(qint64 utc)
{
    constexpr qint64 kMonthMs = 30 * 24 * 60 * kMinuteMs;
    if (!m_places->zenith || std::abs(utc - m_places->zenithAround) > kMonthMs) {
        m_places->zenith.emplace(m_site, utc);
        m_places->zenithAround = utc;
    }
    return m_places->zenith->latitude(utc);
}

NightSky nightSky(const Site &site, const QDate &evening)
{
    NightSky sky;
    const QTimeZone zone = site.zone();
    // Through the one total reading of wall times: a zone may skip midnight
    // (Santiago's summer begins at 24:00), and no wall time is without an instant.
    sky.from = wallDateTime(evening, QTime(12, 0), zone).toMSecsSinceEpoch();
    sky.to = wallDateTime(evening.addDays(1), QTime(12, 0), zone).toMSecsSinceEpoch();
    GridPlaces sunPlaces(sunPlace, 0), moonPlaces(moonPlace, 1);
    const auto sun = [&](qint64 t) { return altitudeOfDate(sunPlaces.at(t), site, t); };
    const auto moon = [&](qint64 t) { return altitudeOfDate(moonPlaces.at(t), site, t); };
    const std::pair<NightSky::Crossing *, double> levels[] = {{&sky.sunset, kSunsetAltitude},
                                                              {&sky.civil, -6},
                                                              {&sky.nautical, -12},
                                                              {&sky.astronomical, -18},
                                                              {&sky.measuredTwilight, kTwilightSunAltitude}};
    for (const auto &[crossing, level] : levels) {
        QList<qint64> down, up;
        crossings(sun, level, sky.from, sky.to, 20 * kMinuteMs, &down, &up);
        if (!down.isEmpty())
            crossing->dusk = down.first();
        if (!up.isEmpty())
            crossing->dawn = up.last();
    }
    for (qint64 t = sky.from; t <= sky.to; t += 10 * kMinuteMs)
        sky.moonPath << QPointF(double(t), moon(t));
    // The moon's altitude between the ten-minute samples, straight.
    const auto moonLine = [&sky](qint64 t) {
        const qsizetype i = std::min<qsizetype>((t - sky.from) / (10 * kMinuteMs), sky.moonPath.size() - 2);
        const QPointF a = sky.moonPath[i], b = sky.moonPath[i + 1];
        return a.y() + (b.y() - a.y()) * (double(t) - a.x()) / (b.x() - a.x());
    };
    const auto moonDown = below(moonLine, kMoonriseAltitude, sky.from, sky.to, 10 * kMinuteMs);
    sky.darkMoonless = intersect(below(sun, -18, sky.from, sky.to, 20 * kMinuteMs), moonDown);
    // Up is what is not down.
    qint64 at = sky.from;
    for (const auto &[from, to] : moonDown) {
        if (from > at)
            sky.moonUp << std::pair{at, from};
        at = to;
    }
    if (at < sky.to)
        sky.moonUp << std::pair{at, sky.to};
    sky.moonFraction = moonIllumination(wallDateTime(evening.addDays(1), QTime(0, 0), zone).toMSecsSinceEpoch());
    // The Milky Way overhead: the zenith's galactic latitude nearer 0 than kMilkyWayDegrees.
    const ZenithGalactic zenith(site, (sky.from + sky.to) / 2);
    const auto galactic = [&zenith](qint64 t) { return std::abs(zenith.latitude(t)); };
    sky.milkyWay = below(galactic, kMilkyWayDegrees, sky.from, sky.to, 10 * kMinuteMs);
    return sky;
}

double nakedEyeLimit(double mpsas)
{
    return 7.93 - 5 * std::log10(std::pow(10.0, 4.316 - mpsas / 5) + 1);
}

QString bortleClass(double mpsas)
{
    // The value as it is shown, to two decimals: a reading kept as a float
    // (21.99 as 21.98999) falls in the class its shown value names.
    const long hundredths = std::lround(mpsas * 100);
    const std::pair<long, const char *> classes[] = {{2199, "1"}, {2189, "2"}, {2169, "3"}, {2049, "4"},
                                                     {1950, "5"}, {1894, "6"}, {1838, "7"}};
    for (const auto &[least, name] : classes)
        if (hundredths >= least)
            return QString::fromLatin1(name);
    return QStringLiteral("8–9");
}

std::optional<double> parseDegrees(const QString &text, QChar positive, QChar negative)
{
    QString t = text.trimmed().toUpper();
    if (t.isEmpty())
        return std::nullopt;
    // A hemisphere's letter at either end.
    int hemisphere = 0;
    for (const QChar letter : {positive.toUpper(), negative.toUpper()}) {
        if (t.endsWith(letter) || t.startsWith(letter)) {
            hemisphere = letter == positive.toUpper() ? 1 : -1;
            t = t.endsWith(letter) ? t.chopped(1) : t.mid(1);
            break;
        }
    }
    t = t.trimmed();
    bool negativeSign = false;
    if (t.startsWith(u'-') || t.startsWith(u'+')) {
        negativeSign = t.startsWith(u'-');
        if (hemisphere != 0)
            return std::nullopt; // a sign and a hemisphere: which holds?
        t = t.mid(1).trimmed();
    }
    // The numbers, whatever marks stand between them: ° ' ′ " ″ or spaces.
    static const QRegularExpression marks(QStringLiteral("[°º'′\"″\\s]+"));
    const QStringList parts = t.split(marks, Qt::SkipEmptyParts);
    if (parts.isEmpty() || parts.size() > 3)
        return std::nullopt;
    double value = 0, scale = 1;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        static const QRegularExpression number(QStringLiteral("^\\d+(\\.\\d+)?$"));
        if (!number.match(parts[i]).hasMatch())
            return std::nullopt;
        // Only the last part may have decimals; minutes and seconds stay under 60.
        if (i + 1 < parts.size() && parts[i].contains(u'.'))
            return std::nullopt;
        const double part = parts[i].toDouble();
        if (i > 0 && part >= 60)
            return std::nullopt;
        value += part / scale;
        scale *= 60;
    }
    if (negativeSign || hemisphere < 0)
        value = -value;
    return value;
}
