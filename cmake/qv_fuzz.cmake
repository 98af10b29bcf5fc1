# qv_fuzz_target(<short> [SOURCES <files>...] [LIBRARIES <targets>...] [CORPUS <dir>] [DECODER])
#
# One fuzz target fuzz_<short>, whose sources (default fuzz_<short>.cpp) define LLVMFuzzerTestOneInput.
# With -DFUZZ=ON it is a libFuzzer program. In the normal build the same body is linked with a small
# runner that feeds it every file of its corpus (default corpus/<short>/), registered as the test
# fuzz_corpus.<short>: the seeds and the regression inputs run in every build.
# A DECODER target lowers the decode budget's pixel limit to QV_FUZZ_DECODE_PIXELS (its sources get
# the value under that name), and under FUZZ its fuzz_<short>.options names the malloc limit and the
# timeout that scripts/fuzz.sh runs it with: the budget's memory limit (200 MiB at 2^24 pixels) and
# 32 s at 2^24 pixels scaled the same way, as the library scales its limits and its run-time
# allowance (1 s, 1/16 s at 2^20 pixels, four times that under ASan), so that one allocation beyond
# what the budget allows, or an input that the run-time bound lets run for seconds, is a finding.
set(QV_FUZZ_DECODE_PIXELS 1048576)  # 2^20: a megapixel keeps every input fast
math(EXPR QV_FUZZ_DECODE_MALLOC_MB "(200 * ${QV_FUZZ_DECODE_PIXELS} + 16777215) / 16777216")
math(EXPR QV_FUZZ_DECODE_TIMEOUT_S "(32 * ${QV_FUZZ_DECODE_PIXELS} + 16777215) / 16777216")

function(qv_fuzz_target short)
  cmake_parse_arguments(PARSE_ARGV 1 _qf "DECODER" "CORPUS" "SOURCES;LIBRARIES")
  if(_qf_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_fuzz_target(${short}): unknown arguments ${_qf_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT _qf_SOURCES)
    set(_qf_SOURCES fuzz_${short}.cpp)
  endif()
  if(NOT _qf_CORPUS)
    set(_qf_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${short})
  endif()
  if(FUZZ)
    set(_target fuzz_${short})
    add_executable(${_target} ${_qf_SOURCES})
    target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
    if(_qf_DECODER)
      file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/fuzz_${short}.options
           "[libfuzzer]\nmalloc_limit_mb = ${QV_FUZZ_DECODE_MALLOC_MB}\ntimeout = ${QV_FUZZ_DECODE_TIMEOUT_S}\n")
    endif()
  elseif(QV_TESTS)
    set(_target fuzz_corpus_${short})
    add_executable(${_target} ${_qf_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/corpus_runner.cpp)
    add_test(NAME fuzz_corpus.${short} COMMAND ${_target} ${_qf_CORPUS})
  else()
    return()
  endif()
  qv_level(${_target} PROGRAM)
  target_link_libraries(${_target} PRIVATE ${_qf_LIBRARIES})
  if(_qf_DECODER)
    target_compile_definitions(${_target} PRIVATE QV_FUZZ_DECODE_PIXELS=${QV_FUZZ_DECODE_PIXELS})
  endif()
endfunction()
