# The bootloader's flash operations, quick burn and the lookup table on the simulated chip.
fernwheel_test(tst_linkflash ${CMAKE_CURRENT_LIST_DIR}/tst_linkflash.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linkloop.h)
target_link_libraries(tst_linkflash PRIVATE wirelesslink simunit)
