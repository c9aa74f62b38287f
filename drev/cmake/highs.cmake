# The LP/MIP solver's shared library (HiGHS, MIT licence), built from the pinned
# highspy source release into the build tree and put beside the extension file,
# where the engine loads it at run time (src/solve/highs_library.cpp). Only the
# library is built: no programs, tests or Python bindings. A unity build keeps
# it to a few minutes on two cores.
include(ExternalProject)

set(DREV_HIGHS_VERSION "1.16.1")
set(DREV_HIGHS_SDIST_SHA256 "09d0f85d61ca8b1caa0b7bcaa02e75a51d11aaa5ff789b9d19637a99db6c56d4")
set(_highs_source "${CMAKE_BINARY_DIR}/highs_source")
set(_highs_binary "${CMAKE_BINARY_DIR}/highs_build")

execute_process(
  COMMAND "${DREV_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/highs_source.py"
          --version "${DREV_HIGHS_VERSION}" --sha256 "${DREV_HIGHS_SDIST_SHA256}"
          --out "${_highs_source}"
  RESULT_VARIABLE _highs_rc)
if(NOT _highs_rc EQUAL 0)
  message(FATAL_ERROR "could not fetch the highspy ${DREV_HIGHS_VERSION} source release "
                      "(configure with -DDREV_WITH_HIGHS=OFF to build the engine without its solver)")
endif()

set(_highs_built "${_highs_binary}/lib/${CMAKE_SHARED_LIBRARY_PREFIX}highs${CMAKE_SHARED_LIBRARY_SUFFIX}")

# The engine calls only the library's C functions (src/solve/highs_library.cpp).
# Built as a shared library, every other function would stay exported and open
# to interposition, and the compiler would then call each through the PLT
# without inlining it across the library's own code: the solver's run took 8%
# longer than the same source built into one module. With interposition off and
# only the C interface exported (a linker version script), the calls inside the
# library bind directly, and no other copy of the solver's code in the process
# can take over its functions (its thread pool's among them).
set(_highs_cxx_flags "")
set(_highs_link_flags "")
if(NOT APPLE AND NOT WIN32)
  set(_highs_cxx_flags "-fno-semantic-interposition")
  set(_highs_link_flags "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/cmake/highs_exports.map")
endif()
ExternalProject_Add(highs_build
  SOURCE_DIR "${_highs_source}"
  BINARY_DIR "${_highs_binary}"
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  CMAKE_ARGS
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DBUILD_SHARED_LIBS=ON
    -DBUILD_SHARED_EXTRAS_LIB=OFF
    -DBUILD_CXX_EXE=OFF
    -DBUILD_TESTING=OFF
    -DBUILD_EXAMPLES=OFF
    -DZLIB=OFF
    -DHIGHSINT64=OFF
    -DCMAKE_UNITY_BUILD=ON
    -DCMAKE_UNITY_BUILD_BATCH_SIZE=16
    "-DCMAKE_CXX_FLAGS=${_highs_cxx_flags}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${_highs_link_flags}"
  BUILD_COMMAND "${CMAKE_COMMAND}" --build "${_highs_binary}" --target highs
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS "${_highs_built}")

# One real file under the name the engine looks for (the build's name is a symlink
# chain). Versioned on Linux: in the Python package a file ending in ".so" would
# be taken for an extension module.
if(APPLE)
  set(DREV_HIGHS_LIBRARY_NAME "libhighs.dylib")
else()
  set(DREV_HIGHS_LIBRARY_NAME "libhighs.so.1")
endif()
set(DREV_HIGHS_LIBRARY_FILE "${CMAKE_BINARY_DIR}/extension/drev/${DREV_HIGHS_LIBRARY_NAME}")
add_custom_command(
  OUTPUT "${DREV_HIGHS_LIBRARY_FILE}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${_highs_built}" "${DREV_HIGHS_LIBRARY_FILE}"
  DEPENDS highs_build "${_highs_built}"
  COMMENT "Placing the solver library beside the extension")
add_custom_target(drev_highs ALL DEPENDS "${DREV_HIGHS_LIBRARY_FILE}")
