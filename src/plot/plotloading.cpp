#include "plot/plotloading.h"

std::shared_ptr<LoadedNights> loadNights(const NightReader &read, const std::optional<Site> &site, LoadJob &job)
{
    auto result = std::make_shared<LoadedNights>();
    result->file = read(&job.done, &job.cancel);
    if (result->file.data.meters.size() > 1)
        result->file.data.records = recordsOfMeter(result->file.data, 0);
    result->nights = splitNights(result->file.data.records);
    result->uncertain = uncertainEvenings(result->file.data, result->nights);
    if (site) {
        for (const Night &night : std::as_const(result->nights)) {
            if (job.cancel)
                break;
            result->skies << nightSky(*site, night.evening);
        }
    }
    for (qsizetype i = 0; i < result->nights.size() && !job.cancel; ++i)
        result->summary << summarizeNight(result->file.data.records, result->nights[i],
                                          i < result->skies.size() ? &result->skies[i] : nullptr);
    return result;
}
