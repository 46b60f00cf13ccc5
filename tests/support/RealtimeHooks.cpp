#include "RealtimeHooks.h"

#include <atomic>
#include <cstddef>

// The hooks interpose on glibc's allocator and the pthread calls. Windows has no such
// interposition for statically linked C runtimes: there the proofs skip.
#if defined(_WIN32)
#define TINDERHALL_NO_RT_HOOKS 1
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TINDERHALL_NO_RT_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TINDERHALL_NO_RT_HOOKS 1
#endif
#endif

namespace
{
thread_local bool counting = false;
thread_local rt::Counts threadCounts;
std::atomic<unsigned long> failFrom { ~0ul };
std::atomic<long> refusedAllocations { 0 };
std::atomic<long> sparedAllocations { 0 };
std::atomic<bool> threadsFail { false };

// True when an allocation of `size` bytes is to fail.
inline bool refuse(size_t size)
{
    if (size < failFrom.load(std::memory_order_relaxed))
        return false;
    if (sparedAllocations.fetch_sub(1, std::memory_order_relaxed) > 0)
        return false;
    refusedAllocations.fetch_add(1, std::memory_order_relaxed);
    return true;
}

inline void count(long rt::Counts::*field)
{
    if (counting)
        ++(threadCounts.*field);
}
} // namespace

namespace rt
{
RealtimeScope::RealtimeScope() : wasActive(counting)
{
    threadCounts = {};
    counting = true;
}

RealtimeScope::~RealtimeScope()
{
    counting = wasActive;
}

Counts RealtimeScope::counts() const
{
    return threadCounts;
}

LargeAllocationsFail::LargeAllocationsFail(unsigned long bytes, long spared)
{
    refusedAllocations.store(0);
    sparedAllocations.store(spared);
    failFrom.store(bytes);
}

LargeAllocationsFail::~LargeAllocationsFail()
{
    failFrom.store(~0ul);
}

long LargeAllocationsFail::refused() const
{
    return refusedAllocations.load();
}

ThreadCreationFails::ThreadCreationFails()
{
    threadsFail.store(true);
}

ThreadCreationFails::~ThreadCreationFails()
{
    threadsFail.store(false);
}

#ifdef TINDERHALL_NO_RT_HOOKS
bool hooksActive()
{
    return false;
}
#else
bool hooksActive()
{
    return true;
}
#endif
} // namespace rt

#ifndef TINDERHALL_NO_RT_HOOKS
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

extern "C"
{
    void* __libc_malloc(size_t);
    void __libc_free(void*);
    void* __libc_calloc(size_t, size_t);
    void* __libc_realloc(void*, size_t);
    void* __libc_memalign(size_t, size_t);

    void* malloc(size_t size)
    {
        count(&rt::Counts::allocations);
        if (refuse(size))
            return nullptr;
        return __libc_malloc(size);
    }

    void free(void* p)
    {
        if (p != nullptr)
            count(&rt::Counts::frees);
        __libc_free(p);
    }

    void* calloc(size_t n, size_t size)
    {
        count(&rt::Counts::allocations);
        if (refuse(n * size))
            return nullptr;
        return __libc_calloc(n, size);
    }

    void* realloc(void* p, size_t size)
    {
        count(&rt::Counts::allocations);
        if (refuse(size))
            return nullptr;
        return __libc_realloc(p, size);
    }

    void* memalign(size_t alignment, size_t size)
    {
        count(&rt::Counts::allocations);
        if (refuse(size))
            return nullptr;
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(size_t alignment, size_t size)
    {
        count(&rt::Counts::allocations);
        if (refuse(size))
            return nullptr;
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** out, size_t alignment, size_t size)
    {
        count(&rt::Counts::allocations);
        if (refuse(size))
            return 12; // ENOMEM
        void* p = __libc_memalign(alignment, size);
        if (p == nullptr)
            return 12; // ENOMEM
        *out = p;
        return 0;
    }
}

namespace
{
template <typename Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

using MutexFn = int (*)(pthread_mutex_t*);
using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
using SemWaitFn = int (*)(sem_t*);
using NanosleepFn = int (*)(const struct timespec*, struct timespec*);
using ClockNanosleepFn = int (*)(clockid_t, int, const struct timespec*, struct timespec*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);

MutexFn realMutexLock = nullptr;
MutexFn realMutexTrylock = nullptr;
CondWaitFn realCondWait = nullptr;
CondTimedWaitFn realCondTimedWait = nullptr;
SemWaitFn realSemWait = nullptr;
NanosleepFn realNanosleep = nullptr;
ClockNanosleepFn realClockNanosleep = nullptr;
CreateFn realCreate = nullptr;

void resolve()
{
    if (realMutexLock != nullptr)
        return;
    realMutexTrylock = next<MutexFn>("pthread_mutex_trylock");
    realCondWait = next<CondWaitFn>("pthread_cond_wait");
    realCondTimedWait = next<CondTimedWaitFn>("pthread_cond_timedwait");
    realSemWait = next<SemWaitFn>("sem_wait");
    realNanosleep = next<NanosleepFn>("nanosleep");
    realClockNanosleep = next<ClockNanosleepFn>("clock_nanosleep");
    realCreate = next<CreateFn>("pthread_create");
    realMutexLock = next<MutexFn>("pthread_mutex_lock");
}

struct Resolver
{
    Resolver() { resolve(); }
} resolver;
} // namespace

extern "C"
{
    int pthread_mutex_lock(pthread_mutex_t* m)
    {
        resolve();
        count(&rt::Counts::locks);
        return realMutexLock(m);
    }

    int pthread_mutex_trylock(pthread_mutex_t* m)
    {
        resolve();
        count(&rt::Counts::locks);
        return realMutexTrylock(m);
    }

    int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m)
    {
        resolve();
        count(&rt::Counts::waits);
        return realCondWait(c, m);
    }

    int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* t)
    {
        resolve();
        count(&rt::Counts::waits);
        return realCondTimedWait(c, m, t);
    }

    int sem_wait(sem_t* s)
    {
        resolve();
        count(&rt::Counts::waits);
        return realSemWait(s);
    }

    int nanosleep(const struct timespec* req, struct timespec* rem)
    {
        resolve();
        count(&rt::Counts::waits);
        return realNanosleep(req, rem);
    }

    int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg)
    {
        resolve();
        if (threadsFail.load())
            return 11; // EAGAIN
        return realCreate(thread, attr, start, arg);
    }

    int clock_nanosleep(clockid_t clock, int flags, const struct timespec* req, struct timespec* rem)
    {
        resolve();
        count(&rt::Counts::waits);
        return realClockNanosleep(clock, flags, req, rem);
    }
}
#endif
