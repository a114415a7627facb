# The Windows build's test programs under wine, registered with the native
# build's CTest (label win32). Included by the top-level CMakeLists.txt once
# RAS_WIN32_BIN (the Windows build's bin/) is known.
#
# Each runs twice: with a no-access page right after every block the kernel
# hands out (a read one byte past a block faults) and right before every
# block (a read one byte before it faults); the wine host runs in the default
# guard-byte mode as well.
set(RAS_WINE_RUN ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32/run_wine.sh)
set(RAS_WINE_ENV "WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
set(RAS_WINE_GUARDS after before)

# ras_wine_test(NAME PROGRAM [ARG...]): NAME_after and NAME_before, each the
# program run by run_wine.sh (or, with PROGRAM COMMAND, the command that follows).
function(ras_wine_test name program)
  foreach(guard IN LISTS RAS_WINE_GUARDS)
    if(program STREQUAL "COMMAND")
      add_test(NAME ${name}_${guard} COMMAND ${ARGN})
    else()
      add_test(NAME ${name}_${guard} COMMAND bash ${RAS_WINE_RUN} ${RAS_WIN32_BIN} ${program} ${ARGN})
    endif()
    set_tests_properties(${name}_${guard} PROPERTIES LABELS win32 TIMEOUT 600
                         ENVIRONMENT "${RAS_WINE_ENV};KV_GUARD_PAGES=${guard}")
  endforeach()
endfunction()

ras_wine_test(win32_host ras_win32_host.exe)
ras_wine_test(win32_faults ras_win32_fault_tests.exe)
# The sweep's transcript (statuses, rows, every kernel call in order, end
# checks) through the DLL against the native one.
ras_wine_test(win32_sweep COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/win32/compare_sweep.sh
              $<TARGET_FILE:ras_journal_sweep> ${RAS_WIN32_BIN})
set(RAS_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz)
foreach(layer probe load save)
  ras_wine_test(win32_${layer}_replay ras_win32_${layer}_replay.exe ${RAS_FUZZ_DIR}/corpus/ras_${layer}_fuzzer
                ${RAS_FUZZ_DIR}/crashers/ras_${layer}_fuzzer)
endforeach()

# Every export from a stack misaligned by 4, 8 and 12 bytes.
ras_wine_test(win32_stack ras_win32_stack_tests.exe)

# Loads and saves of different files on several threads at once.
ras_wine_test(win32_threads ras_win32_thread_tests.exe)
