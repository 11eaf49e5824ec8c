# driver_library(NAME <lib> [SOURCES ...] [GLOB <dir>] [DEPS ...])
# A static library of our own code. GLOB adds every .cpp in <dir> (not recursive).
function(driver_library)
  cmake_parse_arguments(L "" "NAME;GLOB" "SOURCES;DEPS" ${ARGN})
  set(srcs ${L_SOURCES})
  if(L_GLOB)
    file(GLOB globbed CONFIGURE_DEPENDS ${L_GLOB}/*.cpp)
    list(APPEND srcs ${globbed})
  endif()
  if(srcs)
    add_library(${L_NAME} STATIC ${srcs})
    target_link_libraries(${L_NAME} PUBLIC drv_options ${L_DEPS})
  else()
    add_library(${L_NAME} INTERFACE)
    target_link_libraries(${L_NAME} INTERFACE drv_options ${L_DEPS})
  endif()
endfunction()

# driver_test(NAME <exe> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; every test in it is registered with ctest.
# Labels: unit (pure), peer (needs a real server), concurrent (also run under ThreadSanitizer),
# e2e (whole process), nosan (skipped in sanitizer builds).
function(driver_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE drv_options ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # A list of labels must survive two rounds of argument splitting (here and in the generated
  # discovery script) to reach set_tests_properties as one bracket-quoted value.
  string(REPLACE ";" "\\\\\\\\\\\\\\\\;" labels "${T_LABELS}")
  gtest_discover_tests(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# runs_the_programs(<test exe>): a test that starts the built programs as processes gets their
# paths (DRIVER_BIN, PLATFORM_SIM_BIN, MODBUS_SIM_BIN) and has them built first.
function(runs_the_programs target)
  target_compile_definitions(${target} PRIVATE
    DRIVER_BIN="$<TARGET_FILE:modbus-driver>"
    PLATFORM_SIM_BIN="$<TARGET_FILE:platform-sim>"
    MODBUS_SIM_BIN="${CMAKE_BINARY_DIR}/modbus-sim")
  add_dependencies(${target} modbus-driver platform-sim)
  if(TARGET modbus-sim)
    add_dependencies(${target} modbus-sim)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# driver_fuzzer(NAME <target> SOURCES <harness.cpp> <pure sources of ours>... [GNU_STDLIB LIBS <libs>...])
# Builds fuzz_<target>: libFuzzer + ASan + UBSan. By default with libc++, so only header-only
# dependencies may be used (nlohmann_json); pass our own pure .cpp files directly in SOURCES.
# GNU_STDLIB builds against libstdc++ instead, so that Debian's compiled libraries (yaml-cpp,
# fmt) can be linked through LIBS: clang 16 implements what libstdc++ 12's std::expected needs
# but still announces the older concepts level that the header checks for.
function(driver_fuzzer)
  cmake_parse_arguments(F "GNU_STDLIB" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${F_NAME} ${F_SOURCES})
  target_include_directories(fuzz_${F_NAME} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  if(F_GNU_STDLIB)
    set(stdlib -D__cpp_concepts=202002L -Wno-macro-redefined)
    set(link_stdlib)
  else()
    set(stdlib -stdlib=libc++)
    set(link_stdlib -stdlib=libc++)
  endif()
  target_compile_options(fuzz_${F_NAME} PRIVATE ${stdlib} -g -O1
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(fuzz_${F_NAME} PRIVATE ${link_stdlib} -fsanitize=address,undefined)
  target_link_libraries(fuzz_${F_NAME} PRIVATE nlohmann_json::nlohmann_json ${F_LIBS}
    ${DRIVER_FUZZER_RUNTIME} ${DRIVER_FUZZER_LIBSTDCXX})
endfunction()

# libFuzzer's runtime and the libstdc++ it was built against, asked of the compiler in use rather
# than written as paths of one LLVM and one GCC version. A compiler that has neither stops the
# configuration here with what is missing, not later at link time.
if(DRIVER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "fuzzers need clang (set CMAKE_CXX_COMPILER to clang++-16)")
  endif()
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "fuzzers: ${CMAKE_CXX_COMPILER} has no libFuzzer runtime "
      "(libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a; Debian: libclang-rt-<version>-dev)")
  endif()
  set(DRIVER_FUZZER_RUNTIME "${found}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "fuzzers: ${CMAKE_CXX_COMPILER} finds no libstdc++.so (Debian: libstdc++-<version>-dev)")
  endif()
  set(DRIVER_FUZZER_LIBSTDCXX "${found}")
  message(STATUS "fuzzers: ${DRIVER_FUZZER_RUNTIME}, ${DRIVER_FUZZER_LIBSTDCXX}")
endif()
