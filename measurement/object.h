#ifndef VARANTO_MEASUREMENT_OBJECT_H_
#define VARANTO_MEASUREMENT_OBJECT_H_

#include <cstdint>
#include <string>
#include <utility>

// Base of every class of the measurement library that can fail. It names the
// object's class and gives it an instance number unique within the process.
//
// Failure convention: an operation that cannot go on throws a copy of the
// object it was called on, by value. Callers catch `const Object&` and learn
// the class name and the instance number; a copy keeps both.
class Object {
 public:
  explicit Object(std::string name) : className(std::move(name)) {
    static uint32_t newId = 0;  // process-wide, never reset
    id = ++newId;
  }
  Object(const Object&) = default;
  virtual ~Object() = default;

  uint32_t getId() const { return id; }
  std::string getName() const { return className; }

 private:
  std::string className;
  uint32_t id;
};

#endif  // VARANTO_MEASUREMENT_OBJECT_H_
