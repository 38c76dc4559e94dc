# worker_package(<target> SOURCES ... DEPS ...): one library per package directory.
function(worker_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  worker_frame_info(${name})
endfunction()

# worker_frame_info(<target>): the target's code keeps the line tables that name the frames of the heap
# profile (WORKER_FRAME_INFO_FLAGS, set by the top-level CMakeLists.txt); a program keeps them compressed
# (the symboliser reads zlib-compressed sections).
function(worker_frame_info name)
  if(WORKER_FRAME_INFO_FLAGS)
    target_compile_options(${name} PRIVATE ${WORKER_FRAME_INFO_FLAGS})
    get_target_property(type ${name} TYPE)
    if(type STREQUAL "EXECUTABLE")
      target_link_options(${name} PRIVATE "LINKER:--compress-debug-sections=zlib")
    endif()
  endif()
endfunction()

# worker_test(<target> [THREADS] SOURCES ... DEPS ...): a GoogleTest executable beside the package.
# THREADS: its threads share state; a ThreadSanitizer build (WORKER_TSAN) makes only these, as the
# target thread_tests.
function(worker_test name)
  if(NOT WORKER_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "THREADS" "" "SOURCES;DEPS" ${ARGN})
  if(WORKER_TSAN AND NOT P_THREADS)
    return()
  endif()
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${P_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu-")
    # Under emulation a death test cannot run its own program again through argv[0] (the kernel cannot
    # run it): argv[0] is made this script instead (qemu's -0), which starts the program under qemu again.
    set(again ${CMAKE_BINARY_DIR}/tests/${name}.qemu)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    file(WRITE ${again} "#!/bin/sh\nexec \"${emulator}\" -0 \"$0\" \"${CMAKE_BINARY_DIR}/tests/${name}\" \"$@\"\n")
    file(CHMOD ${again} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
         WORLD_EXECUTE)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR};-0;${again}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  if(P_THREADS)
    add_dependencies(thread_tests ${name})
  endif()
endfunction()

# worker_fuzz(<target> SOURCES ... DEPS ...): a libFuzzer target (only with WORKER_FUZZ).
function(worker_fuzz name)
  if(NOT WORKER_FUZZ)
    return()
  endif()
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${P_DEPS})
  add_dependencies(fuzzers ${name})
endfunction()

# worker_export_natives(<target>): the program keeps and exports every native function that packages
# list in the global property WORKER_NATIVE_SYMBOLS (functions the platform or plug-ins call by name).
function(worker_export_natives name)
  get_property(natives GLOBAL PROPERTY WORKER_NATIVE_SYMBOLS)
  foreach(sym IN LISTS natives)
    target_link_options(${name} PRIVATE "LINKER:--undefined=${sym}" "LINKER:--export-dynamic-symbol=${sym}")
  endforeach()
endfunction()
