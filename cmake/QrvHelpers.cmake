# qrv_folder_library(NAME [OBJECT] [DEPS ...] [EXCLUDE file ...]): a library of every .cpp in the
# calling folder (subfolders included, except those with a CMakeLists.txt of their own, and the
# EXCLUDE files), with the repository root on the include path. OBJECT makes it the folder's part
# of a larger library (the module's folders are parts of qrv_module).
function(qrv_folder_library name)
  cmake_parse_arguments(ARG "OBJECT" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    cmake_path(ABSOLUTE_PATH excluded BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(REMOVE_ITEM srcs ${excluded})
  endforeach()
  # A subfolder with a CMakeLists.txt of its own is a library of its own.
  file(GLOB sublists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(sublist IN LISTS sublists)
    get_filename_component(subdir ${sublist} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${subdir}/")
    add_subdirectory(${subdir})
  endforeach()
  if(srcs)
    if(ARG_OBJECT)
      add_library(${name} OBJECT ${srcs})
    else()
      add_library(${name} STATIC ${srcs})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qrv_test_folder(NAME [LIBS ...]): one GoogleTest program of every *_test.cpp in the calling folder.
function(qrv_test_folder name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qrv_all GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QRV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Test files compile in batches: each file alone spends most of its time parsing gtest and the
  # project headers it shares with its neighbours. A file whose names clash with a neighbour's is
  # marked SKIP_UNITY_BUILD_INCLUSION in its folder's CMakeLists.txt, with the reason.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(QRV_SANITIZE)
    # Instrumented test files cost a third more to compile at -O1 than the little time their own code runs.
    # Their dense reference loops index containers unoptimised: the index checks, which the
    # libraries keep, would double the time of some test programs.
    target_compile_options(${name} PRIVATE -O0 -U_GLIBCXX_ASSERTIONS)
  endif()
  # One ctest entry per program, not per test: a sanitized process spends about half a CPU-second
  # on starting and stopping (relocations, shadow memory, the leak check at exit), which one entry
  # per test paid some 800 times. On a failure gtest's own output names the failed test (and the
  # last test started, before a sanitizer report); GTEST_FILTER selects tests of the program.
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "QRV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
