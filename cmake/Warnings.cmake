# Our own code builds with every warning as an error; third-party sources do not use this.
function(qk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Werror)
  if((QK_SANITIZE OR QK_TSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's flow analysis gives false maybe-uninitialized reports inside <regex> and
    # <optional> once sanitizer instrumentation is added; the plain build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(QK_TSAN AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 notes that TSan does not model std::atomic_thread_fence, which Asio's handler
    # memory recycling and <memory>'s atomic shared_ptr functions use; a note about the
    # sanitizer, not about our code.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()
