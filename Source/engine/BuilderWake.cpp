#include "engine/BuilderWake.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <dispatch/dispatch.h>
#else
#include <cerrno>
#include <ctime>
#include <semaphore.h>
#endif

namespace zqv
{
// The platform's counting semaphore: its post is a lock-free increment and, only
// when the builder sleeps, a kernel wake.
#if defined(_WIN32)
struct BuilderWake::Semaphore
{
    HANDLE handle = CreateSemaphoreW(nullptr, 0, 0x7fffffff, nullptr);
    ~Semaphore() { CloseHandle(handle); }
    void post() noexcept { ReleaseSemaphore(handle, 1, nullptr); }
    void wait(std::chrono::milliseconds timeout) { WaitForSingleObject(handle, (DWORD) timeout.count()); }
};
#elif defined(__APPLE__)
struct BuilderWake::Semaphore
{
    dispatch_semaphore_t handle = dispatch_semaphore_create(0);
    ~Semaphore() { dispatch_release(handle); }
    void post() noexcept { dispatch_semaphore_signal(handle); }
    void wait(std::chrono::milliseconds timeout)
    {
        dispatch_semaphore_wait(handle, dispatch_time(DISPATCH_TIME_NOW, (int64_t) timeout.count() * 1000000));
    }
};
#else
struct BuilderWake::Semaphore
{
    sem_t handle {};
    Semaphore() { sem_init(&handle, 0, 0); }
    ~Semaphore() { sem_destroy(&handle); }
    void post() noexcept { sem_post(&handle); }
    void wait(std::chrono::milliseconds timeout)
    {
        timespec until {};
        clock_gettime(CLOCK_REALTIME, &until);
        const auto ns = (long long) until.tv_nsec + (long long) (timeout.count() % 1000) * 1000000;
        until.tv_sec += (time_t) (timeout.count() / 1000 + ns / 1000000000);
        until.tv_nsec = (long) (ns % 1000000000);
        while (sem_timedwait(&handle, &until) != 0 && errno == EINTR)
        {
        }
    }
};
#endif

BuilderWake::BuilderWake() : semaphore(std::make_unique<Semaphore>())
{}

BuilderWake::~BuilderWake() = default;

void BuilderWake::post() noexcept
{
    semaphore->post();
}

void BuilderWake::wait(std::chrono::milliseconds timeout)
{
    // A post left over from a wake the builder already saw only makes this return early.
    semaphore->wait(timeout);
    pending.store(false, std::memory_order_release);
    ended.fetch_add(1, std::memory_order_relaxed);
}
} // namespace zqv
