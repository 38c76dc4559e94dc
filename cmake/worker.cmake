# What every target of the tree shares: the threads flag and Boost.JSON's definitions, so that one
# precompiled header serves every package (a header is only reused where the definitions agree), and the
# precompiled headers themselves (WORKER_PCH): cmake/pch/product.h for the packages and programs,
# cmake/pch/tests.h for the unit tests, each compiled once per tree.
add_library(worker_base INTERFACE)
target_link_libraries(worker_base INTERFACE Threads::Threads Boost::json)
# RE2's flags bring -pthread (it defines _REENTRANT): every source gets it, so that one header serves all.
target_compile_options(worker_base INTERFACE -pthread)
if(WORKER_PCH)
  # A C side too, for the packages with C sources among their C++ ones.
  add_library(worker_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp ${CMAKE_SOURCE_DIR}/cmake/pch/pch.c)
  target_link_libraries(worker_pch PRIVATE worker_base)
  target_precompile_headers(worker_pch PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_SOURCE_DIR}/cmake/pch/product.h>"
                            "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
endif()
if(WORKER_TESTS)
  add_library(worker_test_base INTERFACE)
  target_link_libraries(worker_test_base INTERFACE worker_base GTest::gtest GTest::gmock)
  # Test sources are compiled for a quick build: the code under test keeps the tree's own flags.
  target_compile_options(worker_test_base INTERFACE ${WORKER_TEST_FLAGS})
  if(WORKER_PCH)
    add_library(worker_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch/pch.cpp)
    target_link_libraries(worker_test_pch PRIVATE worker_test_base)
    # Its users are programs (position-independent executables); a header is only reused with the same.
    target_compile_options(worker_test_pch PRIVATE -fPIE)
    target_precompile_headers(worker_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/tests.h)
  endif()
endif()

# worker_use_pch(<target>...): C++ sources of these libraries start from the packages' precompiled header
# (compiled as position-independent code: programs, compiled as executables, go without).
function(worker_use_pch)
  foreach(t IN LISTS ARGN)
    target_link_libraries(${t} PRIVATE worker_base)
    get_target_property(type ${t} TYPE)
    if(WORKER_PCH AND NOT type STREQUAL "EXECUTABLE")
      target_precompile_headers(${t} REUSE_FROM worker_pch)
    endif()
  endforeach()
endfunction()

# worker_package(<target> SOURCES ... DEPS ...): one library per package directory.
function(worker_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${P_SOURCES})
  target_link_libraries(${name} PUBLIC ${P_DEPS})
  worker_use_pch(${name})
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

# worker_test(<target> [THREADS] [OWN] SOURCES ... DEPS ...): unit tests beside the package. The tests of
# one top-level directory are compiled and linked into one GoogleTest program, build/tests/<directory>_tests,
# so that a tree compiles them in a few batches and links a few programs rather than one per package.
# <target> is an interface library that carries the sources to that program: definitions (INTERFACE) and
# dependencies added to it apply to the whole program. OWN: a program of its own, build/tests/<target>, for
# tests whose libraries change the process for every test in it. THREADS: its threads share state; a
# ThreadSanitizer build (WORKER_TSAN) makes only these, as the target thread_tests.
function(worker_test name)
  if(NOT WORKER_TESTS)
    return()
  endif()
  cmake_parse_arguments(P "THREADS;OWN" "" "SOURCES;DEPS" ${ARGN})
  if(WORKER_TSAN AND NOT P_THREADS)
    return()
  endif()
  list(TRANSFORM P_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${name} INTERFACE)
  target_sources(${name} INTERFACE ${P_SOURCES})
  target_link_libraries(${name} INTERFACE ${P_DEPS})
  if(P_OWN)
    set(program ${name})
  else()
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" top "${rel}")
    set(program ${top}_tests)
  endif()
  set_property(GLOBAL APPEND PROPERTY WORKER_TEST_PROGRAMS ${program})
  set_property(GLOBAL APPEND PROPERTY WORKER_TEST_PARTS_${program} ${name})
endfunction()

# worker_test_programs(): makes the programs of the unit tests gathered by worker_test (called once, after
# every directory) and registers their tests with CTest.
function(worker_test_programs)
  get_property(programs GLOBAL PROPERTY WORKER_TEST_PROGRAMS)
  if(NOT programs)
    return()
  endif()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    get_property(parts GLOBAL PROPERTY WORKER_TEST_PARTS_${program})
    # An OWN program's name is already its interface library's.
    set(exe ${program})
    if(TARGET ${program})
      set(exe ${program}_run)
    endif()
    add_executable(${exe})
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
                                            OUTPUT_NAME ${program})
    target_link_libraries(${exe} PRIVATE ${parts} worker_test_base GTest::gtest_main)
    if(WORKER_PCH)
      target_precompile_headers(${exe} REUSE_FROM worker_test_pch)
    endif()
    if(CMAKE_CROSSCOMPILING_EMULATOR MATCHES "qemu-")
      # Under emulation a death test cannot run its own program again through argv[0] (the kernel cannot
      # run it): argv[0] is made this script instead (qemu's -0), which starts the program under qemu again.
      set(again ${CMAKE_BINARY_DIR}/tests/${program}.qemu)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
      file(WRITE ${again} "#!/bin/sh\nexec \"${emulator}\" -0 \"$0\" \"${CMAKE_BINARY_DIR}/tests/${program}\" \"$@\"\n")
      file(CHMOD ${again} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
           WORLD_EXECUTE)
      set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR
                                              "${CMAKE_CROSSCOMPILING_EMULATOR};-0;${again}")
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    add_dependencies(thread_tests ${exe})
  endforeach()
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
  worker_use_pch(${name})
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
