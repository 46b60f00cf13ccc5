#pragma once

#include <cstdint>

namespace render
{
// Decides where the tail after the input ends, frame by frame as it is rendered.
class TailEnd
{
public:
    enum class Reason
    {
        quiet,      // the reverb had stayed below the threshold long enough
        roomLength, // the longest the room can ring reached first
        reported,   // the plug-in's reported tail, asked for
        fixed       // a length asked for
    };

    // Below -120 dBFS in every channel.
    static constexpr float quietLevel = 1.0e-6f;

    // Ends once `quietFrames` frames in a row were quiet, counting only from
    // `quietFrom` frames into the tail (before then the pre-delay may still hold
    // sound), and after `longest` frames at most.
    static TailEnd untilQuiet(std::int64_t quietFrom, std::int64_t quietFrames, std::int64_t longest);
    static TailEnd fixedLength(std::int64_t frames, Reason reason);

    std::int64_t longest() const { return limit; }

    // Of the next `count` frames of the tail, how many belong to it.
    int take(const float* left, const float* right, int count);

    bool ended() const { return done; }
    std::int64_t frames() const { return taken; }
    Reason reason() const { return why; }

private:
    TailEnd(std::int64_t quietFrom, std::int64_t quietFrames, std::int64_t longest, Reason whenLongest);

    std::int64_t quietFrom, quietNeeded, limit;
    Reason atLimit;
    std::int64_t taken = 0, quietRun = 0;
    bool done = false;
    Reason why;
};
} // namespace render
