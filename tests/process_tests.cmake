# The test programs that start qd-server as a process and drive it on the test network (and
# qd-devsim's devices), included by CMakeLists.txt when QD_BUILD_PROCESS_TESTS is on. The
# sanitizer build makes none: its ctest runs the debug build's on its own qd-server.

add_executable(qd_e2e_tests
  e2e/startup_process_test.cpp
  e2e/devsim_process_test.cpp)
target_link_libraries(qd_e2e_tests PRIVATE qd_e2e_support GTest::gtest_main)
qd_discover_e2e_tests(qd_e2e_tests 60 0 "")

# One whole update per engine and pacing between qd-server and qd-devsim processes over the test
# network, the whole transcripts compared, with pauses of 50 ms or more, far longer than a busy
# machine keeps a process from running.
add_executable(qd_dialogue_tests
  e2e/devsim_dialogue_test.cpp)
target_link_libraries(qd_dialogue_tests PRIVATE qd_e2e_support GTest::gtest_main)
qd_discover_e2e_tests(qd_dialogue_tests 120 50 "")

# qd-server.exe under Wine on the test network: a Linux program, run by the tests of the Windows
# build (tests/wine.cmake), which tell it where the Windows program is.
add_executable(qd_wine_tests
  e2e/wine_server_test.cpp)
target_link_libraries(qd_wine_tests PRIVATE qd_e2e_support GTest::gtest_main)
# The devices of its rack test are the Linux qd-devsim.
add_dependencies(qd_wine_tests qd-devsim)

# Load on the test network: a hundred devices one after the other, junk floods, announcing
# neighbours. They take minutes (the hundred devices most of them); each case bounds its own waits
# well within the time limit. The flood and the announcers with fixed pauses run alone.
add_executable(qd_load_fault_tests
  e2e/load_fault_test.cpp)
target_link_libraries(qd_load_fault_tests PRIVATE qd_e2e_support GTest::gtest_main)
qd_discover_e2e_tests(qd_load_fault_tests 600 60 "*/FixedPauses")

# Faults of the field on the test network: the server's link down, announcements of addresses
# that are no device's, a device slower than the pause, boards one after the other with random
# faults (QD_SOAK_BOARDS boards per mode; a handful by default), and boards that answer and refuse
# (the jumper, a flash that refuses its writes, a wrong image password). The link down with fixed
# pauses runs alone.
add_executable(qd_field_fault_tests
  e2e/field_fault_test.cpp
  e2e/refusal_test.cpp
  e2e/port_held_test.cpp)
target_link_libraries(qd_field_fault_tests PRIVATE qd_e2e_support GTest::gtest_main)
qd_discover_e2e_tests(qd_field_fault_tests 300 40 "Cases/LinkDown.*/FixedPauses")

# Several devices at once (Parallel=N): racks of qd-devsim devices in one process, reply-paced,
# faults on some of them, and the server's memory over many racks.
add_executable(qd_rack_tests
  e2e/rack_test.cpp)
target_link_libraries(qd_rack_tests PRIVATE qd_e2e_support GTest::gtest_main)
qd_discover_e2e_tests(qd_rack_tests 300 40 "")

# The live view of several devices at once: the server on a pseudo-terminal read through the
# terminal emulator pyte (Debian's python3-pyte), a pipe, and LiveView=0. One at a time.
add_executable(qd_live_view_tests
  e2e/live_view_test.cpp)
target_link_libraries(qd_live_view_tests PRIVATE qd_e2e_support GTest::gtest_main)
target_compile_definitions(qd_live_view_tests PRIVATE
  QD_SCREEN_PY="${CMAKE_CURRENT_SOURCE_DIR}/e2e/support/screen.py")
qd_discover_e2e_tests(qd_live_view_tests 180 0 "*")

# The update journal on the test network: every decision and result read back from the file, a
# server killed right after a line, journals that cannot be opened, a disk that fills up mid-run.
# The read-only file and the full disk are mounts in a mount namespace of the test process's
# own.
add_executable(qd_journal_tests
  e2e/journal_e2e_test.cpp)
target_link_libraries(qd_journal_tests PRIVATE qd_e2e_support GTest::gtest_main)
qd_discover_e2e_tests(qd_journal_tests 300 30 "")

# scripts/demo itself: programs that are not there, and its exit status and last line for devices
# that end well or are given up, with no network left behind. Each run starts the server and
# devices on a test network of its own (by "unshare -rn" without root), with its own state and
# work folders, so they run beside the other tests: the demo's pauses leave its devices 10 ms
# (two devices, fixed pauses) or 50 ms (the rack, reply-paced) to answer, and a reply that comes
# later all the same is repeated, not given up: the cases check the demo's end, not counts.
add_executable(qd_demo_tests
  e2e/demo_script_test.cpp)
target_link_libraries(qd_demo_tests PRIVATE qd_e2e_support GTest::gtest_main)
target_compile_definitions(qd_demo_tests PRIVATE
                           QD_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo")
qd_discover_e2e_tests(qd_demo_tests 300 20 "")
