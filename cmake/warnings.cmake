# Warnings are errors in the project's own code; third-party headers come in
# as SYSTEM includes and are exempt.
add_library(kvex_warnings INTERFACE)
target_compile_options(kvex_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra -Wpedantic -Werror>)
