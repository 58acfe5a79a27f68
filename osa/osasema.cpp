/*
 * Builds counting semaphores from an OSA_Mutex, a condition variable and a signed count. A waiter
 * holds the mutex, sleeps while the count is not positive and takes one unit once it is; a post
 * raises the count under the same mutex and signals one waiter. The semx_ functions work on a
 * record the caller provides, while the OSA_ functions keep the same record behind a heap handle
 * and reuse the same wait and post helpers. Both waits register a cancellation clean-up that
 * releases the mutex, and timed waits turn milliseconds into an absolute wall-clock deadline
 * through SemaphoreDeadline.
 */
#include "osa/osasema.h"

#include <errno.h>
#include <sys/time.h>

#include <climits>
#include <cstdlib>

// A count below zero (a negative initial value) holds no units: the waits block
// on it like on zero instead of driving it further down.

namespace {

// Every refusal by OSA_AllocSemaphore, a failed allocation included, returns this value.
constexpr std::int32_t kBadArgument = -2;

// Gives p_operation_cleanup the void-returning signature that pthread_cleanup_push takes.
void CleanupMutex(void* mutex) { p_operation_cleanup(mutex); }

// The clean-up registration may be a jump buffer, so the result lives in memory.
std::int32_t UntimedWait(semx_t* sem) {
  volatile std::int32_t result = 0;
  OSA_mutex_lock(&sem->mutex);
  pthread_cleanup_push(CleanupMutex, &sem->mutex);
  // The count is checked again after each wake, so a broadcast or a spurious wake-up without a
  // post sends the waiter back to sleep instead of letting it take a missing unit.
  while (sem->count <= 0) {
    const int rc = pthread_cond_wait(&sem->cond, &sem->mutex);
    if (rc != 0) {
      result = rc;
      break;
    }
  }
  // A unit is taken only when the wait succeeded; on an error the count is left as it was.
  if (result == 0) --sem->count;
  // Popping with 1 runs the clean-up, so the normal return releases the mutex through the same
  // path as a cancellation.
  pthread_cleanup_pop(1);
  return result;
}

std::int32_t TimedWait(semx_t* sem, std::uint32_t ms) {
  volatile std::int32_t result = 0;
  OSA_mutex_lock(&sem->mutex);
  pthread_cleanup_push(CleanupMutex, &sem->mutex);
  timeval now{};
  gettimeofday(&now, nullptr);
  // The deadline is computed once, before the loop, so waiting again after a wake-up keeps the
  // same end time. With ms 0 the deadline is already due: the wait returns ETIMEDOUT at once when
  // there is no unit, and takes a unit without waiting when there is one.
  const timespec deadline = osa::SemaphoreDeadline(now.tv_sec, static_cast<std::uint32_t>(now.tv_usec), ms);
  while (sem->count <= 0) {
    const int rc = pthread_cond_timedwait(&sem->cond, &sem->mutex, &deadline);
    if (rc != 0) {
      // ETIMEDOUT also leaves the loop this way and becomes the result.
      result = rc;
      break;
    }
  }
  if (result == 0) --sem->count;
  pthread_cleanup_pop(1);
  return result;
}

std::int32_t Post(semx_t* sem) {
  const std::int32_t locked = OSA_mutex_lock(&sem->mutex);
  // When the lock fails its error is returned and the count is unchanged.
  if (locked != 0) return locked;
  // One more unit than INT_MAX would wrap the count to the most negative value:
  // a semaphore that had every unit would hold none.
  if (sem->count == INT_MAX) {
    OSA_mutex_unlock(&sem->mutex);
    return EOVERFLOW;
  }
  ++sem->count;
  // The signal is sent while the mutex is still held; its result is returned even though the count
  // has already been raised.
  const std::int32_t result = pthread_cond_signal(&sem->cond);
  OSA_mutex_unlock(&sem->mutex);
  return result;
}

}  // namespace

// For example, 800000 microseconds and 1500 ms give n = (800000 + 500000) * 1000 = 1300000000, so
// the deadline is seconds + 1 + 1 with 300000000 nanoseconds.
timespec osa::SemaphoreDeadline(std::int64_t seconds, std::uint32_t micros, std::uint32_t ms) {
  // Below 2e9 for any micros under a million, so it fits a signed 32-bit word.
  const std::uint32_t n = (micros + (ms % 1000u) * 1000u) * 1000u;
  timespec deadline{};
  // Because n stays under 2e9, at most one extra second carries over from the sub-second sum.
  deadline.tv_sec = static_cast<time_t>(seconds + ms / 1000u + n / 1000000000u);
  deadline.tv_nsec = static_cast<long>(n % 1000000000u);
  return deadline;
}

