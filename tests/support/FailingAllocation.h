#pragma once

// Makes operator new of the calling thread fail (std::bad_alloc) while armed, for tests of code
// that must survive memory exhaustion at one precise point. Only for the test programs that have
// tests/support/FailingAllocation.cc compiled in (tests/CMakeLists.txt names them): that file
// replaces the global operator new of the program.
//
//   {
//     qk::test::FailingAllocation failing;   // every allocation of this thread fails
//     ... code under test ...
//   }                                        // allocations work again

namespace qk::test {

class FailingAllocation {
 public:
  FailingAllocation();
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

}  // namespace qk::test
