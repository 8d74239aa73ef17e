#ifndef VARANTO_TESTS_MEASUREMENT_FAILURE_CHECK_H_
#define VARANTO_TESTS_MEASUREMENT_FAILURE_CHECK_H_

#include <string>

#include "gtest/gtest.h"

namespace testing_support {

// Runs `call` and checks that it throws a copy of `object`: the same class,
// the same class name and the same instance number. Returns the thrown copy
// (a default one when nothing was thrown).
template <typename T, typename Call>
T expectFailureOf(const T& object, Call call) {
  try {
    call();
  } catch (const T& thrown) {
    EXPECT_EQ(thrown.getName(), object.getName());
    EXPECT_EQ(thrown.getId(), object.getId());
    return thrown;
  }
  ADD_FAILURE() << "no copy of " << object.getName() << " #" << object.getId()
                << " was thrown";
  return object;
}

}  // namespace testing_support

#endif  // VARANTO_TESTS_MEASUREMENT_FAILURE_CHECK_H_
