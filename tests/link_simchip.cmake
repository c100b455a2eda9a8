# The simulated wireless chip, checked with its own encoder.
fernwheel_test(tst_simchip ${CMAKE_CURRENT_LIST_DIR}/tst_simchip.cpp)
target_link_libraries(tst_simchip PRIVATE simunit)
