// Spare engines shared by every engine owner of the process, per rate and channel
// count, the seed buffers their builders read the recorded input into, and the turns
// that bound how many builds run at once. Touched only by builder, message and
// offline rendering threads, under one mutex; never by an audio thread. The pool is
// never destroyed, so builders still running while the process exits never find it
// gone.
#pragma once

#include "engine/ScheduledConvolution.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace zqv
{
// One ready-to-run convolver with its hand-over bookkeeping.
struct RoomEngine
{
    std::uint64_t key = 0;
    std::uint64_t position = 0;      // input samples it has heard, counted like the history
    std::uint64_t startPosition = 0; // the reset it counts from: it hears input from here on
    bool exceedsShape = false;       // grew past its shape's memory (a long or true stereo user room)
    ScheduledConvolution convolution;
};

class EnginePool
{
public:
    // Engines of one shape: reserved for `reservedLength` samples of `channels`.
    struct Shape
    {
        double rate = 0.0;
        int channels = 0;
        int reservedLength = 0;
        bool operator<(const Shape& other) const noexcept
        {
            return std::tie(rate, channels, reservedLength) < std::tie(other.rate, other.channels, other.reservedLength);
        }
    };

    static EnginePool& forProcess();

    // An owner joins a shape at prepare and leaves it at stop: the spares of a shape
    // nobody uses any more are freed.
    void join(const Shape& shape);
    void leave(const Shape& shape);

    // A spare, or a newly reserved engine when none is left; throws std::bad_alloc.
    std::unique_ptr<RoomEngine> take(const Shape& shape);
    // Keeps the engine when the shape has fewer spares than switches that can run
    // at once, else frees it.
    void give(const Shape& shape, std::unique_ptr<RoomEngine> engine);
    // Reserves one more spare when the shape has fewer than it keeps; true when it did.
    bool topUp(const Shape& shape);
    std::size_t spares(const Shape& shape);

    // Seed buffers: `samples` floats, shared the same way; empty when the calling
    // thread's work was interrupted while a new one was made.
    std::vector<float> takeSeedBuffer(std::size_t samples);
    void giveSeedBuffer(std::vector<float> buffer);

    // Builds that run at once in the process, whatever the machine: one more waits
    // its turn, so the spares the pool keeps serve every running build.
    static constexpr int concurrentBuilds = 2;
    // Spares kept per shape: one a build that can run at once, and never more than
    // the owners of the shape.
    static int sparesFor(int owners) noexcept;

    // A builder's turn to build, newest asker first. Waits while `concurrentBuilds`
    // builds run; false (and no turn) once `interrupted` is set, which is checked
    // whenever a turn ends or wakeWaiting() is called.
    bool acquireTurn(const std::atomic<bool>& interrupted);
    void releaseTurn();
    // Lets waiting builders check their cancel flags (after setting one).
    void wakeWaiting();

private:
    friend struct ReverbEngineTestAccess;
    EnginePool() = default;

    struct Spares
    {
        int owners = 0;
        int reserving = 0; // being reserved by a builder, outside the lock
        std::vector<std::unique_ptr<RoomEngine>> engines;
    };
    std::mutex lock;
    std::map<Shape, Spares> shapes;
    std::vector<std::vector<float>> seedBuffers;
    int seedUsers = 0;
    std::condition_variable turnEnded;
    int runningBuilds = 0;
    std::uint64_t nextTicket = 0;
    std::vector<std::uint64_t> waitingTickets;
};
} // namespace zqv
