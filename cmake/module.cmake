# korvane_module(NAME DEPS a b ...): one static library per folder of src/, built from every
# .cpp in it, so a new file needs no edit here. Files ending in _fuzz.cpp are fuzz entry points
# and files ending in _main.cpp (or main.cpp) entries of executables: both stay out of the library.
function(korvane_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_fuzz\\.cpp$|_main\\.cpp$|/main\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(krv_${name} STATIC ${srcs})
  target_include_directories(krv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(krv_${name} PUBLIC ${M_DEPS})
endfunction()

# Test binaries build as unity builds (KRV_UNITY, on by default): their files are compiled a few
# at a time as one translation unit, so that GoogleTest, the standard library and the module's
# headers are read, and their templates compiled, once per batch rather than once per file.
# A file whose file-local names clash with a neighbour's goes on the list of
# SKIP_UNITY_BUILD_INCLUSION in tests/CMakeLists.txt (or gets names of its own).
option(KRV_UNITY "Build the test binaries as unity builds" ON)
function(krv_unity target)
  if(KRV_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
    # GCC takes every file of a batch but the first for a header, and warns of a test class
    # there whose fixture is file-local, as it would be in a real header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# korvane_tests(MODULE DEPS ... [SERIAL filter]): one GoogleTest binary test_MODULE from
# tests/MODULE/*_test.cpp. Tests matching the GoogleTest filter SERIAL run alone (RUN_SERIAL):
# they start real go2rtc stand-ins under the product's own 5 s readiness bound, which a machine
# busy with parallel browser tests can miss.
function(korvane_tests module)
  cmake_parse_arguments(T "" "SERIAL" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${module}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${module} ${srcs})
  # In the sanitizer build the tests' own code is compiled without optimisation: the sanitizers
  # instrument it as fully at -O0, the product's libraries keep their -O1, and the test files,
  # whose long case tables cost the optimiser most, build in about half the CPU time (the larger
  # part of a cold build). The fakes the tests start keep -O1.
  if(KRV_SANITIZE)
    target_compile_options(test_${module} PRIVATE -O0)
  endif()
  krv_unity(test_${module})
  target_include_directories(test_${module} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(test_${module} PRIVATE krv_${module} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${module} PRIVATE
    KRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KRV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  include(GoogleTest)
  if(T_SERIAL)
    gtest_discover_tests(test_${module} DISCOVERY_TIMEOUT 60 TEST_FILTER "-${T_SERIAL}" PROPERTIES TIMEOUT 600)
    gtest_discover_tests(test_${module} DISCOVERY_TIMEOUT 60 TEST_FILTER "${T_SERIAL}"
      PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  else()
    gtest_discover_tests(test_${module} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
  endif()
endfunction()

# korvane_exports(TARGET): the executable exports the symbols of the host's namespace (and only
# those), which the WebRTC module (korvane-webrtc.so) binds to when it is loaded.
function(korvane_exports target)
  target_link_options(${target} PRIVATE "LINKER:--export-dynamic-symbol=_ZN3krv*"
    "LINKER:--export-dynamic-symbol=_ZNK3krv*" "LINKER:--export-dynamic-symbol=_ZTVN3krv*"
    "LINKER:--export-dynamic-symbol=_ZTIN3krv*" "LINKER:--export-dynamic-symbol=_ZTSN3krv*")
endfunction()
