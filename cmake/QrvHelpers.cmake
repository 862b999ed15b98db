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

# qrv_test_folder(NAME [TIMEOUT SECONDS] [LIBS ...]): one GoogleTest program of every *_test.cpp in
# the calling folder, one ctest entry per suite; TIMEOUT bounds each entry (else ctest's --timeout).
function(qrv_test_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS" ${ARGN})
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
  # One ctest entry per suite (mme_tests.Equations), so that ctest -j spreads a program's suites
  # over the cores and a time limit bounds one suite. Not one per test: a sanitized process spends
  # a quarter of a CPU-second or more on starting and stopping (relocations, shadow memory, the
  # leak check at exit), paid some 1,100 times; with an entry per test in app_tests alone the
  # suite took 9 % more CPU and 16 % more wall time on a busy machine than with one per suite, and
  # its longest entry, a single test, still took four fifths of its longest suite. The program
  # lists its own suites when ctest starts after a build that changed it, so a new test file or
  # suite needs no CMake run. gtest's output names a failed test (and the last test started, before
  # a sanitizer report).
  set(listed ${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake CONTENT
"if(NOT EXISTS \"${listed}\" OR NOT \"${listed}\" IS_NEWER_THAN \"$<TARGET_FILE:${name}>\"
   OR NOT \"${listed}\" IS_NEWER_THAN \"${PROJECT_SOURCE_DIR}/cmake/QrvTestSuites.cmake\"
   OR NOT \"${listed}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
  set(PROGRAM \"$<TARGET_FILE:${name}>\")
  set(PREFIX ${name})
  set(TIMEOUT \"${ARG_TIMEOUT}\")
  set(OUTPUT \"${listed}\")
  set(SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/QrvTestSuites.cmake\")
endif()
if(EXISTS \"${listed}\")
  include(\"${listed}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
endfunction()
