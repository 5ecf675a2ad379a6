// Mutexes and conditions whose native object cannot be created: the constructor logs why, and
// the object answers 3000 to every operation afterwards, never blocking and never throwing.
//
// pthread_mutex_init and pthread_cond_init are replaced in this executable by versions that fail
// for one chosen object and otherwise hand over to the system's.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

#include "VrCondition.h"
#include "VrEvent.h"
#include "VrMutex.h"
#include "VrSyncTestUtil.h"

using vrsynctest::LogCapture;

namespace {

// The native object whose creation fails, and the error it fails with.
std::atomic<const void*> g_failMutex{NULL};
std::atomic<const void*> g_failCondFrom{NULL};
std::atomic<const void*> g_failCondTo{NULL};
std::atomic<int> g_error{0};

}  // namespace

extern "C" int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes) {
    if (mutex == g_failMutex.load()) return g_error.load();
    typedef int (*InitFunction)(pthread_mutex_t*, const pthread_mutexattr_t*);
    static InitFunction s_real = reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "pthread_mutex_init"));
    return s_real(mutex, attributes);
}

extern "C" int pthread_cond_init(pthread_cond_t* cond, const pthread_condattr_t* attributes) {
    const void* p = cond;
    if (p >= g_failCondFrom.load() && p < g_failCondTo.load()) return g_error.load();
    typedef int (*InitFunction)(pthread_cond_t*, const pthread_condattr_t*);
    static InitFunction s_real = reinterpret_cast<InitFunction>(dlsym(RTLD_NEXT, "pthread_cond_init"));
    return s_real(cond, attributes);
}

namespace {

// Shows where a mutex keeps its native mutex inside the object.
class NativeOffset : public VrMutex {
public:
    static size_t get() {
        NativeOffset probe;
        const VrMutex& base = probe;
        return static_cast<size_t>(reinterpret_cast<const unsigned char*>(&probe._nativeHandle.mutex) -
                                   reinterpret_cast<const unsigned char*>(&base));
    }
};

// A T built in place whose native object (the mutex at mutexOffset, or any condition inside it)
// fails to be created with error.
template <typename T>
class Broken {
public:
    template <typename... Args>
    Broken(int error, bool failMutex, Args... args) {
        g_error = error;
        if (failMutex) {
            g_failMutex = _storage + NativeOffset::get();
        } else {
            g_failCondFrom = _storage;
            g_failCondTo = _storage + sizeof(T);
        }
        _object = new (_storage) T(args...);
        g_failMutex = NULL;
        g_failCondFrom = NULL;
        g_failCondTo = NULL;
    }
    ~Broken() { _object->~T(); }
    T& operator*() { return *_object; }
    T* operator->() { return _object; }

private:
    alignas(T) unsigned char _storage[sizeof(T)];
    T* _object;
};

struct CreationCase {
    int error;
    const char* mutexText;
    const char* conditionText;
};

const CreationCase kCases[] = {
    {ENOMEM, "VrMutex::VrMutex(\"M\") The process cannot allocate enough memory to create another mutex.",
     "VrCondition::VrCondition() The process cannot allocate enough memory to create another condition variable."},
    {EAGAIN, "VrMutex::VrMutex(\"M\") The temporarily lacks the resources to create another mutex.",
     "VrCondition::VrCondition() The system temporarily lacks the resources to create another condition "
     "variable."},
    {EINVAL, "VrMutex::VrMutex(\"M\") The value specified by attr is invalid.",
     "VrCondition::VrCondition() The value specified by attr is invalid."},
    {EPERM, "VrMutex::VrMutex(\"M\") Could not initialize mutex.",
     "VrCondition::VrCondition() Could not initialize the condition variable."},
};

bool loggedOnce(LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& r : log.records())
        if (r.level == 3 && r.message == text) ++n;
    return n == 1;
}

