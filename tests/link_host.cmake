# The link library's byte link over the controller's endpoints.
fernwheel_test(tst_linkuart ${CMAKE_CURRENT_LIST_DIR}/tst_linkuart.cpp)
target_link_libraries(tst_linkuart PRIVATE wirelesslink simunit)

# The controller stream's channel frames and the chip's MAC trace records.
fernwheel_test(tst_linkstream ${CMAKE_CURRENT_LIST_DIR}/tst_linkstream.cpp)
target_link_libraries(tst_linkstream PRIVATE wirelesslink simunit)
