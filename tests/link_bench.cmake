# Not a test: prints how fast the chip's trace stream becomes lines.
add_executable(bench_traces ${CMAKE_CURRENT_LIST_DIR}/bench/bench_traces.cpp)
target_link_libraries(bench_traces PRIVATE wirelesslink simunit tracexml Qt5::Core)
fernwheel_warnings(bench_traces)
