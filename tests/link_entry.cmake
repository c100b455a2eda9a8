# The library's entry points, reader thread and binding on the simulated chip.
fernwheel_test(tst_linkentry ${CMAKE_CURRENT_LIST_DIR}/tst_linkentry.cpp)
target_link_libraries(tst_linkentry PRIVATE wirelesslink simunit mrnbuilder)
