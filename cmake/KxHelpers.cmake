# Shared compile settings and small helpers for kx targets.

add_library(kx_options INTERFACE)
target_compile_options(kx_options INTERFACE -Wall -Wextra -Wpedantic)
if(KX_WERROR)
  target_compile_options(kx_options INTERFACE -Werror)
endif()
if(KX_SANITIZE)
  target_compile_options(kx_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(kx_options INTERFACE -fsanitize=address,undefined)
  # g++ 12 with the sanitizers takes Asio's coroutine frame allocation, wherever it inlines a
  # coroutine's start, for a mismatch of operator new and delete; the frame's own operators pair
  # up. Which files it warns in changes with inlining, so the false warning is off for the whole
  # sanitizer build; the release build keeps it, and ASan checks real mismatches at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(kx_options INTERFACE -Wno-mismatched-new-delete)
  endif()
endif()
if(KX_FUZZ)
  # Every library is instrumented for coverage; only fuzz targets link the fuzzer driver.
  target_compile_options(kx_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(kx_options INTERFACE -fsanitize=address,undefined)
endif()

# kx_library(NAME SOURCES ... DEPS ...): a static library of one module.
function(kx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kx_options ${ARG_DEPS})
endfunction()

# kx_test(NAME SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]): one gtest binary run by CTest,
# linked with the portable test support (tests/support).
function(kx_test name)
  if(NOT KX_TESTS OR KX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE kx_options kx_testing ${ARG_DEPS} GTest::gtest
                                        GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
                       ENVIRONMENT "KX_SOURCE_DIR=${PROJECT_SOURCE_DIR};KX_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(WIN32 AND CMAKE_CROSSCOMPILING)
    # Run under Wine (the toolchain's emulator) in the session that tests/wine starts.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine)
  endif()
endfunction()

# kx_fuzz(NAME SOURCES ... DEPS ... CORPUS dir): a libFuzzer target, run for a few seconds by CTest.
function(kx_fuzz name)
  if(NOT KX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE kx_options ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(kx_fuzzers ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  add_test(NAME ${name}
           COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
                   sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=\${KX_FUZZ_SECONDS:-5} -rss_limit_mb=2048 -print_final_stats=0 '${work}' '${ARG_CORPUS}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
