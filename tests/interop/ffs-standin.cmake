# The FunctionFS stand-in that umtp-responder runs with (the interop suite and the interop
# benchmark). It is preloaded into the responder, a program built without the sanitizers: it is
# compiled on its own, without them. Defines the target ffs_standin and the path of the library
# in TARVO_FFS_STANDIN_PATH; included once, by whichever of tests/ and bench/ comes first.
if(NOT TARGET ffs_standin)
  set(TARVO_FFS_STANDIN_PATH ${PROJECT_BINARY_DIR}/libtarvo-ffs-standin.so
    CACHE INTERNAL "The FunctionFS stand-in preloaded into umtp-responder")
  add_custom_command(OUTPUT ${TARVO_FFS_STANDIN_PATH}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -O1 -g -shared -fPIC -Wall
            -o ${TARVO_FFS_STANDIN_PATH} ${CMAKE_CURRENT_LIST_DIR}/ffs-standin.cpp -ldl -lpthread
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/ffs-standin.cpp
    COMMENT "Building the FunctionFS stand-in")
  add_custom_target(ffs_standin DEPENDS ${TARVO_FFS_STANDIN_PATH})
endif()