TEST(VrSyncCreateFailure, MutexAnswersNotInitializedToEveryOperation) {
    for (const CreationCase& c : kCases) {
        SCOPED_TRACE(c.error);
        LogCapture log;
        {
            Broken<VrMutex> mutex(c.error, true, "M");
            EXPECT_TRUE(loggedOnce(log, c.mutexText));
            EXPECT_FALSE(mutex->isInitialized());

            EXPECT_EQ(VrThreadError::eNotInitialized, mutex->lock());
            EXPECT_EQ(VrThreadError::eNotInitialized, mutex->unlock());
            EXPECT_EQ(VrThreadError::eNotInitialized, mutex->tryLock().getCode());
            EXPECT_EQ(VrThreadError::eNotInitialized, mutex->tryAcquire().getCode());
            EXPECT_EQ(VrThreadError::eNotInitialized, mutex->release().getCode());
            EXPECT_EQ(pthread_t(0), mutex->getOwner());

            // Waits on it end at once with its answer, also without a time-out.
            EXPECT_EQ(VrThreadError::eNotInitialized, VrSync::waitForSingleObject(*mutex, kVrWaitInfinite).getCode());
            VrMutex sound("sound");
            VrSync* objects[] = {&sound, &*mutex};
            EXPECT_EQ(VrThreadError::eNotInitialized,
                      VrSync::waitForMultipleObjects(objects, 2, kVrWaitInfinite, true, NULL).getCode());
            // The sound mutex taken before it was given back.
            EXPECT_EQ(pthread_t(0), sound.getOwner());

            // A scoped lock counts no hold, so it gives nothing back.
            {
                VrScopedLock lock(*mutex);
                EXPECT_FALSE(lock.isLocked());
                EXPECT_EQ(VrError::eBadState, lock.unlock());
            }
            VrCondition condition;
            EXPECT_EQ(VrThreadError::eNotInitialized, condition.wait(*mutex, kVrWaitInfinite).getCode());
        }
        // Nothing to destroy: the destructor logs nothing.
        EXPECT_FALSE(log.contains(3, "~VrMutex"));
    }
}

TEST(VrSyncCreateFailure, ConditionAnswersNotInitializedToEveryOperation) {
    for (const CreationCase& c : kCases) {
        SCOPED_TRACE(c.error);
        LogCapture log;
        {
            Broken<VrCondition> condition(c.error, false);
            EXPECT_TRUE(loggedOnce(log, c.conditionText));
            EXPECT_FALSE(condition->isInitialized());

            EXPECT_EQ(VrThreadError::eNotInitialized, condition->signal().getCode());
            EXPECT_EQ(VrThreadError::eNotInitialized, condition->broadcast().getCode());
            VrMutex mutex("held");
            ASSERT_EQ(VrError::eNoError, mutex.lock());
            EXPECT_EQ(VrThreadError::eNotInitialized, condition->wait(mutex, kVrWaitInfinite).getCode());
            EXPECT_EQ(VrThreadError::eNotInitialized, condition->wait(mutex, 0).getCode());
            // The wait did not give the mutex up.
            EXPECT_EQ(pthread_self(), mutex.getOwner());
            EXPECT_EQ(VrError::eNoError, mutex.unlock());
        }
        EXPECT_FALSE(log.contains(3, "~VrCondition"));
    }
}

TEST(VrSyncCreateFailure, EventOnAFailedConditionFailsItsWaits) {
    LogCapture log;
    Broken<VrEvent> event(ENOMEM, false, "E", VrEvent::eAutoReset, false);
    EXPECT_TRUE(loggedOnce(log, kCases[0].conditionText));

    VrResult waited = event->wait(kVrWaitInfinite);
    EXPECT_EQ(VrThreadError::eNotInitialized, waited.getCode());
    EXPECT_EQ(0, std::string(waited.getMessage()).find("Error returned at , vreventunix.cpp:")) << waited.getMessage();
    VrResult set = event->set();
    EXPECT_EQ(VrThreadError::eNotInitialized, set.getCode());
    EXPECT_EQ(0, std::string(set.getMessage()).find("Error returned at , vreventunix.cpp:")) << set.getMessage();
    // The set still took effect: a non-blocking try finds the permit.
    EXPECT_EQ(VrStatus::eYes, event->tryWait().getCode());
}

}  // namespace
