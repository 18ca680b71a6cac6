# Warnings are errors in the project's own code; third-party headers come in
# as SYSTEM includes and are exempt.
add_library(kvex_warnings INTERFACE)
target_compile_options(kvex_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Werror>)
# GCC 12 with optimisation reports false -Wrestrict and -Wstringop-overflow
# hits inside libstdc++'s own string code (GCC bugs 105329, 105651), and a
# false -Wmismatched-new-delete on Asio's recycling allocator for coroutine
# frames, whose operator new and delete do match.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kvex_warnings INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict -Wno-stringop-overflow -Wno-mismatched-new-delete>)
endif()
