# One compiler cache for every clone on the machine. Paths under the source root are hashed
# relative to it (CCACHE_BASEDIR) and no object file carries the absolute source path
# (-ffile-prefix-map), so a clone in another folder is served from an earlier clone's entries.
# The cache itself stays where ccache keeps it by default, outside any clone. A sanitizer build
# differs in its flags and so keeps entries of its own.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(velto_ccache_launcher env
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      # Precompiled headers: ccache can only serve them when it may ignore their defines and times.
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      # On a miss, the compiler's own list of included files (-MD, which every compilation here
      # writes) instead of a second pass of the preprocessor over the whole unit.
      CCACHE_DEPEND=1
      ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${velto_ccache_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${velto_ccache_launcher})
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=)
else()
  message(STATUS "ccache not found: building without a compiler cache")
endif()
