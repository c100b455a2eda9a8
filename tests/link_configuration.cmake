# Configuration sections burnt into the simulated chip.
fernwheel_test(tst_linkconfig ${CMAKE_CURRENT_LIST_DIR}/tst_linkconfig.cpp)
target_link_libraries(tst_linkconfig PRIVATE wirelesslink simunit)
