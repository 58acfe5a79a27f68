# Helpers shared by every folder.

# Code that ends up inside a login module: no exceptions, no RTTI, nothing
# visible outside the module unless a version script says so.
function(wistra_module_code target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>
    -fvisibility=hidden $<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
endfunction()

# wistra_test(name SOURCES a.cpp b.cpp LIBS x y): one GoogleTest executable, registered with CTest.
# With the tests off the target is still declared, left out of every build,
# so that a folder may set a test's definitions and dependencies after this
# line without asking whether tests are on.
function(wistra_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT WISTRA_TESTS)
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
