# The window with the real link library bound, on a library-model simulated unit.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tst_linkwindow.cpp PROPERTIES SKIP_AUTOUIC ON)
fernwheel_test(tst_linkwindow ${CMAKE_CURRENT_LIST_DIR}/tst_linkwindow.cpp)
target_link_libraries(tst_linkwindow PRIVATE wirelesslink simunit mrnbuilder tracexml windowharness)
