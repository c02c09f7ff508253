# velto_unity_build(<target> [MAX_BYTES <n>] [ANY_FOLDER]): compiles the target's C++ files in batches,
# each batch one translation unit that includes its files in order.
#
# Most of a test file's compile time goes to instantiating and emitting the same templates (GoogleTest,
# the JSON and protobuf headers, std::function) that its neighbours instantiate again; one translation
# unit per batch does that once. Batches stay small (MAX_BYTES of source) so that no translation unit
# grows slow on its own and the build keeps enough units to run in parallel. A batch holds files of
# one folder, so that a file added or taken out changes only its own folder's batches. ANY_FOLDER
# lets a batch run on across folders: a test binary often takes one file from each of several folders,
# which would otherwise each compile alone.
#
# CMake's own unity build includes every file by its absolute path, which would make each batch miss
# the compiler cache in a clone in another folder; these batches include their files by their path
# under the source root instead, which every target here has on its include path.
#
# A file whose file-scope names clash with a neighbour's stays out: set its source property
# SKIP_UNITY_BUILD_INCLUSION. So does a file with compile options or definitions of its own. The batched files stay in the target as headers, so AUTOMOC still
# scans them.
function(velto_unity_build target)
  cmake_parse_arguments(U "ANY_FOLDER" "MAX_BYTES" "" ${ARGN})
  if(NOT U_MAX_BYTES)
    set(U_MAX_BYTES 40000)
  endif()
  if(VELTO_NO_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES VELTO_BATCHED ON)
  get_target_property(sources ${target} SOURCES)
  get_target_property(target_dir ${target} SOURCE_DIR)
  set(batch_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity)
  set(batches "")
  set(batch_index 0)
  set(batch_text "")
  set(batch_bytes 0)
  set(batch_files 0)
  set(batched "")
  set(batch_folder "")
  foreach(source IN LISTS sources ITEMS "")
    set(flush FALSE)
    set(include_it FALSE)
    if(source STREQUAL "")
      set(flush TRUE)
    else()
      if(NOT IS_ABSOLUTE ${source})
        set(source ${target_dir}/${source})
      endif()
      get_source_file_property(skip ${source} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      # A file compiled with options of its own (say -ftree-vectorize for a hot loop) keeps them
      # only when it compiles alone.
      foreach(property COMPILE_OPTIONS COMPILE_FLAGS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
        get_source_file_property(own ${source} TARGET_DIRECTORY ${target} ${property})
        if(own)
          set(skip TRUE)
        endif()
      endforeach()
      if(source MATCHES "\\.cpp$" AND source MATCHES "^${CMAKE_SOURCE_DIR}/" AND NOT skip)
        file(SIZE ${source} bytes)
        get_filename_component(folder ${source} DIRECTORY)
        math(EXPR after "${batch_bytes} + ${bytes}")
        if(after GREATER U_MAX_BYTES OR (NOT U_ANY_FOLDER AND NOT folder STREQUAL batch_folder))
          set(flush TRUE)
        endif()
        set(include_it TRUE)
      endif()
    endif()
    if(flush AND batch_files GREATER 0)
      # A lone file gains nothing from a batch: it compiles as it is.
      if(batch_files GREATER 1)
        set(batch ${batch_dir}/batch_${batch_index}.cpp)
        file(CONFIGURE OUTPUT ${batch} CONTENT "${batch_text}" @ONLY)
        list(APPEND batches ${batch})
        list(APPEND batched ${batch_members})
        math(EXPR batch_index "${batch_index} + 1")
      endif()
      set(batch_text "")
      set(batch_bytes 0)
      set(batch_files 0)
      set(batch_members "")
    endif()
    if(include_it)
      file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
      string(APPEND batch_text "#include \"${relative}\"\n")
      math(EXPR batch_bytes "${batch_bytes} + ${bytes}")
      math(EXPR batch_files "${batch_files} + 1")
      list(APPEND batch_members ${source})
      set(batch_folder ${folder})
    endif()
  endforeach()
  if(batched)
    set_source_files_properties(${batched} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${batches})
    # GCC takes a class of an included file whose member has a type of the anonymous namespace for one
    # that other translation units see as well; here every included file is in this unit alone.
    set_source_files_properties(${batches} TARGET_DIRECTORY ${target} PROPERTIES
      COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# velto_unity_build_libraries(<folder>): batches every static library defined in the folder or below
# it that is not batched yet.
function(velto_unity_build_libraries folder)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(batched ${target} VELTO_BATCHED)
    if(type STREQUAL "STATIC_LIBRARY" AND NOT batched)
      velto_unity_build(${target})
    endif()
  endforeach()
  get_property(folders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
  foreach(child ${folders})
    velto_unity_build_libraries(${child})
  endforeach()
endfunction()
