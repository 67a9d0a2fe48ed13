# Our own code builds with every warning as an error; third-party sources do not use this.
function(qk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()
