# The library object and its operations on the simulated chip.
fernwheel_test(tst_linkfacade ${CMAKE_CURRENT_LIST_DIR}/tst_linkfacade.cpp)
target_link_libraries(tst_linkfacade PRIVATE wirelesslink simunit)
