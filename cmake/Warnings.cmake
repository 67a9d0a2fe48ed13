# Our own code builds with every warning as an error; third-party sources do not use this.
function(qk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wformat=2 -Werror)
  if(QK_SANITIZE OR QK_TSAN)
    # GCC 12's flow analysis gives false maybe-uninitialized reports inside <regex> and
    # <optional> once sanitizer instrumentation is added; the plain build keeps the warning.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(QK_TSAN)
    # GCC notes that TSan does not model std::atomic_thread_fence; the fences are Asio's own
    # (its handler memory recycling), inlined into the HTTP client's handlers.
    target_compile_options(${target} PRIVATE -Wno-tsan)
  endif()
endfunction()
