find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# BLAS and LAPACK: the single-threaded OpenBLAS build where the machine has it (Debian's
# libopenblas0-serial). Its calls run on the caller's thread and it starts no worker threads, so
# no thread of it spins while the program works, and which build the system's alternatives select
# does not matter: the run path names its folder (DT_RPATH, which comes before LD_LIBRARY_PATH).
# Its libblas.so.3 and liblapack.so.3 are needed directly too: CHOLMOD, which the tests load,
# needs them by those names, and the loader then takes the ones already loaded instead of the
# system's choice, whose symbols the serial library lacks. Elsewhere any BLAS, held at one thread
# from before its initialiser runs (host/blas_threads.cpp). The configuration says which it linked.
set(QRV_SERIAL_OPENBLAS_FOLDER /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-serial)
find_library(QRV_SERIAL_OPENBLAS NAMES libopenblas.so.0 PATHS ${QRV_SERIAL_OPENBLAS_FOLDER} NO_DEFAULT_PATH)
# A folder caught while its package was being installed may have the library but not yet the
# other two: it is taken only whole.
if(QRV_SERIAL_OPENBLAS)
  get_filename_component(QRV_SERIAL_OPENBLAS_DIR ${QRV_SERIAL_OPENBLAS} DIRECTORY)
  if(NOT EXISTS ${QRV_SERIAL_OPENBLAS_DIR}/libblas.so.3 OR NOT EXISTS ${QRV_SERIAL_OPENBLAS_DIR}/liblapack.so.3)
    set(QRV_SERIAL_OPENBLAS QRV_SERIAL_OPENBLAS-NOTFOUND CACHE FILEPATH "" FORCE)
  endif()
endif()
add_library(qrv_blas INTERFACE)
if(QRV_SERIAL_OPENBLAS)
  message(STATUS "BLAS: the single-threaded OpenBLAS, ${QRV_SERIAL_OPENBLAS}")
  target_link_libraries(qrv_blas INTERFACE "-Wl,--push-state,--no-as-needed" ${QRV_SERIAL_OPENBLAS}
                        ${QRV_SERIAL_OPENBLAS_DIR}/libblas.so.3 ${QRV_SERIAL_OPENBLAS_DIR}/liblapack.so.3
                        "-Wl,--pop-state" "-Wl,--disable-new-dtags,-rpath,${QRV_SERIAL_OPENBLAS_DIR}")
else()
  find_package(LAPACK REQUIRED)
  find_package(BLAS REQUIRED)
  target_link_libraries(qrv_blas INTERFACE LAPACK::LAPACK BLAS::BLAS)
  message(WARNING "BLAS: the single-threaded OpenBLAS (libopenblas0-serial) is not installed in "
                  "${QRV_SERIAL_OPENBLAS_FOLDER}; linking ${BLAS_LIBRARIES}, held at one thread at run time. "
                  "The build looks for it again once that folder, or the folder above it, changes.")
  # Not found is never kept: a change where the library would be runs the configuration again
  # (the search of a variable not found is repeated).
  if(EXISTS ${QRV_SERIAL_OPENBLAS_FOLDER})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QRV_SERIAL_OPENBLAS_FOLDER})
  else()
    get_filename_component(QRV_SERIAL_OPENBLAS_PARENT ${QRV_SERIAL_OPENBLAS_FOLDER} DIRECTORY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QRV_SERIAL_OPENBLAS_PARENT})
  endif()
endif()
# The threaded build, where the machine has it: tests run the program with it in place of the
# one linked, as a machine with only that build would.
find_library(QRV_THREADED_OPENBLAS NAMES libopenblas.so.0
             PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread NO_DEFAULT_PATH)

# SuiteSparse 5.x on Debian ships no CMake package: find the pieces by hand.
find_path(SUITESPARSE_INCLUDE_DIR cholmod.h PATH_SUFFIXES suitesparse REQUIRED)
foreach(lib cholmod amd camd colamd ccolamd suitesparseconfig)
  find_library(SUITESPARSE_${lib}_LIBRARY ${lib} REQUIRED)
  list(APPEND SUITESPARSE_LIBRARIES ${SUITESPARSE_${lib}_LIBRARY})
endforeach()
add_library(qrv_suitesparse INTERFACE)
target_include_directories(qrv_suitesparse SYSTEM INTERFACE ${SUITESPARSE_INCLUDE_DIR})
target_link_libraries(qrv_suitesparse INTERFACE ${SUITESPARSE_LIBRARIES} qrv_blas)

if(QRV_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QRV_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(nlohmann_json 3 REQUIRED)
