#pragma once

// Counts heap allocations, frees, lock acquisitions and waits made by the calling
// thread while a RealtimeScope is open. The hooks replace malloc/free and the
// pthread lock and wait calls in the test binary; link with RT_HOOKS.
namespace rt
{
struct Counts
{
    long allocations = 0;
    long frees = 0;
    long locks = 0;
    long waits = 0;

    long total() const { return allocations + frees + locks + waits; }
    Counts& operator+=(const Counts& c)
    {
        allocations += c.allocations;
        frees += c.frees;
        locks += c.locks;
        waits += c.waits;
        return *this;
    }
};

// False in sanitizer builds, whose runtimes own malloc: tests then skip.
bool hooksActive();

// While one lives, every thread's allocations of at least `bytes` fail (malloc and
// its kin return null, so operator new throws std::bad_alloc), after the first
// `spared` of them. Only where hooksActive().
class LargeAllocationsFail
{
public:
    LargeAllocationsFail(unsigned long bytes, long spared);
    ~LargeAllocationsFail();
    // Allocations refused since construction.
    long refused() const;
};

// While one lives, every pthread_create fails with EAGAIN (std::thread throws
// std::system_error). Only where hooksActive().
class ThreadCreationFails
{
public:
    ThreadCreationFails();
    ~ThreadCreationFails();
};

class RealtimeScope
{
public:
    RealtimeScope();
    ~RealtimeScope();
    Counts counts() const;

private:
    bool wasActive;
};
} // namespace rt
