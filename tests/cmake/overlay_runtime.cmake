# A configuration of the source tree without the overlay's runtime stops with the command that
# installs it, and goes through when KRV_NO_OVERLAY_RUNTIME asks for a build without it.
#   cmake -DSRC=<source dir> -DWORK=<scratch dir> -P overlay_runtime.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/partial")
# A runtime folder with one of its three files missing counts as missing.
file(WRITE "${WORK}/partial/ort.wasm.min.mjs" "")
file(WRITE "${WORK}/partial/ort-wasm-simd-threaded.mjs" "")

# case | runtime folder | extra arguments | expected result (0 or not 0) | output that must appear
set(cases
  "none|${WORK}/no-such-folder||fail|npm ci.*-DKRV_NO_OVERLAY_RUNTIME=ON"
  "partial|${WORK}/partial||fail|no ort-wasm-simd-threaded\\.wasm in"
  "optout|${WORK}/no-such-folder|-DKRV_NO_OVERLAY_RUNTIME=ON|ok|the object overlay's runtime is left out")
set(failed "")
foreach(c ${cases})
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 dir)
  list(GET f 2 extra)
  list(GET f 3 want)
  list(GET f 4 text)
  set(args -S "${SRC}" -B "${WORK}/build-${name}" -G Ninja -DKRV_TESTS=OFF "-DKRV_ORT_DIR=${dir}")
  if(extra)
    list(APPEND args "${extra}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 240)
  set(all "${out}${err}")
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${all}")
  if((want STREQUAL "ok") AND NOT (rc EQUAL 0))
    list(APPEND failed "${name}: the configuration failed (${rc}):\n${all}")
  elseif((want STREQUAL "fail") AND (rc EQUAL 0))
    list(APPEND failed "${name}: the configuration went through:\n${all}")
  elseif(NOT flat MATCHES "${text}")
    list(APPEND failed "${name}: no \"${text}\" in:\n${all}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")
if(failed)
  list(JOIN failed "\n" failed)
  message(FATAL_ERROR "${failed}")
endif()
