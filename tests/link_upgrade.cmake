# The firmware reader, the .mrn header and the chip's firmware upgrade.
fernwheel_test(tst_linkupgrade ${CMAKE_CURRENT_LIST_DIR}/tst_linkupgrade.cpp)
target_link_libraries(tst_linkupgrade PRIVATE wirelesslink simunit mrnbuilder)

# Not a test: prints how fast a whole .mrn upgrade runs on the simulated chip.
add_executable(bench_mrn ${CMAKE_CURRENT_LIST_DIR}/bench/bench_mrn.cpp)
target_include_directories(bench_mrn PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_mrn PRIVATE wirelesslink simunit mrnbuilder Qt5::Core)
fernwheel_warnings(bench_mrn)