extern "C" std::int32_t p_operation_cleanup(void* mutex) {
  return OSA_mutex_unlock(static_cast<OSA_Mutex*>(mutex));
}

// The second argument is ignored and value is stored as given, negative values too; the result is
// that of pthread_cond_init.
extern "C" std::int32_t semx_init(semx_t* sem, std::int32_t, std::int32_t value) {
  OSA_mutex_init(&sem->mutex);
  const std::int32_t result = pthread_cond_init(&sem->cond, nullptr);
  sem->count = value;
  return result;
}

// The mutex is destroyed first, and if that fails the condition variable is left alone; the count
// is set to 0 only when both are destroyed.
extern "C" std::int32_t semx_destroy(semx_t* sem) {
  const std::int32_t destroyed = OSA_mutex_destroy(&sem->mutex);
  if (destroyed != 0) return destroyed;
  const std::int32_t result = pthread_cond_destroy(&sem->cond);
  if (result == 0) sem->count = 0;
  return result;
}

extern "C" std::int32_t semx_wait(semx_t* sem) { return UntimedWait(sem); }
extern "C" std::int32_t semx_timedwait(semx_t* sem, std::uint32_t ms) { return TimedWait(sem, ms); }
extern "C" std::int32_t semx_post(semx_t* sem) { return Post(sem); }

// The count is read under the mutex and written out after it is released; if the lock fails,
// *value is not touched.
extern "C" std::int32_t semx_getvalue(semx_t* sem, std::int32_t* value) {
  const std::int32_t locked = OSA_mutex_lock(&sem->mutex);
  if (locked != 0) return locked;
  const std::int32_t count = sem->count;
  OSA_mutex_unlock(&sem->mutex);
  *value = count;
  return 0;
}

// *out is cleared first, so each refusal after that point leaves null in it.
extern "C" std::int32_t OSA_AllocSemaphore(void*, std::int32_t reserved1, std::int32_t reserved2,
                                           std::int32_t initial, OSA_Semaphore** out) {
  if (out != nullptr) *out = nullptr;
  if (reserved1 != 0 || reserved2 != 0 || out == nullptr) return kBadArgument;
  auto* handle = static_cast<OSA_Semaphore*>(std::malloc(sizeof(OSA_Semaphore)));
  if (handle == nullptr) return kBadArgument;
  handle->sem = static_cast<semx_t*>(std::malloc(sizeof(semx_t)));
  if (handle->sem == nullptr) {
    std::free(handle);
    return kBadArgument;
  }
  OSA_mutex_init(&handle->sem->mutex);
  pthread_cond_init(&handle->sem->cond, nullptr);
  handle->sem->count = initial;
  *out = handle;
  return 0;
}

// If destroying the mutex or the condition variable fails, the call returns early and both
// allocations stay in place.
extern "C" std::int32_t OSA_FreeSemaphore(OSA_Semaphore* sem) {
  if (sem == nullptr) return EINVAL;
  const std::int32_t destroyed = OSA_mutex_destroy(&sem->sem->mutex);
  if (destroyed != 0) return destroyed;
  const std::int32_t result = pthread_cond_destroy(&sem->sem->cond);
  if (result != 0) return result;
  sem->sem->count = 0;
  std::free(sem->sem);
  std::free(sem);
  return 0;
}

extern "C" std::int32_t OSA_PostSemaphore(OSA_Semaphore* sem) {
  if (sem == nullptr) return EINVAL;
  return Post(sem->sem);
}

// When the lock fails, *value gets 0 and the lock's error is returned.
extern "C" std::int32_t OSA_QuerySemaphore(OSA_Semaphore* sem, std::int32_t* value) {
  if (sem == nullptr || value == nullptr) return EINVAL;
  const std::int32_t locked = OSA_mutex_lock(&sem->sem->mutex);
  std::int32_t count = 0;
  if (locked == 0) {
    count = sem->sem->count;
    OSA_mutex_unlock(&sem->sem->mutex);
  }
  *value = count;
  return locked;
}

extern "C" std::int32_t OSA_WaitOnSemaphore(OSA_Semaphore* sem, std::uint32_t ms) {
  if (sem == nullptr) return EINVAL;
  // Only kOsaWaitForever selects the untimed wait; every other value, 0 included, is a time-out.
  return ms == kOsaWaitForever ? UntimedWait(sem->sem) : TimedWait(sem->sem, ms);
}

extern "C" std::int32_t OSA_WaitForeverOnSemaphore(OSA_Semaphore* sem) {
  return OSA_WaitOnSemaphore(sem, kOsaWaitForever);
}
