#pragma once
#include <utility>

namespace pf {

// The calling thread's own object, made by `make` on the thread's first call; each call site
// (each lambda type) has its own. On Windows the object is never destroyed: MinGW-w64 frees
// the storage of a thread_local object before it runs the object's destructor when the thread
// ends, a use after free at every thread exit. The threads that use these caches are the
// relay workers, which end only at shutdown, so what stays behind is a few buffers at most.
template <typename Make>
auto& perThread(Make make) {
  using T = decltype(make());
#ifdef _WIN32
  thread_local T* object = new T(make());
  return *object;
#else
  thread_local T object = make();
  return object;
#endif
}

}  // namespace pf
