// Module-wide lifecycle state shared by a module's entry and its load-time
// constructor and unload-time destructor.
#pragma once
#include <atomic>
#include <cstdint>

// 1 for the module after a successful start-up, plus 1 per attempt in flight.
extern std::atomic<std::int32_t> activeThreadCount;
// Handed to SetThreadGroupID by the entries.
extern std::uint32_t ourThreadGroupID;

// Returns the previous thread-group value: always 0 on this platform.
std::uint32_t SetThreadGroupID(std::uint32_t value);

// One login attempt in an entry, from its start to its return: counted in
// activeThreadCount and run under ourThreadGroupID. Both are undone when the
// bracket goes out of scope, on every path, in the order the module's own
// flow lays down: the server leaves the count before it restores the thread
// group, the client restores the thread group first.
class AttemptBracket {
 public:
  enum class EndOrder { kCountThenGroup, kGroupThenCount };
  explicit AttemptBracket(EndOrder order);
  ~AttemptBracket();
  AttemptBracket(const AttemptBracket&) = delete;
  AttemptBracket& operator=(const AttemptBracket&) = delete;

 private:
  EndOrder order_;
  std::uint32_t savedThreadGroup_;
};

// Load-time constructor and unload-time destructor (one pair per module).
std::int32_t InitializeMethod();
std::int32_t ExitMethod();
