#pragma once

// Looks into every block that goes back to the heap through operator delete, for tests that a
// secret never reaches freed memory unwiped. Only for the test programs that have
// tests/support/FreedMemoryWatch.cc compiled in (tests/CMakeLists.txt names them): that file
// replaces the global operator new and delete of the program.
//
//   qk::test::FreedMemoryWatch watch({secret, password});  // views: no temporary copies
//   ... code under test ...
//   EXPECT_EQ(watch.hits(), (std::vector<int>{0, 0}));
//
// One watch at a time. Texts are matched whole, so pick ones longer than a few bytes and
// unlikely to appear by chance. The texts are given as views, so that no temporary copy of them
// goes back to the heap while the watch already looks.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace qk::test {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::initializer_list<std::string_view> texts);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  // For each watched text, in order, the number of freed blocks it was seen in so far.
  std::vector<int> hits() const;

 private:
  std::vector<std::string> texts_;
};

}  // namespace qk::test
