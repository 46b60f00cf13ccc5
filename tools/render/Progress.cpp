#include "Progress.h"

#include "SafeOutput.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace render
{
ProgressLine::ProgressLine(std::int64_t expectedFrames, double sampleRate)
    : enabled(::isatty(STDERR_FILENO) == 1),
      total(std::max<std::int64_t>(expectedFrames, 1)),
      rate(sampleRate)
{
}

ProgressLine::~ProgressLine()
{
    // An error or interrupt message starts on a line of its own.
    if (shown)
        std::fputc('\n', stderr);
    setProgressOnScreen(false);
}

void ProgressLine::update(std::int64_t done)
{
    if (! enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (shown && now - lastDrawn < std::chrono::milliseconds(200))
        return;
    draw(done, now);
}

void ProgressLine::finish(std::int64_t done)
{
    if (! enabled)
        return;
    // The tail may end before the frames expected: the bar ends full.
    draw(done, std::chrono::steady_clock::now(), true);
    std::fputc('\n', stderr);
    shown = false;
    setProgressOnScreen(false);
}

void ProgressLine::draw(std::int64_t done, std::chrono::steady_clock::time_point now, bool complete)
{
    constexpr int width = 30;
    const auto fraction = complete ? 1.0 : std::min(1.0, (double) done / (double) total);
    const auto filled = (int) (fraction * width);
    const auto elapsed = std::chrono::duration<double>(now - started).count();
    const auto speed = elapsed > 0.0 ? (double) done / rate / elapsed : 0.0;
    const auto seconds = (long) elapsed;

    std::fprintf(stderr, "\r[%s%s] %3d%%  %ld:%02ld elapsed  %.1fx real time\x1b[K",
                 std::string((size_t) filled, '#').c_str(), std::string((size_t) (width - filled), '-').c_str(),
                 (int) (fraction * 100.0), seconds / 60, seconds % 60, speed);
    std::fflush(stderr);
    lastDrawn = now;
    shown = true;
    setProgressOnScreen(true);
}
} // namespace render
