#include "TailEnd.h"

#include <cmath>

namespace render
{
TailEnd::TailEnd(std::int64_t from, std::int64_t quietFrames, std::int64_t longestFrames, Reason whenLongest)
    : quietFrom(from),
      quietNeeded(quietFrames),
      limit(longestFrames),
      atLimit(whenLongest),
      done(longestFrames <= 0),
      why(whenLongest)
{
}

TailEnd TailEnd::untilQuiet(std::int64_t quietFrom, std::int64_t quietFrames, std::int64_t longest)
{
    return TailEnd(quietFrom, quietFrames < 1 ? 1 : quietFrames, longest, Reason::roomLength);
}

TailEnd TailEnd::fixedLength(std::int64_t frames, Reason reason)
{
    // Never quiet enough to end early.
    return TailEnd(frames, frames + 1, frames, reason);
}

int TailEnd::take(const float* left, const float* right, int count)
{
    int kept = 0;
    while (kept < count && ! done)
    {
        const bool quiet = std::abs(left[kept]) < quietLevel && std::abs(right[kept]) < quietLevel;
        quietRun = quiet && taken >= quietFrom ? quietRun + 1 : 0;
        ++taken;
        ++kept;
        if (quietRun >= quietNeeded)
        {
            done = true;
            why = Reason::quiet;
        }
        else if (taken >= limit)
        {
            done = true;
            why = atLimit;
        }
    }
    return kept;
}
} // namespace render
