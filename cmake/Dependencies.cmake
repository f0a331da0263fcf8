# Every third-party package the core links, found once here and gathered into
# the interface target `oxmira_deps`, which each layer library links.

set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's interpreter (has numpy)")
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module NumPy)
find_package(pybind11 CONFIG REQUIRED)

find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS
  json log log_setup thread system filesystem regex locale serialization iostreams date_time container)
find_package(CapnProto CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(Microsoft.GSL CONFIG REQUIRED)
find_package(valijson CONFIG REQUIRED)
find_package(HDF5 REQUIRED COMPONENTS C)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(GSL REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3 fftw3f)
pkg_check_modules(MUPARSERX REQUIRED IMPORTED_TARGET muparserx)
# The Tarv scanner and grammar are generated at build time (cmake/Layers.cmake).
find_package(FLEX 2.6 REQUIRED)
find_package(BISON 3.8 REQUIRED)

add_library(oxmira_deps INTERFACE)
target_compile_definitions(oxmira_deps INTERFACE
  BOOST_LOG_DYN_LINK BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(oxmira_deps INTERFACE
  Boost::json Boost::log Boost::log_setup Boost::thread Boost::system Boost::filesystem
  Boost::regex Boost::locale Boost::serialization Boost::iostreams Boost::date_time Boost::container
  CapnProto::capnp-rpc CapnProto::capnp-json CapnProto::capnp CapnProto::kj-http CapnProto::kj-async CapnProto::kj
  fmt::fmt Microsoft.GSL::GSL valijson HDF5::HDF5 ZLIB::ZLIB CURL::libcurl GSL::gsl
  PkgConfig::FFTW3 PkgConfig::MUPARSERX Threads::Threads ${CMAKE_DL_LIBS})
