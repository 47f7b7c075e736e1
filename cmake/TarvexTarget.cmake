# One place for the flags every tarvex target gets: the language level, warnings as errors and,
# per build preset, the sanitizers.
set(TARVEX_SANITIZE "" CACHE STRING "Sanitizers to build with: '', 'address,undefined' or 'thread'")

# libstdc++ 12 offers std::expected only where __cpp_concepts says 202002; clang 16 implements
# what that value stands for (conditionally trivial special members) but still reports 201907.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()

function(tarvex_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_23)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  # GCC 12 reports false -Wrestrict positives inside std::string at -O3 (its bug 105329), and
  # false -Wmismatched-new-delete ones when it inlines the frame of a coroutine whose promise
  # has its own sized operator delete, as Asio's awaitables do (its bug 109224).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict -Wno-mismatched-new-delete)
  endif()
  if(TARVEX_FUZZ)
    # Coverage for libFuzzer in every target, so it steers by the library's branches too.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
  if(TARVEX_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${TARVEX_SANITIZE} -fno-omit-frame-pointer
                                             -fno-sanitize-recover=all)
    target_link_options(${target} PRIVATE -fsanitize=${TARVEX_SANITIZE})
    # GCC warns that TSan does not model std::atomic_thread_fence, which Asio's reference counts
    # use after a release decrement; the warning is about the tool, not about our code.
    if(TARVEX_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
endfunction()

# A library of one folder: every .cpp in it except tests, headers included as <folder/name.hpp>.
function(tarvex_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    tarvex_target_defaults(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_compile_features(${name} INTERFACE cxx_std_23)
  endif()
endfunction()
