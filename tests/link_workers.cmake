# The board workers on the simulated chip, the reader on its own thread.
fernwheel_test(tst_linkworkers ${CMAKE_CURRENT_LIST_DIR}/tst_linkworkers.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linkloop.h)
target_link_libraries(tst_linkworkers PRIVATE wirelesslink simunit)
