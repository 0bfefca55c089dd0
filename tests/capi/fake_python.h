// A stand-in for the few Python C API functions the C interface calls, so that
// C++ tests can drive the exports without an interpreter: objects are
// reference-counted C++ objects, the pending exception is per thread, and the
// interpreter lock is a recursive mutex.
#ifndef FENRA_TESTS_CAPI_FAKE_PYTHON_H_
#define FENRA_TESTS_CAPI_FAKE_PYTHON_H_

#include <cstdint>
#include <functional>
#include <string>

namespace fenra::fake_python {

// What a host callable gets and gives: the call's four arguments, and bytes
// (or, with raise set, an exception).
struct Call {
  std::string fqn, entity_id, timestamp;
  int64_t pyval = 0;
};
struct Answer {
  std::string bytes;
  bool raise = false;
};

// A new callable object (one reference, owned by the caller) that runs fn.
void* NewCallable(std::function<Answer(const Call&)> fn);
// Drops one reference to an object.
void Release(void* obj);
// The message of the calling thread's pending exception, cleared; empty when
// none is pending.
std::string TakeError();
// The number of fake objects alive.
int64_t LiveObjects();

}  // namespace fenra::fake_python

#endif  // FENRA_TESTS_CAPI_FAKE_PYTHON_H_
