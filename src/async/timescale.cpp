/*
 * Keeps the one factor, 1 until set, by which scaledMs stretches or shrinks the program's waits.
 */
#include "async/timescale.h"

#include <algorithm>
#include <cmath>

namespace {
double g_factor = 1.0;
}

void setTimeScale(double factor)
{
    // A factor of zero or below falls back to 1.
    g_factor = factor > 0 ? factor : 1.0;
}

double timeScale()
{
    return g_factor;
}

int scaledMs(int ms)
{
    // Zero and negative times keep their special meaning and pass unscaled.
    if (ms <= 0 || g_factor == 1.0)
        return ms;
    return std::max(1, int(std::lround(ms * g_factor)));
}
