#pragma once

#include <chrono>
#include <cstdint>

namespace render
{
// A one-line progress bar on stderr while rendering, only when stderr is a terminal.
class ProgressLine
{
public:
    ProgressLine(std::int64_t expectedFrames, double sampleRate);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(std::int64_t done);
    void finish(std::int64_t done);

private:
    void draw(std::int64_t done, std::chrono::steady_clock::time_point now, bool complete = false);

    const bool enabled;
    const std::int64_t total;
    const double rate;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point lastDrawn {};
    bool shown = false;
};
} // namespace render
