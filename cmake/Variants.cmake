# Release and test variants.
#
# Test seams (fixture file paths, injected clocks, fault hooks, a test Environment) are
# compiled in only under QK_TEST_HOOKS. Every library of ours therefore comes twice, from the
# same sources and with the same warnings: `<name>`, without the seams, is what the PAM modules
# and the two programs link; `<name>_test`, with QK_TEST_HOOKS=1, is what the tests link. A
# program that reached both variants would run a mixture of the two, so qk_check_variants()
# (called once at the end of the top CMakeLists.txt) refuses any target that does.

set_property(GLOBAL PROPERTY QK_RELEASE_LIBRARIES "")

# Test variants are built by default only together with the tests; whatever links one (the
# fuzz targets) still builds it on demand.
function(_qk_mark_test_variant target)
  target_compile_definitions(${target} PUBLIC QK_TEST_HOOKS=1)
  if(NOT QK_BUILD_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# qk_add_variant_library(<name> <sources...>)
# Makes the static, position-independent libraries `<name>` (links qk) and `<name>_test`
# (links qk_test, QK_TEST_HOOKS=1), both with qk_warnings. A program keeps its code in such a
# library so that the deliverable links `<name>` and its tests link `<name>_test`. Further
# settings (include folders, libraries) must be given to both targets.
function(qk_add_variant_library name)
  if(NOT ARGN)
    message(FATAL_ERROR "qk_add_variant_library(${name}): no sources")
  endif()
  add_library(${name} STATIC ${ARGN})
  add_library(${name}_test STATIC ${ARGN})
  foreach(target ${name} ${name}_test)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    qk_warnings(${target})
  endforeach()
  target_link_libraries(${name} PUBLIC qk)
  target_link_libraries(${name}_test PUBLIC qk_test)
  _qk_mark_test_variant(${name}_test)
  set_property(GLOBAL APPEND PROPERTY QK_RELEASE_LIBRARIES ${name})
endfunction()

# Every target of ours that `target` links, directly or through other targets of ours.
function(_qk_linked_targets target out)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link ${links})
      # Private dependencies of static libraries appear as $<LINK_ONLY:name>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

function(_qk_directory_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _qk_directory_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Fails the configuration when a program or shared object links both variants of a library,
# and writes build/qk_release_libraries.txt: one line "<name> <archive>" per release library,
# the list that the test of the release libraries inspects.
function(qk_check_variants)
  get_property(release GLOBAL PROPERTY QK_RELEASE_LIBRARIES)
  set(pairs "qk")
  list(APPEND pairs ${release})
  _qk_directory_targets(${CMAKE_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      continue()
    endif()
    _qk_linked_targets(${target} linked)
    foreach(lib ${pairs})
      if(lib IN_LIST linked AND "${lib}_test" IN_LIST linked)
        message(FATAL_ERROR "${target} links both ${lib} and ${lib}_test: "
                            "a program links the release variants or the test variants, never both")
      endif()
    endforeach()
  endforeach()
  set(content "")
  foreach(lib ${pairs})
    string(APPEND content "${lib} $<TARGET_FILE:${lib}>\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/qk_release_libraries.txt" CONTENT "${content}")
  if(TARGET test_cmake)
    add_dependencies(test_cmake ${pairs})
  endif()
endfunction()
